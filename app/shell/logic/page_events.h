// The page's events on their way to the page. Any thread appends them (the pump's, the main
// loop, the update check); the main loop takes everything pending as one batch, which hands the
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
    // Every pending event as one JSON text, a list of [event, payload] pairs in the order they
    // came, and nothing is pending afterwards; empty when nothing was. The page parses it as
    // data: no text of theirs is script, and the script that hands it over is always the same
    // (so the page compiles it once, not once per batch).
    std::string take_batch();

private:
    std::mutex mu_;
    // The pairs written so far: ["event",payload],["event",payload]
    std::string pending_;
};

} // namespace morvane::app
