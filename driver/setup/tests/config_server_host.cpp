// The configuration server of the driver, started in this process on port 8585 with the stand-in
// of the cloud's part of "/api/config/cloud", for the browser tests of the Cloud tab. It serves
// the config.json of its working directory until it is ended by a signal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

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
    setup::ConfigServerOptions options;
    options.cloudConfigure = setup::testing::cloudStandIn();
    auto running = setup::StartConfigHttpServer(cfg, false, cfg.RequiresInitialSetup(),
                                                std::nullopt, "", logger, options);
    std::cout << "serving" << std::endl;
    for (;;)
        pause();
}
