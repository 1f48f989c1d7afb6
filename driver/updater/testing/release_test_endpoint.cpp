// Only in the test build of the driver: points the self-updater at the fake release server.
// The release names are the test names its certificate carries; the fake's port, the test CA
// and the test release key come from the environment. MORVANE_TEST_RELEASE_INSTALLED_VERSION,
// when set, is the version an update run takes for the installed one, so that a release of
// this very build can be installed over it.
#include <cstdlib>
#include <string>

#include "morvane/updater/release.h"
#include "morvane/updater/updater.h"

namespace morvane::updater {

void UseTestReleaseEndpointFromEnvironment() {
    auto env = [](const char *name) {
        const char *v = std::getenv(name);
        return std::string(v ? v : "");
    };
    std::string port = env("MORVANE_TEST_RELEASE_PORT");
    ReleaseEndpoint e;
    e.host = "releases.morvane.test";
    e.domain = "morvane.test";
    e.publicKey = env("MORVANE_TEST_RELEASE_KEY");
    e.testCaFile = env("MORVANE_TEST_RELEASE_CA");
    if (!port.empty())
        e.testConnectTo = {e.host + ":443:127.0.0.1:" + port, e.domain + ":443:127.0.0.1:" + port};
    setReleaseEndpoint(e);
    if (auto installed = parseVersion(env("MORVANE_TEST_RELEASE_INSTALLED_VERSION"));
        installed.ok())
        runUpdateFunc = [v = *installed](const Context &ctx, const Version &) {
            return runUpdate(ctx, v);
        };
}

} // namespace morvane::updater
