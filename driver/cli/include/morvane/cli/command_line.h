// Handling of the command line in its fixed order: the update refusal in application mode,
// the update hand-off, parsing, the hidden options, the cloud, detection and machine-command
// checks, -app-server, the machine commands, -v and -h. Every refusal goes to standard error
// before anything reads or writes config.json, opens the log or touches the device.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/cli/console.h"
#include "morvane/cli/option_checks.h"
#include "morvane/cli/options.h"
#include "morvane/core/result.h"

namespace morvane::cli {

// The parts of the driver the command line hands work to. An empty one is a part this build
// does not have yet: a run that needs it is refused with NotBuiltText and exit code 2.
struct CommandLineHandlers {
    // The update hand-off: given the arguments without the program name, whether it recognised
    // and carried out an update run, or why the update could not go on.
    std::function<Result<bool>(const std::vector<std::string> &args)> update;
    // -config-get, -config-set or -ports: the exit code of the machine command.
    std::function<int(const OptionValues &values)> machineCommand;
};

struct CommandLineOutcome {
    // Set when the process ends here, with this exit code.
    std::optional<int> exitCode;
    // The parsed options, for the start-up that follows when exitCode is not set.
    CommandLine commandLine;
};

// An argument that names the update: "-update", "--update", or either followed by "=".
bool isUpdateArgument(std::string_view arg);

// The message for a run that needs a part of the driver this build does not contain yet.
std::string NotBuiltText(std::string_view part);

// `args` are the process arguments without the program name.
CommandLineOutcome HandleCommandLine(const std::vector<std::string> &args, const Environment &env,
                                     Console &console, const CommandLineHandlers &handlers);

} // namespace morvane::cli
