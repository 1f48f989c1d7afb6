// The checks of option combinations that run after parsing, before anything reads
// config.json. Each refusal's text is what the driver prints on standard error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "morvane/cli/options.h"
#include "morvane/core/result.h"

namespace morvane::cli {

// What the process environment says at start.
struct Environment {
    bool appMode = false; // MORVANE_APP is "1": the desktop application started the driver
    std::string appToken; // MORVANE_APP_TOKEN

    static Environment FromProcess();
};

// The application API can run: application mode with a token.
bool appAPIAvailable(const Environment &env);

// The first hidden option given (in name order) outside application mode, or "".
std::string hiddenFlagUsedOutsideApp(const CommandLine &commandLine, bool appMode);

// Whether any option that acts on the fiscal device was given, whatever its value.
bool deviceCommandRequested(const CommandLine &commandLine);

// A detection run: -auto-configure-device, or a -verify-device that is not blank.
bool detectionRequested(const OptionValues &values);

Status validateCloudCommandArguments(bool cloud, std::string_view code, std::string_view uuid);

// The port speeds -viteza accepts.
inline constexpr std::array<std::uint64_t, 6> kAcceptedPortSpeeds = {4800,  9600,  19200,
                                                                     38400, 57600, 115200};

Status validateDetectionArguments(const CommandLine &commandLine);
Status validateVerifyArguments(const CommandLine &commandLine);
Status validateNetworkArguments(const OptionValues &values);

Status validateMachineArguments(const CommandLine &commandLine);

} // namespace morvane::cli
