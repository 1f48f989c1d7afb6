// SendCommandAndReceive against the device simulator, one behaviour per test, each checked on
// the simulator's frame log and ledger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/testing/device/simulator_fixture.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;
using testing::SimulatorFixture;

// One parameter of the suite, a device family paired with a line type, so each TEST_P body runs
// once for each listed pair.
struct Transport {
    DeviceFamily first;
    bool second; // TCP, else a pseudo-terminal
};

// Gives the suffix of each generated test name, so the result must stay unique per pair and hold
// only letters, digits or underscores, or GoogleTest rejects the suite. The pair Datecs and false
// becomes DatecsPty; a family other than Datecs comes out as Daisy.
std::string transportName(const Transport &t) {
    return std::string(t.first == DeviceFamily::Datecs ? "Datecs" : "Daisy") +
           (t.second ? "Tcp" : "Pty");
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Transport. Without it a failing parameter is printed as raw bytes.
void PrintTo(const Transport &t, std::ostream *os) { *os << transportName(t); }

class OverBothTransports : public ::testing::TestWithParam<Transport> {};

// Daisy over TCP is refused by the configuration, so Daisy runs over the pseudo-terminal only.
INSTANTIATE_TEST_SUITE_P(Simulator, OverBothTransports,
                         ::testing::Values(Transport{DeviceFamily::Datecs, true},
                                           Transport{DeviceFamily::Datecs, false},
                                           Transport{DeviceFamily::Daisy, false}),
                         [](const auto &info) { return transportName(info.param); });

TEST_P(OverBothTransports, NakIsAnsweredWithTheSameFrame) {
    SimulatorFixture f(GetParam().first, GetParam().second);
    f.open();
    // Two NAKs cost two resends, so the log must hold 1 + 2 = 3 frames for command 70.
    f.fault({{"kind", "nak"}, {"cmd", 70}, {"count", 2}});
    auto r = f.link->SendCommandAndReceive(f.cashIn());
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->IsValidCommand());
    auto frames = f.receivedHex(70);
    ASSERT_EQ(frames.size(), 3u);
    // Whole frames are compared, so a resend that took a new sequence number would fail here even
    // with the same command and data.
    EXPECT_EQ(frames[1], frames[0]);
    EXPECT_EQ(frames[2], frames[0]);
    EXPECT_EQ(f.ledgerCount("cash_in"), 1);
    f.expectNothingExecutedTwice();
}

TEST_P(OverBothTransports, AStaleAnswerIsDroppedAndTheRightOneRead) {
    SimulatorFixture f(GetParam().first, GetParam().second);
    f.open();
    f.fault({{"kind", "stale_seq"}, {"cmd", 70}});
    // Kept in a variable because its sequence number is compared with that of the answer below.
    auto cmd = f.cashIn();
    auto r = f.link->SendCommandAndReceive(cmd);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->GetSeqNumber(), cmd.seq);
    // One frame only: the link gets past the stale answer by reading on, not by sending the
    // command again.
    EXPECT_EQ(f.received(70).size(), 1u);
    EXPECT_THAT(f.sink->messages(LogLevel::Warn),
                ::testing::Contains(::testing::StartsWith("SEQ Mismatch: Sent")));
    EXPECT_EQ(f.ledgerCount("cash_in"), 1);
    f.expectNothingExecutedTwice();
}

TEST_P(OverBothTransports, PaperOutOnARefusedCommandWaitsAndSendsItWithANewNumber) {
    SimulatorFixture f(GetParam().first, GetParam().second);
    f.open();
    f.fault({{"kind", "paper_out"}, {"cmd", 70}, {"seconds", 0.5}, {"refuse", true}});
    auto r = f.link->SendCommandAndReceive(f.cashIn());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->IsValidCommand());
    // The caller gets the answer to the last resend, made after the paper came back, and none of
    // the earlier refusals.
    EXPECT_FALSE(r->PaperIsNeeded());
    auto frames = f.received(70);
    EXPECT_GE(frames.size(), 3u); // refused at least twice over half a second of 200 ms waits
    // receivedSeqs counts distinct numbers, so equal sizes mean that no number was used twice. A
    // frame repeated unchanged would make this count smaller than the number of frames.
    EXPECT_EQ(f.receivedSeqs(70).size(), frames.size()) << "every resend takes a new number";
    // The events mark the start and the end of the wait, so several refusals in a row still give a
    // single paper_out.
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"paper_out", "paper_ok"}));
    EXPECT_EQ(f.ledgerCount("cash_in"), 1);
    f.expectNothingExecutedTwice();
}

TEST_P(OverBothTransports, PaperOutOnAnAcceptedCommandIsNotSentAgain) {
    // An answer that misses its wait (the answer limit on TCP, the silent-port wait on a serial
    // line), as a loaded machine makes it do: the frame goes again byte for byte and the device
    // answers it from its cache. What must not happen is a paper wait or a frame with a new
    // number.
    for (bool missed : {false, true}) {
        SCOPED_TRACE(missed ? "answer missed its wait" : "answer in time");
        // The run meant to miss its answer gets 400 ms, so the loss costs little time; the other
        // gets 2 s, which leaves a slow machine room to answer.
        SimulatorFixture f(GetParam().first, GetParam().second, missed ? 400ms : 2s);
        f.open();
        // With refuse false the command is carried out and its answer merely carries the paper
        // flag. Sending it under a new number would therefore do the cash-in a second time.
        f.fault({{"kind", "paper_out"}, {"cmd", 70}, {"seconds", 5}, {"refuse", false}});
        if (missed)
            f.fault({{"kind", "silence"}, {"cmd", 70}, {"execute", true}});
        auto r = f.link->SendCommandAndReceive(f.cashIn());
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_TRUE(r->PaperIsNeeded());
        auto frames = f.receivedHex(70);
        // A lower bound, since a loaded machine may miss further waits. The silenced run needs at
        // least the first frame and one repeat.
        ASSERT_GE(frames.size(), missed ? 2u : 1u);
        EXPECT_THAT(frames, ::testing::Each(frames[0])) << "the same frame, the same number";
        EXPECT_EQ(f.sink->countStarting("Lipsa hartie!"), 0u) << "no paper wait";
        // A read past the TCP answer limit counts as a lost link: its event is no paper event.
        auto names = f.events.names();
        // Removes all entries with this name and does nothing when there are none, so one expected
        // list serves both transports and both runs.
        std::erase(names, "device_unreachable");
        EXPECT_EQ(names, (std::vector<std::string>{"paper_out"}));
        EXPECT_EQ(f.ledgerCount("cash_in"), 1);
        f.expectNothingExecutedTwice();
    }
}

TEST_P(OverBothTransports, ACorruptAnswerIsAskedForAgainAndItsCommandRanOnce) {
    SimulatorFixture f(GetParam().first, GetParam().second);
    f.open();
    // The three kinds of damage share one device session, and each fault is set just before the
    // command it is to hit.
    for (const char *how : {"bcc", "first_byte", "garbage"}) {
        SCOPED_TRACE(how);
        f.fault({{"kind", "corrupt"}, {"cmd", 70}, {"how", how}});
        auto r = f.link->SendCommandAndReceive(f.cashIn());
        ASSERT_TRUE(r.ok()) << r.error().text();
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->IsValidCommand());
    }
    // One entry for each of the three commands. A repeat that the device carried out again would
    // raise this to 4 or more.
    EXPECT_EQ(f.ledgerCount("cash_in"), 3);
    f.expectNothingExecutedTwice();
}

TEST(SimulatorPty, ASilentDeviceIsReopenedThreeTimesThenGivesNoByte) {
    SimulatorFixture f(DeviceFamily::Datecs, false);
    f.open();
    // Four silences cover the first send and the one after each of three reopenings, 1 + 3 = 4.
    // With fewer, a later attempt would be answered and the call would succeed.
    f.fault({{"kind", "silence"}, {"cmd", 74}, {"count", 4}});
    auto r = f.link->SendCommandAndReceive(f.link->NewCommand(74, "", true));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrNoByteFromDevice));
    auto frames = f.receivedHex(74);
    ASSERT_EQ(frames.size(), 4u);
    for (const auto &hex : frames)
        EXPECT_EQ(hex, frames[0]);
    // The whole list of Info messages is compared, so a new Info line logged anywhere on this path
    // breaks the test.
    EXPECT_EQ(f.sink->messages(LogLevel::Info),
              std::vector<std::string>(3, "Portul " + f.settings.port + " a fost redeschis"));
    f.expectNothingExecutedTwice();
}

TEST(SimulatorPty, AnAnswerLostOnASilentPortIsRecoveredByTheSameNumber) {
    SimulatorFixture f(DeviceFamily::Datecs, false);
    f.open();
    // The device carries the command out but withholds the answer, so the link cannot tell this
    // from a command that never arrived.
    f.fault({{"kind", "silence"}, {"cmd", 70}, {"execute", true}});
    auto r = f.link->SendCommandAndReceive(f.cashIn());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->IsValidCommand());
    // Two frames with one distinct number: the repeat keeps its number, and the ledger shows that
    // the device did not carry it out again.
    EXPECT_EQ(f.receivedSeqs(70).size(), 1u);
    EXPECT_EQ(f.received(70).size(), 2u);
    EXPECT_EQ(f.ledgerCount("cash_in"), 1);
    f.expectNothingExecutedTwice();
}

TEST(SimulatorTcp, ADroppedConnectionIsReconnectedOnceAndTheCommandRunsOnce) {
    SimulatorFixture f(DeviceFamily::Datecs, true);
    // A zero gate lets the link dial again at once. It is set before open, and the next test shows
    // the same call failing with the gate left as it is.
    f.timings.reconnectGate = 0ms;
    f.open();
    // The connection is reset after the command has run, so only the answer is lost and the resend
    // must not add a second ledger entry.
    f.fault({{"kind", "drop"}, {"cmd", 70}, {"mode", "rst"}, {"when", "after"}});
    auto r = f.link->SendCommandAndReceive(f.cashIn());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->IsValidCommand());
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"device_unreachable", "device_ok"}));
    // One connect from open and one from the reconnection.
    EXPECT_EQ(f.logCount("connect"), 2);
    EXPECT_EQ(f.receivedSeqs(70).size(), 1u);
    EXPECT_EQ(f.ledgerCount("cash_in"), 1);
    f.expectNothingExecutedTwice();
}

TEST(SimulatorTcp, WithinTheReconnectGateADropFailsTheCommandWithoutRunningItTwice) {
    SimulatorFixture f(DeviceFamily::Datecs, true);
    f.open();
    // Here the reset comes before the command runs, which is why the ledger is still empty when
    // the call fails.
    f.fault({{"kind", "drop"}, {"cmd", 70}, {"mode", "rst"}, {"when", "before"}});
    auto r = f.link->SendCommandAndReceive(f.cashIn());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isConnectionError(r.error())) << r.error().text();
    EXPECT_FALSE(f.link->IsConnected());
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"device_unreachable"}));
    EXPECT_EQ(f.ledgerCount("cash_in"), 0);
    // The next command finds the link closed and reconnects first.
    f.timings.reconnectGate = 0ms;
    f.open();
    ASSERT_TRUE(f.link->SendCommandAndReceive(f.cashIn()).ok());
    // This entry belongs to the second command alone, so the failed one was not sent later behind
    // the caller's back.
    EXPECT_EQ(f.ledgerCount("cash_in"), 1);
    f.expectNothingExecutedTwice();
}

} // namespace
} // namespace morvane::device
