// What the page cannot do by itself on the desktop: the folder a chooser opens in, links handed
// to "xdg-open", and the token of this start.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::app {

// The chooser's start folder: `start` trimmed; absolute as it stands, else within the working
// directory; used when it is a directory (links followed), else the working directory.
std::string PickStartFolder(const std::string &working_dir,
                            const std::optional<std::string> &start);

// Starts "xdg-open" (through PATH) with `target` as its only argument, with the application's
// environment, folder and standard streams, and returns at once with its process id; the error
// is the system's text. The caller reaps the child (`reap`).
Result<pid_t> SpawnSystemOpener(const std::string &target);

// The token: each byte as two lowercase hexadecimal digits.
std::string encode_app_token(const std::array<uint8_t, 32> &bytes);
// 32 bytes of the system's cryptographic source, encoded; the error is
// "Secretul aplicației nu poate fi generat: " and the system's text.
Result<std::string> MakeAppToken();

// The new-device page of the cloud service's site.
std::string CloudNewDevicePage(std::string_view site);

} // namespace morvane::app
