// The morvane driver entry.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "morvane/cli/driver.h"

int main(int argc, char **argv) {
    using namespace morvane::cli;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Tasks that are not awaited at the end may still use these until the process ends, so
    // they are never destroyed.
    auto *console = new StdConsole();
    auto *env = new Environment(Environment::FromProcess());
    auto *parts = new DriverParts(BuiltParts());
    int code = Run(args, *env, *console, *parts);
    std::fflush(nullptr);
    std::_Exit(code);
}
