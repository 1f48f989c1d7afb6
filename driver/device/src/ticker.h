// A periodic tick on an injectable clock that behaves like a ticker channel of one: a tick
// missed while the caller was busy is delivered at once, further missed ticks are dropped.
#pragma once

#include <algorithm>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"

namespace morvane::device::detail {

enum class TickWait { Tick, Limit, Cancelled };

class Ticker {
public:
    Ticker(Clock &clock, Clock::Duration period)
        : clock_(clock), period_(period), next_(clock.steadyNow() + period) {}

    // Waits for the next tick unless `limit` comes first (a limit due together with a tick
    // wins) or `ctx` ends.
    TickWait wait(Clock::SteadyTime limit, const Context *ctx = nullptr) {
        bool waited = false;
        for (;;) {
            if (ctx && ctx->done())
                return TickWait::Cancelled;
            auto now = clock_.steadyNow();
            if (now >= limit)
                return TickWait::Limit;
            if (now >= next_) {
                last_ = waited ? next_ : now;
                next_ += period_ * ((now - next_) / period_ + 1);
                return TickWait::Tick;
            }
            if (!clock_.sleepUntil(std::min(next_, limit), ctx))
                return TickWait::Cancelled;
            waited = true;
        }
    }

    // When the last delivered tick came: the moment it was due when the wait slept for it
    // (the wake-up comes a little later), else the moment it was delivered.
    Clock::SteadyTime lastTick() const { return last_; }

private:
    Clock &clock_;
    Clock::Duration period_;
    Clock::SteadyTime next_;
    Clock::SteadyTime last_{};
};

} // namespace morvane::device::detail
