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

    // Waits for the next tick as `wait` does and then `pause` past the tick's moment, in one
    // sleep when the tick is still to come: a wake-up for the tick alone would be followed at
    // once by the sleep for the pause. The ticks that follow are due as after `wait`.
    TickWait waitThenPause(Clock::SteadyTime limit, Clock::Duration pause,
                           const Context *ctx = nullptr) {
        for (;;) {
            if (ctx && ctx->done())
                return TickWait::Cancelled;
            auto now = clock_.steadyNow();
            if (now >= limit)
                return TickWait::Limit;
            if (now >= next_) {
                last_ = now;
                next_ += period_ * ((now - next_) / period_ + 1);
                return clock_.sleepUntil(last_ + pause, ctx) ? TickWait::Tick : TickWait::Cancelled;
            }
            if (limit <= next_) {
                clock_.sleepUntil(limit, ctx);
                continue;
            }
            last_ = next_;
            next_ += period_;
            return clock_.sleepUntil(last_ + pause, ctx) ? TickWait::Tick : TickWait::Cancelled;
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
