/*
 * Checks IntervalTicker against a fake clock: a wait moves that clock forward, so exact times can
 * be compared without real delay.
 */
#include <gtest/gtest.h>

#include "morvane/intake/ticker.h"

namespace morvane::intake {
namespace {

using namespace std::chrono_literals;

TEST(IntervalTicker, TicksOnItsRhythmAndKeepsOneMissedTick) {
    FakeClock clock;
    auto start = clock.steadyNow();
    IntervalTicker ticker(300ms, clock);
    auto ctx = Context::Background();

    ASSERT_TRUE(ticker.Wait(ctx));
    EXPECT_EQ(clock.steadyNow() - start, 300ms);
    ASSERT_TRUE(ticker.Wait(ctx));
    EXPECT_EQ(clock.steadyNow() - start, 600ms);

    // A pass that takes 1 s: the next wait returns at once, the one after keeps the rhythm.
    clock.advance(1000ms);
    // The tick due at 900 ms is overdue at 1600 ms and is given at once; those of 1200 and 1500 ms
    // are dropped, and the next comes at 1800 ms, not 1900.
    ASSERT_TRUE(ticker.Wait(ctx));
    EXPECT_EQ(clock.steadyNow() - start, 1600ms);
    ASSERT_TRUE(ticker.Wait(ctx));
    EXPECT_EQ(clock.steadyNow() - start, 1800ms);
}

TEST(IntervalTicker, EndsWithItsContextOrWhenStopped) {
    FakeClock clock;
    IntervalTicker ticker(300ms, clock);
    auto ctx = Context::WithCancel(Context::Background());
    // Cancelled before the wait, so false must come without a tick first.
    ctx.cancel();
    EXPECT_FALSE(ticker.Wait(ctx));

    IntervalTicker stopped(300ms, clock);
    stopped.Stop();
    EXPECT_FALSE(stopped.Wait(Context::Background()));
}

} // namespace
} // namespace morvane::intake
