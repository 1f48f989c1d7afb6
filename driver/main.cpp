// The morvane driver entry.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "morvane/cli/driver.h"
#ifdef MORVANE_RELEASE_TEST_ENDPOINT
#include "morvane/updater/release.h"
namespace morvane::updater {
void UseTestReleaseEndpointFromEnvironment();
}
#endif
#ifdef MORVANE_TEST_SERIAL_PORTS
namespace morvane::setup {
void UseTestSerialPortsFromEnvironment();
}
#endif

int main(int argc, char **argv) {
    using namespace morvane::cli;
#ifdef MORVANE_RELEASE_TEST_ENDPOINT
    morvane::updater::UseTestReleaseEndpointFromEnvironment();
#endif
#ifdef MORVANE_TEST_SERIAL_PORTS
    morvane::setup::UseTestSerialPortsFromEnvironment();
#endif
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A task still running at the end (one held past its stop bound is left to the process)
    // may use these until the process ends, so they are never destroyed.
    auto *console = new StdConsole();
    auto *env = new Environment(Environment::FromProcess());
    auto *parts = new DriverParts(BuiltParts());
    int code = Run(args, *env, *console, *parts);
    std::fflush(nullptr);
    // Not a return: the destruction of statics must not run under a task that is still at work.
    std::_Exit(code);
}
