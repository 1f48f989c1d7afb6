/*
 * Checks that Pacer spreads bytes over the time a serial line would need. A fake clock jumps
 * straight to the moment the pacer sleeps until, so the tests take no real time and can compare
 * elapsed time with computed figures. Sending, receiving and a baud of 0 are covered.
 */
#include <gtest/gtest.h>

#include "devsim/pacer.h"

using namespace devsim;
using namespace std::chrono;

namespace {

// A clock that moves only when somebody sleeps.
class FakeClock : public Clock {
public:
    Steady now() override { return now_; }
    Wall wallNow() override { return Wall{} + (now_ - Steady{}); }
    void sleepUntil(Steady when) override {
        if (when > now_)
            now_ = when;
    }
    Steady now_{};
};

// A byte costs ten bits on the wire: 1000 * 10 / 115200 s is 86.805 ms.
TEST(Pacer, ThousandBytesAt115200TakeAbout87Milliseconds) {
    FakeClock clock;
    Pacer pacer(clock, 115200);
    size_t written = 0;
    int writes = 0;
    auto start = clock.now();
    ASSERT_TRUE(pacer
                    .send(Bytes(1000, 'x'),
                          [&](std::string_view chunk) {
                              written += chunk.size();
                              ++writes;
                              return Status{};
                          })
                    .ok());
    EXPECT_EQ(written, 1000u);
    EXPECT_EQ(writes, 1000); // one byte at a time when nothing else takes time
    auto took = duration_cast<microseconds>(clock.now() - start).count();
    EXPECT_NEAR(took, 86805, 2);
    double wireMs = duration<double, std::milli>(pacer.wireTime()).count();
    EXPECT_NEAR(wireMs, 86.805, 0.01);
}

TEST(Pacer, ReceivedBytesAreReadyOnlyAfterTheirWireTime) {
    FakeClock clock;
    Pacer pacer(clock, 9600);
    pacer.received(96); // 96 bytes at 9600 baud: 100 ms
    auto start = clock.now();
    pacer.waitReceived();
    EXPECT_EQ(duration_cast<milliseconds>(clock.now() - start).count(), 100);
    // The 100 ms have been waited out already, so a second call must not charge for the same bytes
    // again.
    pacer.waitReceived();
    EXPECT_EQ(duration_cast<milliseconds>(clock.now() - start).count(), 100);
}

TEST(Pacer, WithoutBaudNothingWaits) {
    FakeClock clock;
    Pacer pacer(clock, 0);
    int writes = 0;
    ASSERT_TRUE(
        pacer.send(Bytes(1000, 'x'), [&](std::string_view) { return ++writes, Status{}; }).ok());
    // Baud 0 switches pacing off, so the 1000 bytes go out in one write.
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(clock.now(), Clock::Steady{});
}

} // namespace
