/*
 * Checks how contexts end: by cancel, by deadline, or, when detached, a set time after the parent.
 * Cases with a FakeClock run in simulated time and can test exact limits, while the others depend
 * on real threads and short real delays.
 */
#include "morvane/core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "morvane/core/clock.h"

namespace morvane {
namespace {

using namespace std::chrono;

TEST(Context, CancelReachesChildrenNotParents) {
    Context root = Context::Background();
    Context mid = Context::WithCancel(root);
    Context leaf = Context::WithCancel(mid);
    EXPECT_FALSE(leaf.done());
    mid.cancel();
    EXPECT_TRUE(leaf.done());
    EXPECT_TRUE(leaf.err()->is(ErrCanceled));
    EXPECT_FALSE(root.done());
    Context late = Context::WithCancel(mid);
    EXPECT_TRUE(late.done()) << "a child of an ended context is born ended";
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
    Context c = Context::WithCancel(Context::Background());
    std::thread t([&] {
        std::this_thread::sleep_for(milliseconds(20));
        c.cancel();
    });
    // The 30 seconds are only a ceiling; the cancel should end the wait after about 20 ms.
    EXPECT_TRUE(c.waitFor(seconds(30)));
    t.join();
}

TEST(Context, RealDeadline) {
    Context c = Context::WithTimeout(Context::Background(), milliseconds(10));
    c.wait();
    EXPECT_TRUE(c.err()->is(ErrDeadlineExceeded));
}

TEST(Context, FakeClockDeadlineAndWaits) {
    FakeClock clock;
    Context c = Context::WithTimeout(Context::Background(), seconds(5), &clock);
    // This wait uses up 2 of the 5 simulated seconds. The next asks for 10 but has 3 left, which
    // is why the second recorded sleep is 3 seconds.
    EXPECT_FALSE(c.waitFor(seconds(2)));
    EXPECT_FALSE(c.done());
    EXPECT_TRUE(c.waitFor(seconds(10))) << "the wait stops at the deadline";
    EXPECT_TRUE(c.err()->is(ErrDeadlineExceeded));
    // Must be an ASSERT, because the next line indexes the second element.
    ASSERT_EQ(clock.sleeps().size(), 2u);
    EXPECT_EQ(clock.sleeps()[1], seconds(3));
}

TEST(Context, DetachedOutlivesParentByGrace) {
    FakeClock clock;
    Context parent = Context::WithCancel(Context::Background());
    Context detached = Context::Detached(parent, seconds(10), &clock);
    parent.cancel();
    EXPECT_FALSE(detached.done());
    // 9 seconds stay inside the grace of 10; one more reaches it exactly.
    clock.advance(seconds(9));
    EXPECT_FALSE(detached.done());
    clock.advance(seconds(1));
    EXPECT_TRUE(detached.done());
}

TEST(Context, OnDoneRunsOnce) {
    Context c = Context::WithCancel(Context::Background());
    std::atomic<int> n{0};
    c.onDone([&] { ++n; });
    c.cancel();
    c.cancel();
    EXPECT_EQ(n, 1);
    c.onDone([&] { ++n; });
    EXPECT_EQ(n, 2) << "registered after the end: runs at once";
}

} // namespace
} // namespace morvane
