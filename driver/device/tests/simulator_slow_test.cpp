// The end-to-end cases that wait for real: a device busy for two seconds and the exchange
// limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/testing/device/simulator_fixture.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;
using testing::SimulatorFixture;
using Steady = std::chrono::steady_clock;

TEST(SimulatorSlow, SynForTwoSecondsIsWaitedOutWithoutResending) {
    // The 3 s given here outlasts the 2000 ms of SYN, so the wait ends with the answer.
    SimulatorFixture f(DeviceFamily::Datecs, true, 3s);
    f.open();
    f.fault({{"kind", "syn"}, {"cmd", 70}, {"ms", 2000}});
    auto start = Steady::now();
    auto r = f.link->SendCommandAndReceive(f.cashIn());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->IsValidCommand());
    // Shows that the device really was busy; without it a fault that never took effect would pass.
    EXPECT_GE(Steady::now() - start, 2s);
    EXPECT_EQ(f.received(70).size(), 1u);
    EXPECT_EQ(f.ledgerCount("cash_in"), 1);
    f.expectNothingExecutedTwice();
}

TEST(SimulatorSlow, TheExchangeLimitReturnsTheLatestRefusal) {
    SimulatorFixture f(DeviceFamily::Datecs, true, 1s);
    f.open();
    // Zero seconds does not bring the paper back at once: the refusals go on until the limit, and
    // no paper_ok follows.
    f.fault({{"kind", "paper_out"}, {"cmd", 70}, {"seconds", 0}, {"refuse", true}});
    auto start = Steady::now();
    auto r = f.link->SendCommandAndReceive(f.cashIn());
    auto took = Steady::now() - start;
    // Reaching the limit is no error: the last refusal comes back as a result, so callers must
    // also check IsValidCommand.
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->PaperIsNeeded());
    EXPECT_FALSE(r->IsValidCommand());
    // With 1 s given to the fixture, the whole exchange ends between 3 s and 4 s.
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(f.sink->has("Timeout SendCommandAndReceive!"));
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"paper_out"}));
    EXPECT_EQ(f.ledgerCount("cash_in"), 0);
    f.expectNothingExecutedTwice();
}

} // namespace
} // namespace morvane::device
