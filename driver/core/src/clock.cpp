/*
 * Supplies time and sleeping behind one Clock interface, taken either from the operating system or
 * from stored values that tests can move by hand. Sleeps accept an optional context: true means
 * the full time went by, false that the context ended. A sleep on the fake clock does not block;
 * it advances the stored time, and a context using that clock notices its deadline when it is next
 * asked.
 */
#include "morvane/core/clock.h"

#include <time.h>

#include <cerrno>
#include <thread>

#include "morvane/core/context.h"

namespace morvane {

namespace {

class Real : public Clock {
public:
    SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
    SysTime systemNow() override { return std::chrono::system_clock::now(); }
    bool sleepFor(Duration d, const Context *ctx) override {
        // waitFor answers true when the context ended, the opposite of what a sleep reports, hence
        // the negation.
        if (ctx)
            return !ctx->waitFor(d);
        std::this_thread::sleep_for(d);
        return true;
    }
    // The steady clock is CLOCK_MONOTONIC: without a context the sleep ends at the moment
    // itself, not at a length measured from a later start.
    bool sleepUntil(SteadyTime t, const Context *ctx) override {
        if (ctx)
            return Clock::sleepUntil(t, ctx);
        // timespec wants whole seconds and the remainder apart: 5.25 s becomes 5 and 250,000,000.
        auto since = t.time_since_epoch();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        timespec at{
            static_cast<time_t>(secs.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
        // clock_nanosleep returns the error instead of setting errno. After a signal the same
        // absolute time is passed again, so interruptions do not lengthen the sleep.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        return true;
    }
    bool isReal() const override { return true; }
};

} // namespace

bool Clock::isDone(const Context &ctx) { return ctx.done(); }

Clock &RealClock() {
    static Real clock;
    return clock;
}

FakeClock::FakeClock(SysTime start)
    : steady_(SteadyTime{} + std::chrono::hours(1)), system_(start) {}

Clock::SteadyTime FakeClock::steadyNow() {
    std::lock_guard lock(mu_);
    return steady_;
}

Clock::SysTime FakeClock::systemNow() {
    std::lock_guard lock(mu_);
    return system_;
}

bool FakeClock::sleepFor(Duration d, const Context *ctx) {
    if (ctx && ctx->done())
        return false;
    Duration late;
    {
        std::lock_guard lock(mu_);
        // Records the length asked for, without the lateness: 100 ms with 20 ms late is stored as
        // 100 and advances time by 120.
        sleeps_.push_back(d);
        late = late_;
    }
    // advance locks mu_ itself, and done() may read this clock, so both must run after the lock
    // above is released.
    advance(d + late);
    return !(ctx && ctx->done());
}

void FakeClock::advance(Duration d) {
    std::lock_guard lock(mu_);
    steady_ += d;
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void FakeClock::setSystemTime(SysTime t) {
    std::lock_guard lock(mu_);
    system_ = t;
}

void FakeClock::setLateWakeUp(Duration late) {
    std::lock_guard lock(mu_);
    late_ = late;
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
}

} // namespace morvane
