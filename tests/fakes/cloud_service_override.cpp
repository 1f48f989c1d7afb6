// Linked only into the test build of the driver (morvane-cloudtest): before the driver starts,
// the cloud service named by the file in MORVANE_TEST_CLOUD_SERVICE (written by the fake cloud
// service's test object) replaces the build's one, and MORVANE_TEST_CLOUD_TIME_SCALE (a whole
// number above 1) makes the cloud tasks' waits run that many times faster, so that a test sees
// minutes of the cloud's schedule in seconds.
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "morvane/cloud/runtime.h"
#include "morvane/cloud/service.h"
#include "morvane/core/context.h"
#include "morvane/core/encoding.h"

namespace {

// Steady time runs `scale` times faster than the real one from the driver's start; stamps stay
// real, since the cloud service checks them.
class ScaledClock : public morvane::Clock {
public:
    explicit ScaledClock(long scale) : scale_(scale), start_(std::chrono::steady_clock::now()) {}
    SteadyTime steadyNow() override {
        return start_ + (std::chrono::steady_clock::now() - start_) * scale_;
    }
    SysTime systemNow() override { return std::chrono::system_clock::now(); }
    bool sleepFor(Duration d, const morvane::Context *ctx) override {
        Duration real = d / scale_;
        if (ctx)
            return !ctx->waitFor(real);
        std::this_thread::sleep_for(real);
        return true;
    }

private:
    long scale_;
    SteadyTime start_;
};

struct InstallTestCloudClock {
    InstallTestCloudClock() {
        const char *text = std::getenv("MORVANE_TEST_CLOUD_TIME_SCALE");
        long scale = text ? std::strtol(text, nullptr, 10) : 0;
        if (scale > 1)
            morvane::cloud::UseCloudRuntimeClockForTests(new ScaledClock(scale));
    }
} gInstallClock;

struct InstallTestCloudService {
    InstallTestCloudService() {
        const char *path = std::getenv("MORVANE_TEST_CLOUD_SERVICE");
        if (!path)
            return;
        std::ifstream in(path);
        nlohmann::json j = nlohmann::json::parse(in);
        morvane::cloud::CloudService s;
        s.baseUrl = j.at("baseUrl");
        s.signedHost = j.at("signedHost");
        s.responseKey =
            morvane::Base64Decode(j.at("responseKey").get<std::string>()).valueOr(std::string());
        s.supportEmail = morvane::cloud::CloudServiceInUse().supportEmail;
        s.testCaFile = j.at("caFile");
        s.testResolve = j.at("resolve").get<std::vector<std::string>>();
        morvane::cloud::UseCloudServiceForTests(std::move(s));
    }
} gInstall;

} // namespace
