// The floor of one command of the exchange: what its own waits cost when the device answers
// at once. The attempt's tick comes one attempt period after the call, the frame goes one
// write pause after that tick (both slept as one wait), and the answer is read on the first
// read tick, one read period after the write; the request and its answer cross the line
// meanwhile, so their wire time counts only where it exceeds the read tick. The constants are
// the link's own defaults, so the floor follows them.
#pragma once

#include <algorithm>
#include <chrono>

#include "morvane/device/conn.h"

namespace morvane::bench {

using Seconds = std::chrono::duration<double>;

// The exchange's floor of one command whose request and answer take `wire` on the line.
inline Seconds commandFloor(Seconds wire) {
    const morvane::device::DeviceTimings t{};
    Seconds read = t.readTick;
    return Seconds(t.attemptTick) + Seconds(t.writePause) + std::max(read, wire);
}

} // namespace morvane::bench
