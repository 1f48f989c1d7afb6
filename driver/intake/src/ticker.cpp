#include "morvane/intake/ticker.h"

namespace morvane::intake {

IntervalTicker::IntervalTicker(Clock::Duration period, Clock &clock)
    : period_(period), clock_(clock), next_(clock.steadyNow() + period) {}

bool IntervalTicker::Wait(const Context &ctx) {
    if (ctx.done() || stopped_)
        return false;
    auto now = clock_.steadyNow();
    if (now < next_ && !clock_.sleepFor(next_ - now, &ctx))
        return false;
    if (ctx.done())
        return false;
    // Ticks missed while nobody waited collapse into the one being delivered now.
    now = clock_.steadyNow();
    next_ += period_;
    if (next_ <= now)
        next_ += ((now - next_) / period_ + 1) * period_;
    return true;
}

} // namespace morvane::intake
