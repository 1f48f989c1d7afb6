// The driver's whole life: the command line, config.json (first run, loading, checks,
// upgrade), the log and the stop signals, the housekeeping, the device link and the device
// information, the one-shot work with the device, and then the run mode of config.json.
#pragma once

#include <string>
#include <vector>

#include "morvane/cli/console.h"
#include "morvane/cli/driver_parts.h"
#include "morvane/cli/option_checks.h"

namespace morvane::cli {

// `args` are the process arguments without the program name. Returns the exit code (0-4) of
// every end of the run, also of those another task asks for (a stop signal while the device
// connection is being made, the configuration page's exit button); the caller ends the process
// with it. The only other end is a fatal log record.
int Run(const std::vector<std::string> &args, const Environment &env, Console &console,
        const DriverParts &parts);

} // namespace morvane::cli
