// Time for the simulator: a steady clock for waits and pacing, a wall clock for stamps and the
// device's own clock. Tests inject a fake one so waits cost no real time.
#pragma once

#include <chrono>

namespace devsim {

class Clock {
public:
    using Steady = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual Steady now() = 0;
    virtual Wall wallNow() = 0;
    virtual void sleepUntil(Steady when) = 0;
    void sleepFor(std::chrono::nanoseconds d) { sleepUntil(now() + d); }
};

class RealClock : public Clock {
public:
    Steady now() override { return std::chrono::steady_clock::now(); }
    Wall wallNow() override { return std::chrono::system_clock::now(); }
    void sleepUntil(Steady when) override;
};

// The process-wide real clock.
Clock &realClock();

} // namespace devsim
