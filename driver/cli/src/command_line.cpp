/*
 * Decides from the arguments whether the process ends at once or goes on to a run. The update
 * handler sees the raw arguments first; then the options are parsed, their combinations are
 * checked, and the machine commands, the version and the usage are answered. A step that settles
 * the matter sets the exit code in the outcome. An outcome without an exit code carries the parsed
 * options to the caller, for the run to go on.
 */
#include "morvane/cli/command_line.h"

#include <algorithm>

#include "morvane/cli/usage.h"
#include "morvane/settings.h"

namespace morvane::cli {

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadOptions = 2;

// A refusal that names an option as if it did not exist, followed by the usage output.
int refuseWithUsage(Console &console, std::string_view message) {
    console.err(std::string(message) + "\n");
    printUsage(console);
    return kExitBadOptions;
}

int refuse(Console &console, std::string_view message) {
    console.err(std::string(message) + "\n");
    return kExitBadOptions;
}

// The update runs before the options are parsed; the desktop application updates its own
// driver, so the update is refused in application mode.
std::optional<int> handleUpdate(const std::vector<std::string> &args, const Environment &env,
                                Console &console, const CommandLineHandlers &handlers) {
    const bool updateRequested = std::any_of(args.begin(), args.end(), isUpdateArgument);
    if (env.appMode && updateRequested)
        return refuse(console, "Driverul inclus in aplicatia Morvane se actualizeaza odata cu "
                               "aplicatia. Folositi actualizarea din aplicatie.");
    if (!handlers.update) {
        if (updateRequested)
            return refuse(console, NotBuiltText("actualizarea automata"));
        return std::nullopt;
    }
    // The handler is called with or without an update argument, and its answer decides: true ends
    // the process with 0, false lets the parsing go on, and an error ends it with 1.
    auto handled = handlers.update(args);
    if (!handled.ok()) {
        console.err("Actualizarea Morvane nu a putut continua: " + handled.error().text() + "\n");
        return kExitFailure;
    }
    if (*handled)
        return kExitSuccess;
    return std::nullopt;
}

// The checks of option combinations, in their order.
std::optional<int> checkCombinations(const CommandLine &commandLine, const Environment &env,
                                     Console &console) {
    const OptionValues &v = commandLine.values();
    // Hidden options are checked first, so that outside the application one of them is reported as
    // unknown before a later check can say more about it.
    if (auto hidden = hiddenFlagUsedOutsideApp(commandLine, env.appMode); !hidden.empty())
        return refuseWithUsage(console, "flag provided but not defined: -" + hidden);
    if (auto status = validateCloudCommandArguments(v.cloud, v.code, v.uuid); !status.ok())
        return refuse(console, status.error().text());
    if (auto status = validateDetectionArguments(commandLine); !status.ok())
        return refuse(console, status.error().text());
    if (auto status = validateMachineArguments(commandLine); !status.ok())
        return refuse(console, status.error().text());
    if (v.appServer && !appAPIAvailable(env))
        return refuse(console, "-app-server poate fi folosit doar de aplicatia Morvane.");
    return std::nullopt;
}

} // namespace

bool isUpdateArgument(std::string_view arg) {
    // The match is on the text alone: "-update=x" counts whatever its value, while "-updates" does
    // not.
    return arg == "-update" || arg == "--update" || arg.starts_with("-update=") ||
           arg.starts_with("--update=");
}

std::string NotBuiltText(std::string_view part) {
    return "Aceasta versiune Morvane nu contine inca " + std::string(part) + ".";
}

CommandLineOutcome HandleCommandLine(const std::vector<std::string> &args, const Environment &env,
                                     Console &console, const CommandLineHandlers &handlers) {
    CommandLineOutcome outcome;
    if (auto code = handleUpdate(args, env, console, handlers)) {
        outcome.exitCode = code;
        return outcome;
    }
    CommandLine &commandLine = outcome.commandLine;
    if (auto status = commandLine.parse(args); !status.ok()) {
        // A help request comes out of the parser as an error, yet it ends with 0. Other parse
        // errors end with 2 and show the message before the usage output.
        if (status.error().is(ErrHelp)) {
            printUsage(console);
            outcome.exitCode = kExitSuccess;
        } else {
            outcome.exitCode = refuseWithUsage(console, status.error().text());
        }
        return outcome;
    }
    if (auto code = checkCombinations(commandLine, env, console)) {
        outcome.exitCode = code;
        return outcome;
    }
    const OptionValues &v = commandLine.values();
    // These commands win over -v and -h: with "-ports -v" the version is not printed, and the exit
    // code is the one the command returns.
    if (v.configGet || v.configSet || v.ports) {
        if (!handlers.machineCommand) {
            outcome.exitCode = refuse(console, NotBuiltText("comenzile -config-get, -config-set "
                                                            "si -ports"));
        } else {
            outcome.exitCode = handlers.machineCommand(v);
        }
        return outcome;
    }
    // With both -v and -h given, only the version is printed.
    if (v.v) {
        console.out("Morvane versiune " + std::string(settings::kVersion) + " din data " +
                    std::string(settings::kBuildDate) + "\n");
        outcome.exitCode = kExitSuccess;
    } else if (v.h) {
        printUsage(console);
        outcome.exitCode = kExitSuccess;
    }
    return outcome;
}

} // namespace morvane::cli
