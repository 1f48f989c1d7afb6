// The autostart entry ("morvane.desktop" in the user's autostart folder), which starts the
// application at login with "--autostart".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop_files.h"
#include "morvane/core/json.h"
#include "morvane/core/result.h"

namespace morvane::app {

inline constexpr std::string_view kNoConfigDir =
    "Directorul de configurare al utilizatorului nu poate fi găsit.";

// XDG_CONFIG_HOME when it holds an absolute path (an empty or relative value counts as unset,
// as the XDG rules say), else HOME (set and not empty) with ".config"; then
// "autostart/morvane.desktop". The error is kNoConfigDir.
Result<std::string> autostart_entry_path(const EnvLookup &env);

// A path quoted for the Exec line: between double quotes, with the escapes of a quoted argument
// followed by those of a string value; bytes that are not UTF-8 become U+FFFD.
std::string QuoteExecArgument(std::string_view path);
// The entry's seven lines, each ended by a line feed.
std::string AutostartEntryText(std::string_view program);

struct AutostartStatus {
    bool exists = false;
    std::optional<std::string> error;
};
AutostartStatus autostart_status(const EnvLookup &env);

// Writes (through a temporary file renamed over it) or removes the entry; answers whether it
// exists afterwards. The program is APPIMAGE when set, else the running executable.
Result<bool> autostart_set(const EnvLookup &env, bool enabled);

} // namespace morvane::app
