#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "morvane/device/sequence.h"
#include "morvane/testing/device/link_fixture.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LinkFixture;
using ::testing::Not;
using testing::Request;
using testing::statusWith;

constexpr auto kSerialSilence = 5500ms; // one silent serial read: 11 slices of 500 ms

TEST(Exchange, AnImmediateAnswerCostsTheFixedTicksAndPause) {
    LinkFixture f;
    f.open();
    auto start = f.clock.steadyNow();
    auto r = f.run(74, "");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->IsValidCommand());
    EXPECT_EQ(f.clock.steadyNow() - start, 110ms); // 30 ms tick + 30 ms pause + 50 ms tick
    EXPECT_EQ(f.device.requests().size(), 1u);
    EXPECT_EQ(f.device.requests()[0].frame, *encode(Command{5, 74, "", false}));
    EXPECT_FALSE(f.trace.current().has_value());
}

// The waits run to moments, not lengths: a wake-up that comes late for the attempt's tick
// shortens the pause before the write instead of delaying the frame, and only the last wait's
// lateness reaches the answer.
TEST(Exchange, LateWakeUpsDoNotAddUp) {
    LinkFixture f;
    f.open();
    f.clock.setLateWakeUp(2ms);
    auto start = f.clock.steadyNow();
    auto r = f.run(74, "");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(f.device.requests().size(), 1u);
    EXPECT_EQ(f.device.requests()[0].at - start, 62ms); // tick and pause due at 60 ms
    EXPECT_EQ(f.clock.steadyNow() - start, 114ms);      // the read tick runs from the write
}

// Each wait wakes the thread that runs the exchange: on a link that is up, the attempt's tick
// and the pause before the write are one sleep, the read tick the other.
TEST(Exchange, ACommandOnALinkThatIsUpSleepsTwice) {
    LinkFixture f;
    f.open();
    auto before = f.clock.sleeps().size();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(f.run(74, "", false, static_cast<uint8_t>(5 + i)).ok());
    auto sleeps = f.clock.sleeps();
    sleeps.erase(sleeps.begin(), sleeps.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_THAT(sleeps, ElementsAre(60ms, 50ms, 60ms, 50ms));
    EXPECT_THAT(f.gapsBetweenFrames(), ElementsAre(110ms));
}

TEST(Exchange, NakResendsTheIdenticalFrame) {
    LinkFixture f;
    f.open();
    int naks = 2;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (naks-- > 0)
            d.send("\x15");
        else
            d.answer(r, "0\t");
    };
    auto r = f.run(49, "Paine\t1\t2.50\t1.000\t");
    ASSERT_TRUE(r.ok());
    auto reqs = f.device.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].frame, reqs[0].frame);
    EXPECT_EQ(reqs[2].frame, reqs[0].frame);
    EXPECT_EQ(f.sink->messages(LogLevel::Warn),
              std::vector<std::string>(2, "Received NAK. Resending command..."));
}

TEST(Exchange, SynKeepsReadingWithoutResending) {
    LinkFixture f;
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &r) {
        for (int i = 0; i < 33; ++i)
            d.send("\x16", 60ms);
        d.answer(r, "0\t", {}, 60ms);
    };
    auto r = f.run(53, "0\t10.00\t");
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(f.device.requests().size(), 1u);
}

TEST(Exchange, SynLongerThanTheAnswerLimitSendsTheSameFrameAgainAndTakesTheLateAnswer) {
    LinkFixture f(DeviceFamily::Datecs, false, 1s);
    f.open();
    bool first = true;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (!first)
            return; // the device is still busy with the first one
        first = false;
        for (int i = 0; i < 25; ++i)
            d.send("\x16", 60ms);
        d.answer(r, "0\tlate\t", {}, 60ms);
    };
    auto r = f.run(56, "");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(r->GetContent(), ElementsAre("late"));
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5}));
    EXPECT_TRUE(f.sink->has("Casa nu a raspuns la CMD56 (seq 5) in timpul asteptat; se retrimite "
                            "comanda cu acelasi seq"));
}

TEST(Exchange, SynLongerThanTheExchangeLimitEndsTheCallWithoutAnAnswer) {
    LinkFixture f(DeviceFamily::Datecs, false, 1s);
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &) {
        for (int i = 0; i < 20; ++i)
            d.send("\x16", 60ms);
    };
    auto r = f.run(53, "0\t10.00\t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "timeout waiting for response");
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5, 5}));
}

TEST(Exchange, AnAnswerWithAnotherSequenceNumberIsDroppedWithoutResending) {
    LinkFixture f;
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &r) {
        Request stale = r;
        stale.seq = r.seq - 1;
        d.answer(stale, "0\tstale\t");
        d.answer(r, "0\tfresh\t", {}, 10ms);
    };
    auto r = f.run(90, "");
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(r->GetContent(), ElementsAre("fresh"));
    EXPECT_EQ(f.device.requests().size(), 1u);
    EXPECT_TRUE(f.sink->has("SEQ Mismatch: Sent 5, Received 4"));
}

TEST(Exchange, ASilentSerialDeviceIsReopenedThreeTimesWithTheSameFrame) {
    LinkFixture f;
    f.open();
    f.device.script = [](testing::FakeDevice &, const Request &) {};
    auto r = f.run(74, "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrNoByteFromDevice));
    EXPECT_EQ(f.sentSeqs(), std::vector<int>(4, 5));
    EXPECT_EQ(f.device.opens(), 4);
    auto warns = f.sink->messages(LogLevel::Warn);
    ASSERT_EQ(warns.size(), 3u);
    EXPECT_EQ(warns[0], "Casa nu a trimis niciun octet in 5s la CMD74 (seq 5); se redeschide "
                        "portul si se retrimite comanda cu acelasi seq (1/3)");
    EXPECT_THAT(warns[2], ::testing::EndsWith("(3/3)"));
    EXPECT_TRUE(
        f.sink->has("Casa nu a raspuns la CMD74 (seq 5) nici dupa 3 redeschideri ale portului"));
    EXPECT_THAT(f.events.names(), IsEmpty()); // a silent serial port is no outage by itself
}

TEST(Exchange, ASilentSerialDeviceHitsTheAnswerLimitFirstWhenItIsShort) {
    LinkFixture f(DeviceFamily::Datecs, false, 10s);
    f.open();
    f.device.script = [](testing::FakeDevice &, const Request &) {};
    auto start = f.clock.steadyNow();
    auto r = f.run(74, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "timeout waiting for response");
    // Each attempt: a silent read of 5.5 s, the port reopened and the frame sent again, a
    // second silent read that ends past the answer limit: the port is reopened but the frame
    // waits for the next attempt, so that it never goes out twice in a row without a read
    // between. Attempts go on with the same frame until the exchange limit of 30 s.
    EXPECT_EQ(f.sentSeqs(), std::vector<int>(6, 5));
    EXPECT_THAT(f.gapsBetweenFrames(), ::testing::Each(::testing::Ge(5s)));
    EXPECT_LT(f.clock.steadyNow() - start, 35s);
}

TEST(Exchange, AReopenPastTheAnswerLimitLeavesTheFrameToTheNextAttempt) {
    LinkFixture f(DeviceFamily::Datecs, false, 10s);
    f.open();
    int frames = 0;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (++frames > 2) // silent for two frames, then it answers every one
            d.answer(r, "0\t");
    };
    auto r = f.run(74, "");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5, 5}));
    EXPECT_EQ(f.device.opens(), 3);
    // No second answer waits in the input for the next command.
    auto next = f.run(74, "", false, 6);
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next->GetSeqNumber(), 6);
    EXPECT_THAT(f.sink->messages(LogLevel::Warn),
                ::testing::Not(Contains(::testing::StartsWith("SEQ Mismatch"))));
}

TEST(Exchange, ASilentTcpDeviceIsReconnectedOnceThenTheCallFails) {
    LinkFixture f(DeviceFamily::Datecs, true, 30s);
    f.open();
    f.device.script = [](testing::FakeDevice &, const Request &) {};
    auto r = f.run(74, "");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr("i/o timeout"));
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5}));
    EXPECT_EQ(f.device.opens(), 2);
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"device_unreachable", "device_ok"}));
    EXPECT_EQ(f.events.events()[0].fields.at("port"), Json("tcp://127.0.0.1:3999"));
    EXPECT_FALSE(f.link->IsConnected());
    EXPECT_TRUE(f.sink->has("Eroare persistenta dupa reconectare. Se abandoneaza comanda."));
}

TEST(Exchange, WithinTheReconnectGateTheSecondTimeoutEndsTheCallWithoutDialling) {
    LinkFixture f(DeviceFamily::Datecs, true, 5s);
    f.open();
    f.device.script = [](testing::FakeDevice &, const Request &) {};
    auto r = f.run(74, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(f.device.opens(), 1);
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5}));
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"device_unreachable"}));
}

TEST(Exchange, AClosedTcpLinkWithinTheGateFailsFast) {
    LinkFixture f(DeviceFamily::Datecs, true, 30s);
    f.open();
    ASSERT_TRUE(f.link->Close().ok());
    auto start = f.clock.steadyNow();
    auto r = f.run(74, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "TCP connection is not established (nil)");
    EXPECT_LT(f.clock.steadyNow() - start, 150ms);
    EXPECT_TRUE(f.device.requests().empty());
}

TEST(Exchange, AConnectionDroppedMidFrameIsReconnectedAndTheSameFrameResent) {
    LinkFixture f(DeviceFamily::Datecs, true, 30s);
    f.open();
    f.clock.advance(20s); // past the reconnect gate
    int calls = 0;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (calls++ == 0) {
            d.send(testing::datecsAnswer(r.seq, r.cmd, "0\t").substr(0, 7));
            d.hangUp();
        } else {
            d.answer(r, "0\t");
        }
    };
    auto r = f.run(48, "1\t0000\t1\t\t\t");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5}));
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"device_unreachable", "device_ok"}));
    EXPECT_TRUE(f.sink->has("Se reincearca trimiterea comenzii."));
}

TEST(Exchange, AConnectionTheDeviceClosesWithinTheGateIsDialledAgainOnceTheGateOpens) {
    LinkFixture f(DeviceFamily::Datecs, true, 30s);
    f.open(); // the connect starts the reconnect gate
    int calls = 0;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (calls++ == 0)
            d.hangUp(); // the close ran, its answer is lost with the connection
        else
            d.answer(r, "0\t1\t2\t3\t");
    };
    auto start = f.clock.steadyNow();
    auto r = f.run(56, "");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_THAT(r->GetContent(), ElementsAre("1", "2", "3"));
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5}));
    EXPECT_GE(f.clock.steadyNow() - start, 14s);
    EXPECT_TRUE(f.sink->has("Problema de citire informatii echipament"));
    EXPECT_TRUE(f.sink->has("Se asteapta 15s inainte de reconectarea la casa"));
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"device_unreachable", "device_ok"}));
}

TEST(Exchange, AConnectionClosedWithinTheGateEndsACallWhoseLimitComesFirst) {
    LinkFixture f(DeviceFamily::Datecs, true, 2s);
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &) { d.hangUp(); };
    auto start = f.clock.steadyNow();
    auto r = f.run(56, "");
    ASSERT_FALSE(r.ok());
    EXPECT_LT(f.clock.steadyNow() - start, 1s);
    EXPECT_FALSE(f.sink->has("Se asteapta 15s inainte de reconectarea la casa"));
    EXPECT_FALSE(f.link->IsConnected());
}

// The close of a receipt whose answer the dropped connection took, with a limit shorter than
// the gate: the same frame goes out once the gate opens and the device's cached answer, not a
// failure, is what the caller reports.
TEST(Exchange, ACloseWhoseConnectionDropsIsSentAgainAfterTheGateWhateverTheLimit) {
    LinkFixture f(DeviceFamily::Datecs, true, 2s);
    f.open();
    // Every frame on the first connection loses its answer with the connection.
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (d.opens() < 2)
            d.hangUp();
        else
            d.answer(r, "0\t7\t2\t7\t");
    };
    auto start = f.clock.steadyNow();
    auto r =
        f.link->SendCommandAndReceive(Command{5, 56, "", false, CommandId::CloseFiscalReceipt});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_THAT(r->GetContent(), ElementsAre("7", "2", "7"));
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5, 5}));
    EXPECT_GE(f.clock.steadyNow() - start, 14s);
    EXPECT_TRUE(f.sink->has("Se asteapta 15s inainte de reconectarea la casa"));
    EXPECT_EQ(f.device.opens(), 2);

    // A refusal is the device's answer, not a lost one: it is not sent again.
    f.device.script = [](testing::FakeDevice &d, const Request &r) { d.answer(r, "-111008\t"); };
    auto refused =
        f.link->SendCommandAndReceive(Command{6, 56, "", false, CommandId::CloseFiscalReceipt});
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused->IsValidCommand());
    EXPECT_EQ(f.sentSeqs().size(), 4u);
}

// The gate ends just before the call's limit and the dial after it takes longer than what is
// left, so the call's limit passes with the answer still lost. The lost connection, not the
// limit, is what ends the first try: the frame goes out once more, instead of a printed
// receipt reported as a timeout.
TEST(Exchange, AFinalCommandWhoseReconnectUsesUpTheLimitIsSentAgain) {
    LinkFixture f(DeviceFamily::Datecs, true, 5s); // a limit of 15 s, as long as the gate
    f.open();
    f.clock.advance(20ms); // the gate ends 20 ms before the limit
    f.device.openTakes = 50ms;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (d.opens() < 2)
            d.hangUp();
        else
            d.answer(r, "0\t7\t2\t7\t");
    };
    auto r =
        f.link->SendCommandAndReceive(Command{5, 56, "", false, CommandId::CloseFiscalReceipt});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_THAT(r->GetContent(), ElementsAre("7", "2", "7"));
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5}));
    EXPECT_TRUE(f.sink->has("Se asteapta 15s inainte de reconectarea la casa"));
}

// The device refused the close for want of paper, so it went again with a new number, and the
// answer to that frame went with the connection: after the gate the frame goes with the number
// it last carried, the one the device ran and keeps the answer of, never with the first one.
TEST(Exchange, AFinalCommandRenumberedByAPaperWaitGoesAgainWithItsLastNumberAfterTheDrop) {
    LinkFixture f(DeviceFamily::Datecs, true, 2s);
    f.open();
    int frames = 0;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (++frames == 1)
            d.answer(r, "-100403\t", statusWith(8, 2, 0));
        else if (d.opens() < 2)
            d.hangUp();
        else
            d.answer(r, "0\t7\t2\t7\t");
    };
    auto r =
        f.link->SendCommandAndReceive(Command{5, 56, "", false, CommandId::CloseFiscalReceipt});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->IsValidCommand());
    auto seqs = f.sentSeqs();
    ASSERT_GE(seqs.size(), 3u);
    EXPECT_EQ(seqs.front(), 5);
    EXPECT_NE(seqs.back(), 5);
    EXPECT_THAT(std::vector<int>(seqs.begin() + 1, seqs.end()), ::testing::Each(seqs.back()));
    EXPECT_EQ(f.device.opens(), 2);
}

TEST(Exchange, AFailedReconnectReturnsTheConnectionErrorAndClosesTheLink) {
    LinkFixture f(DeviceFamily::Datecs, true, 30s);
    f.open();
    f.clock.advance(20s);
    f.device.writeFailure = netOpError("write", "tcp", "a", "b", Error("write: broken pipe"));
    f.device.openFailures.push_back(Error("dial tcp 127.0.0.1:3999: connect: connection refused"));
    auto start = f.clock.steadyNow();
    auto r = f.run(74, "");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr("broken pipe"));
    EXPECT_FALSE(f.link->IsConnected());
    EXPECT_TRUE(f.sink->has("Reconectarea a esuat."));
    EXPECT_GE(f.clock.steadyNow() - start, 1s); // a failed dial waits out its floor
}

TEST(Exchange, PaperOutOnARefusedCommandWaitsAndResendsWithANewNumber) {
    LinkFixture f;
    f.open();
    int refusals = 2;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (refusals-- > 0)
            d.answer(r, "-100403\t", statusWith(8, 2, 0));
        else
            d.answer(r, "0\t");
    };
    auto r = f.run(49, "Paine\t1\t2.50\t1.000\t");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->IsValidCommand());
    auto seqs = f.sentSeqs();
    ASSERT_EQ(seqs.size(), 3u);
    EXPECT_NE(seqs[1], seqs[0]);
    EXPECT_NE(seqs[2], seqs[1]);
    EXPECT_EQ(r->GetSeqNumber(), seqs[2]);
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"paper_out", "paper_ok"}));
    EXPECT_THAT(f.clock.sleeps(), Contains(5s));
    EXPECT_EQ(f.sink->messages(LogLevel::Info).size(), 2u);
}

TEST(Exchange, PaperOutOnAnAcceptedCommandIsNotSentAgain) {
    LinkFixture f;
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &r) {
        d.answer(r, "0\t", statusWith(8, 2, 0));
    };
    auto r = f.run(53, "0\t10.00\t");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->PaperIsNeeded());
    EXPECT_EQ(f.device.requests().size(), 1u);
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"paper_out"}));
    EXPECT_THAT(f.clock.sleeps(), ::testing::Not(Contains(5s)));
}

TEST(Exchange, DaisyPaperOutWaitsOnlyWhenTheDeviceRefused) {
    LinkFixture f(DeviceFamily::Daisy);
    f.open();
    std::string paperOutAndError = statusWith(6, 2, 0);
    paperOutAndError[3] = static_cast<char>(0x80 | 7);
    int refusals = 1;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (refusals-- > 0)
            d.answer(r, "F", paperOutAndError);
        else
            d.answer(r, "P", statusWith(6, 2, 0)); // executed while the paper bit still shows
    };
    auto r = f.run(49, "Paine\t1");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(f.device.requests().size(), 2u);
    EXPECT_FALSE(r->DeviceRefused());
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"paper_out"}));
}

TEST(Exchange, ADaisyCommandAnsweredPIsDoneWhateverItsStatusSays) {
    LinkFixture f(DeviceFamily::Daisy);
    f.open();
    std::string status = statusWith(6, 2, 0); // paper out
    status[3] = static_cast<char>(0x80 | 82); // and the Z report due
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        d.answer(r, "P,100.00,100.00,0.00", status);
    };
    auto r = f.run(70, "100.00");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->IsValidCommand());
    EXPECT_EQ(f.device.requests().size(), 1u);
    EXPECT_THAT(f.clock.sleeps(), ::testing::Not(Contains(5s)));
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"paper_out"}));
    EXPECT_THAT(f.sink->messages(LogLevel::Warn),
                ElementsAre("Casa a executat CMD70 (seq 5) si semnaleaza: Au trecut mai mult de "
                            "24 ore fara sa fie facut raport fiscal zilnic, Lipsa hartie! Va "
                            "rugam schimbati rola!"));
}

TEST(Exchange, AStopRequestEndsTheCallBeforeAFrameGoesOut) {
    // Before the command, and while the device is out of paper: the refused frame is not sent
    // again with a new number.
    for (bool duringPaperWait : {false, true}) {
        LinkFixture f;
        f.open();
        Context stop = Context::WithCancel(Context::Background());
        f.link->SetStopContext(stop);
        if (!duringPaperWait)
            stop.cancel();
        f.device.script = [&](testing::FakeDevice &d, const Request &r) {
            stop.cancel();
            d.answer(r, "-100403\t", statusWith(8, 2, 0));
        };
        auto r = f.run(49, "Paine\t1\t2.50\t1.000\t");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().sameAs(ErrStopRequested));
        EXPECT_EQ(f.device.requests().size(), duringPaperWait ? 1u : 0u);
        EXPECT_TRUE(f.link->StopRequested());
    }
}

// A stream that runs an action when a read begins: a stop that comes while the link waits for
// the device.
class StreamThatActsOnRead : public Stream {
public:
    StreamThatActsOnRead(std::shared_ptr<Stream> inner, std::function<void()> onRead)
        : inner_(std::move(inner)), onRead_(std::move(onRead)) {}
    Result<size_t> readSome(char *buf, size_t n, Duration maxWait) override {
        if (onRead_)
            std::exchange(onRead_, nullptr)();
        return inner_->readSome(buf, n, maxWait);
    }
    Status writeAll(std::string_view bytes, Duration maxWait) override {
        return inner_->writeAll(bytes, maxWait);
    }
    Status close() override { return inner_->close(); }

private:
    std::shared_ptr<Stream> inner_;
    std::function<void()> onRead_;
};

// Two ends of a link's work give up the command in flight at once: an attempt that is abandoned
// (a stop request while the start reads the device information), and the link closed for good
// (the stop of the driver after its wait for a receipt in progress). Neither brings the waits,
// resends, reopens and reconnects a failure of the device would, nor a record of one. Whoever
// abandons closes the link too, but the command may notice the end before the close; the close
// for good says so before it closes.
TEST(Exchange, AnEndedLinkEndsTheCommandInFlightQuietly) {
    using Device = std::function<void(testing::FakeDevice &, const Request &)>;
    enum class When { FrameOut, ReadWaits };
    enum class End { Abandoned, ClosedForGood };
    struct Case {
        const char *name;
        bool tcp;
        Device device;
        When when;   // when the stop comes
        bool closed; // an abandoned link is closed before the command looks again
        // The close of a receipt, whose answer a dropped connection would have it wait for
        // and send again.
        bool final = false;
    };
    const Device silent = [](testing::FakeDevice &, const Request &) {};
    const Device drops = [](testing::FakeDevice &d, const Request &) { d.hangUp(); };
    const Case cases[] = {
        {"a silent serial device", false, silent, When::FrameOut, true},
        {"a silent TCP device", true, silent, When::FrameOut, true},
        {"a device out of paper", false,
         [](testing::FakeDevice &d, const Request &r) {
             d.answer(r, "-100403\t", statusWith(8, 2, 0));
         },
         When::FrameOut, false},
        {"a serial read waiting", false, silent, When::ReadWaits, true},
        {"a serial read that ends in silence first", false, silent, When::ReadWaits, false},
        {"a TCP read waiting", true, silent, When::ReadWaits, true},
        {"a TCP connection the device drops", true, drops, When::ReadWaits, false},
        {"a TCP connection the device drops under a close", true, drops, When::ReadWaits, false,
         true},
        {"a NAK", false,
         [](testing::FakeDevice &d, const Request &) { d.send(std::string(1, kNak)); },
         When::ReadWaits, false},
    };
    for (End end : {End::Abandoned, End::ClosedForGood}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(end == End::Abandoned ? "abandoned: " : "closed for good: ") +
                         c.name);
            LinkFixture f(DeviceFamily::Datecs, c.tcp);
            Context attempt = Context::WithCancel(Context::Background());
            if (end == End::Abandoned)
                f.abandon = attempt;
            auto stop = [&] {
                if (end == End::ClosedForGood) {
                    (void)f.link->CloseForGood();
                    return;
                }
                attempt.cancel();
                if (c.closed)
                    (void)f.link->Close();
            };
            auto env = f.environment();
            auto onRead = [&]() -> std::function<void()> {
                if (c.when == When::ReadWaits)
                    return stop;
                return nullptr;
            };
            env.serialOpen = [&, open = env.serialOpen](
                                 const SerialOptions &o) -> Result<std::shared_ptr<Stream>> {
                return std::shared_ptr<Stream>(
                    std::make_shared<StreamThatActsOnRead>(TRY(open(o)), onRead()));
            };
            env.tcpDial =
                [&, dial = env.tcpDial](const std::string &a, Duration t, Duration k,
                                        const Context *cancel) -> Result<std::shared_ptr<Stream>> {
                return std::shared_ptr<Stream>(
                    std::make_shared<StreamThatActsOnRead>(TRY(dial(a, t, k, cancel)), onRead()));
            };
            f.link = *ReadWriteCloserConn::NewClient([&f] { return f.settings; }, f.log, env);
            f.device.script = [&](testing::FakeDevice &d, const Request &r) {
                if (c.when == When::FrameOut)
                    stop();
                c.device(d, r);
            };
            auto start = f.clock.steadyNow();
            auto r =
                c.final ? f.link->SendCommandAndReceive(Command{LinkFixture::kRunSeq, 56, "", false,
                                                                CommandId::CloseFiscalReceipt})
                        : f.run(49, "Paine\t1\t2.50\t1.000\t");
            ASSERT_FALSE(r.ok());
            const Error &expected = end == End::Abandoned ? ErrStopRequested : ErrLinkClosedByStop;
            EXPECT_TRUE(r.error().sameAs(expected)) << r.error().text();
            EXPECT_EQ(f.device.requests().size(), 1u);
            EXPECT_EQ(f.device.opens(), 1);
            EXPECT_THAT(f.events.names(), Not(Contains("device_unreachable")));
            EXPECT_THAT(f.sink->messages(LogLevel::Warn), IsEmpty());
            EXPECT_THAT(f.sink->messages(LogLevel::Error), IsEmpty());
            EXPECT_THAT(f.clock.sleeps(), Not(Contains(5s)));
            EXPECT_LE(f.clock.steadyNow() - start, 1s + kSerialSilence);
            EXPECT_TRUE(f.link->StopRequested());
        }
    }
}

// Once the link is closed for good, every later call fails at once and nothing reaches the
// device: no frame, no reconnect, no serial reopen.
TEST(Exchange, ALinkClosedForGoodSendsNothingMore) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "serial");
        LinkFixture f(DeviceFamily::Datecs, tcp);
        f.open();
        ASSERT_TRUE(f.link->CloseForGood().ok());
        EXPECT_TRUE(f.link->ClosedForGood());
        EXPECT_FALSE(f.link->IsConnected());
        auto r = f.run(60, "");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().sameAs(ErrLinkClosedByStop)) << r.error().text();
        auto again = f.link->Reconnect();
        ASSERT_FALSE(again.ok());
        EXPECT_TRUE(again.error().sameAs(ErrLinkClosedByStop));
        EXPECT_TRUE(f.link->reopenSerialPort().error().sameAs(ErrLinkClosedByStop));
        EXPECT_TRUE(f.link->Write("x").error().sameAs(ErrLinkClosedByStop));
        EXPECT_THAT(f.device.requests(), IsEmpty());
        EXPECT_EQ(f.device.opens(), 1);
        EXPECT_THAT(f.sink->messages(LogLevel::Warn), IsEmpty());
    }
}

TEST(Exchange, AnAbandonedAttemptOpensNothing) {
    for (bool tcp : {false, true}) {
        LinkFixture f(DeviceFamily::Datecs, tcp);
        f.abandon = Context::WithCancel(Context::Background());
        f.abandon->cancel();
        auto made =
            ReadWriteCloserConn::NewClient([&f] { return f.settings; }, f.log, f.environment());
        ASSERT_FALSE(made.ok());
        EXPECT_TRUE(made.error().sameAs(ErrStopRequested)) << made.error().text();
        EXPECT_EQ(f.device.opens(), 0);
    }
}

TEST(Exchange, CoverOpenWaitsOnDatecsOnly) {
    for (auto family : {DeviceFamily::Datecs, DeviceFamily::Daisy}) {
        LinkFixture f(family);
        f.open();
        int refusals = 1;
        bool datecs = family == DeviceFamily::Datecs;
        f.device.script = [&](testing::FakeDevice &d, const Request &r) {
            if (refusals-- > 0)
                d.answer(r, datecs ? "-100404\t" : "F", statusWith(datecs ? 8 : 6, 0, 6));
            else
                d.answer(r, datecs ? "0\t" : "P");
        };
        auto r = f.run(49, "x");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(f.device.requests().size(), datecs ? 2u : 1u);
        EXPECT_EQ(f.events.names(), datecs ? (std::vector<std::string>{"cover_open", "paper_ok"})
                                           : std::vector<std::string>{});
    }
}

TEST(Exchange, AnInternalCommandNeverWaitsNorReports) {
    LinkFixture f;
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &r) {
        d.answer(r, "-100403\t", statusWith(8, 2, 0));
    };
    auto r = f.run(74, "", /*internal=*/true);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->PaperIsNeeded());
    EXPECT_EQ(f.device.requests().size(), 1u);
    EXPECT_THAT(f.events.names(), IsEmpty());
}

TEST(Exchange, TheExchangeLimitReturnsTheLatestAnswerStillShowingPaperOut) {
    LinkFixture f(DeviceFamily::Datecs, false, 11s);
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &r) {
        d.answer(r, "-100403\t", statusWith(8, 2, 0));
    };
    auto start = f.clock.steadyNow();
    auto r = f.run(49, "x");
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->PaperIsNeeded());
    EXPECT_GE(f.clock.steadyNow() - start, 33s);
    EXPECT_LT(f.clock.steadyNow() - start, 33s + 5200ms);
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"paper_out"}));
    EXPECT_TRUE(f.sink->has("Timeout SendCommandAndReceive!"));
    auto warns = f.sink->messages(LogLevel::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_THAT(warns[0],
                ::testing::MatchesRegex("Casa nu a raspuns la CMD49 in 3[3-8]s \\(timeout\\)"));
}

TEST(Exchange, TheExchangeLimitWithoutAnAnswerIsAnError) {
    LinkFixture f(DeviceFamily::Datecs, false, 1s);
    f.open();
    // Every attempt gets an answer without a body: no answer, no error, the frame goes again.
    f.device.script = [](testing::FakeDevice &d, const Request &) {
        d.send("\x01"
               "0000");
    };
    auto start = f.clock.steadyNow();
    auto r = f.run(74, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "timeout waiting for response");
    EXPECT_GE(f.clock.steadyNow() - start, 3s);
    EXPECT_LT(f.clock.steadyNow() - start, 3s + 150ms);
    EXPECT_GT(f.device.requests().size(), 20u);
}

TEST(Exchange, ANegativeLengthSendsTheSameFrameAgain) {
    LinkFixture f;
    f.open();
    int calls = 0;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        if (calls++ == 0)
            d.send(std::string("\x01") + "0020");
        else
            d.answer(r, "0\t");
    };
    auto r = f.run(74, "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5}));
    EXPECT_TRUE(f.sink->has("negative len 0"));
}

TEST(Exchange, ADamagedAnswerIsAskedForAgainWithTheSameSequenceNumber) {
    LinkFixture f;
    f.open();
    int damaged = 2;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        std::string answer = testing::datecsAnswer(r.seq, r.cmd, "0\t");
        if (damaged-- > 0)
            answer[answer.size() - 2] ^= 1;
        d.send(answer);
    };
    auto r = f.run(56, "");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->IsValidCommand());
    EXPECT_EQ(f.sentSeqs(), (std::vector<int>{5, 5, 5}));
    EXPECT_TRUE(f.sink->has("Avem probleme decodare"));
    EXPECT_TRUE(
        f.sink->has("Raspuns eronat la CMD56 (seq 5); se retrimite comanda cu acelasi seq"));
}

TEST(Exchange, AnAnswerThatStaysDamagedEndsTheCallAtTheExchangeLimit) {
    LinkFixture f(DeviceFamily::Daisy, false, 1s);
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &r) {
        std::string answer = testing::daisyAnswer(r.seq, r.cmd, "P");
        answer[answer.size() - 2] ^= 1;
        d.send(answer, 200ms);
    };
    auto r = f.run(56, "");
    ASSERT_FALSE(r.ok());
    // The error names what went wrong, so the log says more than that time ran out.
    EXPECT_EQ(r.error().text(), "timeout waiting for response: checksum la response incorect");
    EXPECT_THAT(f.sentSeqs(), ::testing::Each(5));
}

TEST(Exchange, ADamagedAnswerIsAskedForAgainOnTheReadTickNotAsFastAsItComes) {
    struct Case {
        DeviceFamily family;
        std::function<std::string(const Request &)> damaged;
        const char *error;
    } cases[] = {
        {DeviceFamily::Datecs,
         [](const Request &r) {
             std::string a = testing::datecsAnswer(r.seq, r.cmd, "0\t");
             a[a.size() - 2] ^= 1;
             return a;
         },
         "timeout waiting for response: checksum la response incorect"},
        {DeviceFamily::Daisy,
         [](const Request &r) {
             return testing::daisyAnswer(r.seq, r.cmd, std::string("P,a\x07") + "b");
         },
         "timeout waiting for response: DATA field incorect"},
    };
    for (const auto &c : cases) {
        LinkFixture f(c.family, false, 1s);
        f.open();
        f.device.script = [&](testing::FakeDevice &d, const Request &r) { d.send(c.damaged(r)); };
        auto r = f.run(56, "");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.error);
        // Between two frames: a read tick after the damaged answer, then the write pause.
        EXPECT_THAT(f.gapsBetweenFrames(), ::testing::Each(::testing::Ge(80ms)));
        EXPECT_LE(f.device.requests().size(), 3000u / 80u + 1);
        EXPECT_THAT(f.sentSeqs(), ::testing::Each(5));
    }
}

TEST(Exchange, StrayBytesBeforeTheAnswerAreSkipped) {
    LinkFixture f;
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &r) {
        d.send("\xFF\x7F garbage" + testing::datecsAnswer(r.seq, r.cmd, "0\tok\t"));
    };
    auto r = f.run(74, "");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(r->GetContent(), ElementsAre("ok"));
    EXPECT_EQ(f.device.requests().size(), 1u);
}

TEST(Exchange, AnIncompleteAnswerOnSerialIsReported) {
    LinkFixture f;
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &r) {
        d.send(testing::datecsAnswer(r.seq, r.cmd, "0\t").substr(0, 12));
    };
    auto r = f.run(74, "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrNoByteFromDevice));
    EXPECT_TRUE(f.sink->has("Raspuns incomplet primit de la dispozitiv (7 bytes of 22). Se va "
                            "incerca retrimiterea comenzii! Recomandat ca viteza din echipament "
                            "sa fie 115200!"));
}

TEST(Exchange, ARefusedDaisyCommandComesBackAsAnInvalidAnswer) {
    LinkFixture f(DeviceFamily::Daisy);
    f.open();
    f.device.script = [](testing::FakeDevice &d, const Request &r) { d.answer(r, "F,1"); };
    auto r = f.run(48, "1,0000");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->IsValidCommand());
    EXPECT_EQ(f.device.requests().size(), 1u);
    EXPECT_EQ(f.device.requests()[0].data, "1,0000");
}

TEST(Exchange, ACommandWithoutDataIsRefusedBeforeAnythingIsSent) {
    LinkFixture f;
    f.open();
    auto r = f.link->SendCommandAndReceive(Command{1, 74, std::nullopt, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "raw data is null, nu s-a putut encoda");
    EXPECT_TRUE(f.device.requests().empty());
}

TEST(Exchange, TheCommandInFlightIsTracedWithAMaskedPassword) {
    LinkFixture f;
    f.open();
    std::optional<CommandTrace> seen;
    f.device.script = [&](testing::FakeDevice &d, const Request &r) {
        seen = f.trace.current();
        d.send("\x16", 60ms);
        d.answer(r, "0\t", {}, 60ms);
    };
    ASSERT_TRUE(f.run(48, "1\t8356\t1\t\t\t").ok());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->Command, 48);
    EXPECT_EQ(seen->Params, "1 **** 1");
    EXPECT_FALSE(f.trace.current().has_value());
}

TEST(Exchange, SendCommandBuildsConsecutiveNumbers) {
    LinkFixture f;
    f.open();
    ASSERT_TRUE(sendCommand(*f.link, 74, "", true).ok());
    ASSERT_TRUE(sendCommand(*f.link, 74, "", true).ok());
    auto seqs = f.sentSeqs();
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_EQ(seqs[1], (seqs[0] + 1) % 223);
}

TEST(Sequence, WrapsAfter222) {
    int n = nextSequenceNumber();
    for (int i = 0; i < 300 && n != 222; ++i)
        n = nextSequenceNumber();
    ASSERT_EQ(n, 222);
    EXPECT_EQ(nextSequenceNumber(), 0);
    EXPECT_EQ(nextSequenceNumber(), 1);
}

TEST(SlowCommand, WordingFollowsWhatHappened) {
    LinkFixture f;
    f.open();
    f.link->logSlowCommand(48, 30s, false, 0s, std::nullopt);
    f.link->logSlowCommand(48, 31s, true, 0s, std::nullopt);
    f.link->logSlowCommand(48, 45400ms, false, 0s, Error("NAK"));
    f.link->logSlowCommand(48, 31s, false, 0s, std::nullopt);
    f.link->logSlowCommand(48, 31200ms, false, 10s, std::nullopt);
    EXPECT_THAT(f.sink->messages(LogLevel::Warn),
                ElementsAre("Casa nu a raspuns la CMD48 in 31s (timeout)",
                            "CMD48 s-a oprit cu eroare dupa 45s: NAK",
                            "Casa a raspuns la CMD48 dupa 31s",
                            "Casa a raspuns la CMD48 dupa 31s, din care 10s de asteptare pentru "
                            "hartie sau capac"));
}

} // namespace
} // namespace morvane::device
