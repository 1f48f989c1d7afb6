// The morvane driver entry.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "morvane/cli/driver.h"

int main(int argc, char **argv) {
    using namespace morvane::cli;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    StdConsole console;
    int code = Run(args, Environment::FromProcess(), console, BuiltParts());
    // Tasks that are not awaited at the end may still run: end the process without running
    // the destructors of what they use.
    std::fflush(nullptr);
    std::_Exit(code);
}
