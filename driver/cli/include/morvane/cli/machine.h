// The machine commands: one-shot runs that another program drives and reads, each answering
// one JSON object on standard output. They never create config.json, never log and never touch
// the fiscal device.
#pragma once

#include <string>

#include "morvane/cli/console.h"
#include "morvane/cli/options.h"
#include "morvane/config/config.h"
#include "morvane/core/json.h"

namespace morvane::cli {

// The one output form of every machine-command and detection answer: indented by two blanks,
// "<", ">" and "&" as they are, one closing line feed.
void writeJSON(Console &console, const Json &value);

// -config-get, -config-set or -ports on the configuration at `configPath`, -config-set
// reading the configuration from `input`: the exit code.
int runMachineCommand(const OptionValues &values, const std::string &configPath, int input,
                      Console &console);

// The configuration as JSON, brought to the current version in memory (the file is not
// changed; a missing file answers the first-run configuration): 0, or 2 with the reason.
int runConfigGet(const std::string &configPath, Console &console);
// One whole configuration read from `input`, checked, and saved at `configPath` (atomically,
// mode 0600): 0, or 2 with the reason and the file as it was.
int runConfigSet(const std::string &configPath, int input, Console &console);
// A new Config from the first-run configuration text.
Result<Config> initialSetupConfig();

// The serial ports, as JSON or one per line; 0, or 2 when they cannot be listed.
int runListPorts(const std::string &configPath, bool json, Console &console);

} // namespace morvane::cli
