// The configuration server of the driver, started in this process on port 8585 with the stand-in
// of the cloud's part of "/api/config/cloud", for the browser tests of the Cloud tab. It serves
// the config.json of its working directory until it is ended by a signal, or by a page action
// that ends the server: it then stops the server and ends with the action's exit code.
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>

#include "cloud_stand_in.h"
#include "morvane/testing/log_recorder.h"

int main() {
    using namespace morvane;
    auto loaded = LoadConfiguration(kConfigFileName);
    if (!loaded.ok() || !loaded->ValidateConfig().ok()) {
        std::cerr << "config.json is missing or not valid\n";
        return 2;
    }
    static Config cfg = *loaded;
    // Every line goes to standard error, where the browser test reads it.
    Logger logger = Logger::Create(LogLevel::Debug, morvane::testing::LogRecorder::Make(stderr));
    std::promise<int> exited;
    std::once_flag once;
    auto exit = [&](int code) { std::call_once(once, [&] { exited.set_value(code); }); };
    setup::ConfigServerOptions options;
    options.cloudConfigure = setup::testing::cloudStandIn();
    auto running = setup::StartConfigHttpServer(cfg, false, cfg.RequiresInitialSetup(),
                                                std::nullopt, "", logger, exit, options);
    std::cout << "serving" << std::endl;
    int code = exited.get_future().get();
    (void)running.Shutdown(std::chrono::seconds(5));
    return code;
}
