// The page's events on their way to the page. Any thread appends them (the pump's, the main
// loop, the update check); the main loop takes everything pending as one script, which hands the
// events over in the order they were appended, none left out.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "morvane/core/json.h"

namespace morvane::app {

class PageEvents {
public:
    // Appends one event (a payload without a JSON form is left out, as it cannot be handed
    // over). True when nothing was pending before: the caller then arranges one hand-over.
    bool push(std::string_view event, const Json &payload);
    // The script that hands every pending event over, and nothing is pending afterwards; empty
    // when nothing was. The events travel as one JSON literal, so no text of theirs is script.
    std::string take_script();

private:
    std::mutex mu_;
    // The pairs written so far: ["event",payload],["event",payload]
    std::string pending_;
};

} // namespace morvane::app
