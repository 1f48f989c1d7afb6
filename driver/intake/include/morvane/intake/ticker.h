// The periodic tick of the intake's background tasks (the scan loop and the FTP poller).
#pragma once

#include "morvane/core/clock.h"
#include "morvane/core/context.h"

namespace morvane::intake {

class Ticker {
public:
    virtual ~Ticker() = default;
    // Waits for the next tick; false when `ctx` ended first (or had ended already).
    virtual bool Wait(const Context &ctx) = 0;
    // No tick comes after this.
    virtual void Stop() {}
};

// Ticks every `period` on `clock`, the first one `period` after it is made. A tick that comes
// while nobody waits is kept (one at most), so a wait that starts late returns at once and the
// following ticks keep their rhythm.
class IntervalTicker : public Ticker {
public:
    explicit IntervalTicker(Clock::Duration period, Clock &clock = RealClock());
    bool Wait(const Context &ctx) override;
    void Stop() override { stopped_ = true; }

private:
    Clock::Duration period_;
    Clock &clock_;
    Clock::SteadyTime next_;
    bool stopped_ = false;
};

} // namespace morvane::intake
