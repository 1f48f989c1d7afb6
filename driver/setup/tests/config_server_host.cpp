// The configuration server of the driver, started in this process on port 8585 with the stand-in
// of the cloud's part of "/api/config/cloud", for the browser tests of the Cloud tab. It serves
// the config.json of its working directory until it is ended by a signal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cloud_stand_in.h"

namespace {

class StderrSink : public morvane::LogSink {
public:
    void write(const morvane::LogEntry &e) override { std::cerr << e.line << std::flush; }
};

} // namespace

int main() {
    using namespace morvane;
    auto loaded = LoadConfiguration(kConfigFileName);
    if (!loaded.ok() || !loaded->ValidateConfig().ok()) {
        std::cerr << "config.json is missing or not valid\n";
        return 2;
    }
    static Config cfg = *loaded;
    Logger logger = Logger::Create(LogLevel::Debug, std::make_shared<StderrSink>());
    setup::ConfigServerOptions options;
    options.cloudConfigure = setup::testing::cloudStandIn();
    auto running = setup::StartConfigHttpServer(cfg, false, cfg.RequiresInitialSetup(),
                                                std::nullopt, "", logger, options);
    std::cout << "serving" << std::endl;
    for (;;)
        pause();
}
