// The morvane driver entry.
#include <string>
#include <vector>

#include "morvane/cli/command_line.h"

int main(int argc, char **argv) {
    using namespace morvane::cli;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    StdConsole console;
    auto outcome = HandleCommandLine(args, Environment::FromProcess(), console, {});
    if (outcome.exitCode)
        return *outcome.exitCode;
    // The start-up that reads config.json and connects to the device is not part of this build.
    console.err(NotBuiltText("pornirea driverului") + "\n");
    return 2;
}
