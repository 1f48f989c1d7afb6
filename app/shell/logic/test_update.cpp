/*
 * Redirects the updater to a local test server and plants faults, all driven by environment
 * variables. Settings are changed in place, while the two hooks are globals that stay set after
 * the function returns.
 */
#include "test_update.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "morvane/updater/archive.h"

namespace morvane::app {

namespace {

std::string envText(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

} // namespace

void UseTestUpdateEndpoint(UpdateSettings &settings) {
    std::string port = envText("MORVANE_TEST_APP_UPDATE_PORT");
    // The port is the master switch: without it the other variables have no effect.
    if (port.empty())
        return;
    const std::string host = "releases.morvane.test", domain = "morvane.test";
    settings.endpoint.feed_url = "https://" + host + "/downloads/latest.json";
    settings.endpoint.public_key = envText("MORVANE_TEST_APP_UPDATE_KEY");
    settings.endpoint.test_ca_file = envText("MORVANE_TEST_APP_UPDATE_CA");
    settings.endpoint.test_connect_to = {host + ":443:127.0.0.1:" + port,
                                         domain + ":443:127.0.0.1:" + port};
    if (std::string version = envText("MORVANE_TEST_APP_UPDATE_INSTALLED_VERSION");
        !version.empty())
        settings.current_version = version;
    if (std::string step = envText("MORVANE_TEST_APP_UPDATE_KILL_AT"); !step.empty())
        installStepFunc = [step](std::string_view at) {
            if (at == step)
                ::raise(SIGKILL);
        };
    // The number of the rename that fails (1 the first); anything but a number fails none.
    std::string nth = envText("MORVANE_TEST_APP_UPDATE_FAIL_RENAME");
    // Zero stands for no failure; from_chars leaves it untouched when the text does not start with
    // a number or the number does not fit an int.
    int failing = 0;
    std::from_chars(nth.data(), nth.data() + nth.size(), failing);
    if (failing > 0) {
        // The counter is shared so that copies of the hook count together.
        auto calls = std::make_shared<std::atomic<int>>(0);
        updater::replaceFileFunc = [calls, failing](const std::string &temporary,
                                                    const std::string &destination) -> Status {
            // With 2, the first rename goes through, the second reports EIO without touching the
            // files, and later ones work again.
            if (++*calls == failing)
                return systemError("rename", temporary + " " + destination, EIO);
            return updater::replaceFile(temporary, destination);
        };
    }
}

} // namespace morvane::app
