// File steps of the shell (settings, autostart entry, window state) with the system's own error
// texts, and the per-user folders of the XDG Base Directory rules.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::app {

// The environment as the shell reads it; tests give their own.
using EnvLookup = std::function<std::optional<std::string>(const char *name)>;
EnvLookup ProcessEnv();

// The system's text of an errno value: "Permission denied (os error 13)".
std::string SystemErrorText(int code);

// 0666 less the process's file-creation mask (read without changing it).
mode_t NewFileMode();

// Creates `dir` with every missing parent (0777 less the mask); the error is the system's text.
Result<void> CreateDirectories(const std::string &dir);

// Which step of a replacing write failed, with the system's text.
struct WriteFailure {
    enum class Step { Write, Rename } step;
    std::string text;
};
// Writes `data` into `temp` (created or emptied, NewFileMode(), synced) and renames it over
// `path`; the folder is synced after the rename. A reader sees the old file or the new one.
std::optional<WriteFailure> WriteReplacing(const std::string &path, const std::string &temp,
                                           std::string_view data);

// The user's home: HOME when it is set and not empty, else the account's entry.
std::optional<std::string> HomeDirectory(const EnvLookup &env);
// XDG_DATA_HOME or XDG_CONFIG_HOME when it holds an absolute path, else the home's
// ".local/share" or ".config"; none without a home.
std::optional<std::string> UserDataDir(const EnvLookup &env);
std::optional<std::string> UserConfigDir(const EnvLookup &env);

// The running executable's path (/proc/self/exe); the error is the system's text.
Result<std::string> ExecutablePath();

// Parent folder of a path ("" when it has none) and a joined path.
std::string ParentDir(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);

} // namespace morvane::app
