// Linked only into the test build of the driver (morvane-cloudtest): MORVANE_TEST_DEVICE_IDLE_MS
// (whole milliseconds above 0) replaces the stop's 60 s wait for a receipt in progress, so that
// a test sees a receipt outlast that wait in seconds.
#include <cstdlib>

#include "morvane/cli/shutdown.h"

namespace {

struct InstallDeviceIdleLimit {
    InstallDeviceIdleLimit() {
        const char *text = std::getenv("MORVANE_TEST_DEVICE_IDLE_MS");
        long ms = text ? std::strtol(text, nullptr, 10) : 0;
        if (ms > 0)
            morvane::cli::UseDeviceIdleLimitForTests(std::chrono::milliseconds(ms));
    }
} gInstall;

} // namespace
