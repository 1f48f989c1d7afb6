// The paper and cover events: the conditions read from the answers to printing commands,
// reported once when they change.
#pragma once

#include <mutex>
#include <string>

#include "morvane/device/command.h"
#include "morvane/device/device_events.h"

namespace morvane::device {

class PaperEventState {
public:
    // Updates the state from one answer (nullptr: no answer, no change) and emits
    // "paper_out", "cover_open", "paper_ok" and "paper_low" as the conditions change; the
    // cover and low paper only where the family reads them.
    void observe(const Response *answer, DeviceFamily family, const EventEmitter &emit);

private:
    std::mutex mu_;
    std::string current_; // "", "paper_out" or "cover_open"
    bool low_ = false;
};

// The one state of the process (`paperEvents`).
PaperEventState &ProcessPaperEvents();

} // namespace morvane::device
