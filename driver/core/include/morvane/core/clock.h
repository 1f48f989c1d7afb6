// Injectable clocks: a steady clock for waits and a system clock for stamps. Tests use
// FakeClock, whose sleeps advance its time at once and are recorded.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

namespace morvane {

class Context;

class Clock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using SysTime = std::chrono::system_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual SteadyTime steadyNow() = 0;
    virtual SysTime systemNow() = 0;
    // Sleeps for `d`, or until `ctx` ends; true when the whole time passed.
    virtual bool sleepFor(Duration d, const Context *ctx = nullptr) = 0;
    // Sleeps until the steady time `t` (at once when it has passed), or until `ctx` ends; true
    // when `t` came. A wait anchored on a moment does not add the time lost before it started.
    virtual bool sleepUntil(SteadyTime t, const Context *ctx = nullptr) {
        auto now = steadyNow();
        return t <= now ? !(ctx && isDone(*ctx)) : sleepFor(t - now, ctx);
    }
    // True for the real clock: waits on condition variables may then use real time.
    virtual bool isReal() const { return false; }

private:
    static bool isDone(const Context &ctx);
};

// The process's real clocks.
Clock &RealClock();

class FakeClock : public Clock {
public:
    explicit FakeClock(SysTime start = SysTime{} + std::chrono::hours(24 * 365 * 56));
    SteadyTime steadyNow() override;
    SysTime systemNow() override;
    bool sleepFor(Duration d, const Context *ctx = nullptr) override;
    void advance(Duration d);
    void setSystemTime(SysTime t);
    std::vector<Duration> sleeps() const;
    // Every later sleep wakes up `late` after its time, as a busy machine wakes a thread.
    void setLateWakeUp(Duration late);

private:
    mutable std::mutex mu_;
    SteadyTime steady_{};
    SysTime system_;
    std::vector<Duration> sleeps_;
    Duration late_{};
};

} // namespace morvane
