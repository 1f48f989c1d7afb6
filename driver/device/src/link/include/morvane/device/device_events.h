// How the device code tells the desktop application what happens: event lines given to an
// injectable emitter (the process's event lines by default, a recorder in tests).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "morvane/core/json.h"

namespace morvane::device {

using EventFields = std::map<std::string, Json, std::less<>>;
using EventEmitter =
    std::function<void(std::string_view event, std::string_view message, const EventFields &)>;

// The process's event lines.
EventEmitter ProcessEventEmitter();

} // namespace morvane::device
