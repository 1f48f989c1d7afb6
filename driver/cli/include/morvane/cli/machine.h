// The machine commands: one-shot runs that another program drives and reads, each answering
// one JSON object on standard output. They never create config.json, never log and never touch
// the fiscal device.
#pragma once

#include <string>

#include "morvane/cli/console.h"
#include "morvane/cli/options.h"
#include "morvane/core/json.h"

namespace morvane::cli {

// The one output form of every machine-command and detection answer: indented by two blanks,
// "<", ">" and "&" as they are, one closing line feed.
void writeJSON(Console &console, const Json &value);

// -config-get, -config-set or -ports on the configuration at `configPath`: the exit code.
int runMachineCommand(const OptionValues &values, const std::string &configPath,
                      Console &console);

// The serial ports, as JSON or one per line; 0, or 2 when they cannot be listed.
int runListPorts(const std::string &configPath, bool json, Console &console);

} // namespace morvane::cli
