// Every scripted fault, queued through the control operations, as a client on the wire sees it,
// and what the ledger shows afterwards.
#include <unistd.h>

#include <gtest/gtest.h>

#include "devsim/server.h"
#include "test_client.h"

using namespace devsim;
using devsim::test::Client;
using devsim::test::content;
using nlohmann::json;
using Kind = Client::Received::Kind;
using namespace std::chrono_literals;

namespace {

// Data for command 49 in the Datecs form: each field ends with a tab, the last one too, so an
// empty field still holds its place. It is sent only to Datecs simulators here.
const char *kSale = "Paine\t1\t2.50\t1.000\t0\t\t1\tBUC\t";

// Member order matters. The client is built from the address of the server, so the server must be
// declared first; on destruction the client then goes before the server it talks to.
struct TcpSim {
    Family family;
    std::unique_ptr<Server> server;
    Client client;

    // Port 0 lets the system pick a free port, so tests can run side by side; the chosen port is
    // read back from address(). A failed creation throws, because a constructor's initializer list
    // has no place for a gtest assertion.
    static std::unique_ptr<Server> make(Family family) {
        ServerOptions o;
        o.family = family;
        o.tcp = "127.0.0.1:0";
        auto s = Server::create(o, defaultState(family));
        if (!s)
            throw std::runtime_error(s.error().text());
        (*s)->start();
        return std::move(*s);
    }
    explicit TcpSim(Family f = Family::Datecs)
        : family(f), server(make(f)), client(Client::tcp(f, std::stoi(server->address()))) {}

    // A refused fault fails the test here, with the reply printed. ASSERT_EQ only leaves this
    // function, so the calling test still runs on.
    void fault(json f) {
        auto reply = server->control({{"op", "fault"}, {"fault", f}});
        ASSERT_EQ(reply["ok"], true) << reply.dump();
    }
    int executed() { return server->stats()["executed"]; }
    std::vector<std::string> ops() {
        std::vector<std::string> out;
        for (auto &e : server->ledger())
            out.push_back(e["op"]);
        return out;
    }
    // The new connection is made before the old client is overwritten, so for a moment both exist.
    void reconnect() { client = Client::tcp(family, std::stoi(server->address())); }
    // The two families take different data for command 48: tab-separated for Datecs,
    // comma-separated for Daisy. The answer is not checked, so a refused opening would show up
    // only in the later expectations of a test.
    void openReceipt() {
        client.command(48, family == Family::Datecs ? "1\t0001\t1\t\t\t" : "1,0000");
    }
};

// The same request, SEQ 7, goes out three times. The first two meet the fault (count 2) and get
// NAK without being executed, so the counter ends at 1 and not at 3.
TEST(Faults, NakKTimesThenTheAnswer) {
    TcpSim s;
    s.fault({{"kind", "nak"}, {"cmd", 74}, {"count", 2}});
    for (int i = 0; i < 2; ++i) {
        s.client.sendRequest(7, 74, "");
        EXPECT_EQ(s.client.receive().kind, Kind::Nak);
    }
    s.client.sendRequest(7, 74, "");
    EXPECT_EQ(s.client.receive().kind, Kind::Frame);
    EXPECT_EQ(s.executed(), 1);
}

// With nth 2 the fault counts requests of command 49 only. If the opening (48) counted as well,
// the first sale would be the second request and would get the NAK. Without a count the fault is
// used up after one hit, so the resend of SEQ 21 is answered.
TEST(Faults, FaultsMatchTheirCommandAndOccurrence) {
    TcpSim s;
    s.fault({{"kind", "nak"}, {"cmd", 49}, {"nth", 2}});
    s.openReceipt();
    s.client.sendRequest(20, 49, kSale);
    EXPECT_EQ(s.client.receive().kind, Kind::Frame);
    s.client.sendRequest(21, 49, kSale);
    EXPECT_EQ(s.client.receive().kind, Kind::Nak);
    s.client.sendRequest(21, 49, kSale);
    EXPECT_EQ(s.client.receive().kind, Kind::Frame);
}

// 250 ms of SYN at 0, 60, 120, 180 and 240 ms make five; asking for four leaves room for a late
// timer. The report is still executed, and exactly once.
TEST(Faults, SynForSomeTimeThenTheAnswer) {
    TcpSim s;
    s.fault({{"kind", "syn"}, {"cmd", 69}, {"ms", 250}});
    s.client.sendRequest(3, 69, "X\t");
    int syns = 0;
    auto r = s.client.receive();
    for (; r.kind == Kind::Syn; r = s.client.receive())
        ++syns;
    EXPECT_EQ(r.kind, Kind::Frame);
    EXPECT_GE(syns, 4); // one at once, then every 60 ms
    EXPECT_EQ(s.ops(), std::vector<std::string>{"report"});
}

TEST(Faults, SynForeverUntilTheClientSendsSomethingElse) {
    TcpSim s;
    s.fault({{"kind", "syn"}, {"cmd", 69}, {"forever", true}});
    s.client.sendRequest(3, 69, "Z\t");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(s.client.receive().kind, Kind::Syn);
    s.client.sendRequest(4, 74, "");
    // SYNs sent before the server read the new request may still be on their way, so they are
    // skipped until the real answer comes.
    auto r = s.client.receive();
    while (r.kind == Kind::Syn)
        r = s.client.receive();
    ASSERT_EQ(r.kind, Kind::Frame);
    EXPECT_EQ(r.answer->cmd, 74);
    EXPECT_TRUE(s.ops().empty()); // the hung Z report was never made
}

// Without "execute" the request is swallowed before it runs: the ledger holds only the opening and
// nothing is cached. That is why the same SEQ 30, sent again, executes the sale instead of
// replaying an answer.
TEST(Faults, SilenceWithoutExecutingThenTheResendExecutes) {
    TcpSim s;
    s.openReceipt();
    s.fault({{"kind", "silence"}, {"cmd", 49}});
    s.client.sendRequest(30, 49, kSale);
    EXPECT_EQ(s.client.receive(300ms).kind, Kind::Nothing);
    EXPECT_EQ(s.ops(), std::vector<std::string>{"receipt_open"});
    s.client.sendRequest(30, 49, kSale);
    EXPECT_EQ(s.client.receive().kind, Kind::Frame);
    EXPECT_EQ(s.ops(), (std::vector<std::string>{"receipt_open", "sale"}));
}

// Here the sale runs and its answer is kept although the client never sees it. The resend with SEQ
// 30 gets that answer, "0\t1\t", and the ledger still shows one sale; replayed counts the repeat.
TEST(Faults, LostAnswerIsRepeatedFromTheCacheOnResend) {
    TcpSim s;
    s.openReceipt();
    s.fault({{"kind", "silence"}, {"cmd", 49}, {"execute", true}});
    s.client.sendRequest(30, 49, kSale);
    EXPECT_EQ(s.client.receive(300ms).kind, Kind::Nothing);
    auto resent = s.client.exchange(30, 49, kSale);
    EXPECT_EQ(resent.data, "0\t1\t");
    EXPECT_EQ(s.ops(), (std::vector<std::string>{"receipt_open", "sale"}));
    EXPECT_EQ(s.server->stats()["replayed"], 1);
}

TEST(Faults, DelayedAnswer) {
    TcpSim s;
    s.fault({{"kind", "delay"}, {"cmd", 74}, {"ms", 300}});
    s.client.sendRequest(5, 74, "");
    // The first look ends at 150 ms, half way through the 300 ms delay, and must find nothing. The
    // second uses the default wait and has to last the remaining 150 ms.
    EXPECT_EQ(s.client.receive(150ms).kind, Kind::Nothing);
    EXPECT_EQ(s.client.receive().kind, Kind::Frame);
}

TEST(Faults, AnswerWithThePreviousSeqFirst) {
    TcpSim s;
    s.fault({{"kind", "stale_seq"}, {"cmd", 74}});
    s.client.sendRequest(9, 74, "");
    // The first frame carries SEQ 8, one less than the 9 that was sent, and the proper answer
    // follows at once. A client that took the first frame without comparing SEQ would be one
    // answer behind.
    auto stale = s.client.receive();
    ASSERT_EQ(stale.kind, Kind::Frame);
    EXPECT_EQ(stale.answer->seq, 8);
    auto real = s.client.receive();
    ASSERT_EQ(real.kind, Kind::Frame);
    EXPECT_EQ(real.answer->seq, 9);
}

TEST(Faults, TruncatedAnswerOptionallyCompletedLater) {
    TcpSim s;
    s.fault({{"kind", "truncate"}, {"cmd", 74}, {"bytes", 7}});
    s.client.sendRequest(5, 74, "");
    // Seven bytes arrive and no more, so what was read is not a frame and is reported as Other
    // with its raw length.
    auto part = s.client.receive(300ms);
    EXPECT_EQ(part.kind, Kind::Other);
    EXPECT_EQ(part.bytes.size(), 7u);

    // Now the rest follows 150 ms after the first 7 bytes, and a single receive() has to join both
    // parts into one frame. The new SEQ keeps this from being a repeat of the request above.
    s.fault({{"kind", "truncate"}, {"cmd", 74}, {"bytes", 7}, {"completeAfterMs", 150}});
    s.client.sendRequest(6, 74, "");
    auto whole = s.client.receive();
    ASSERT_EQ(whole.kind, Kind::Frame);
    EXPECT_EQ(whole.answer->seq, 6);
}

// Runs each name in kCorruptions against both families. Afterwards the same SEQ is sent again and
// must bring a readable answer, while the executed count shows that the two requests together ran
// the command once.
TEST(Faults, CorruptAnswersFailToDecodeAndTheResendIsClean) {
    for (Family family : {Family::Datecs, Family::Daisy}) {
        for (const char *how : kCorruptions) {
            TcpSim s(family);
            s.fault({{"kind", "corrupt"}, {"cmd", 90}, {"how", how}});
            Bytes data = family == Family::Datecs ? "\t" : "1";
            s.client.sendRequest(11, 90, data);
            auto bad = s.client.receive(300ms);
            std::string label = std::string(familyName(family)) + " " + how;
            // With "garbage" the frame itself is intact and stray bytes come after it, so the
            // first receive succeeds and the second finds bytes that are no frame.
            if (std::string(how) == "garbage") {
                ASSERT_EQ(bad.kind, Kind::Frame) << label;
                EXPECT_EQ(s.client.receive(300ms).kind, Kind::Other) << label;
            } else {
                // A corruption may spoil the framing, so that no frame is found, or leave a frame
                // that fails to decode. Either is accepted; only a frame that decodes is wrong.
                EXPECT_FALSE(bad.kind == Kind::Frame && bad.answer.ok()) << label;
            }
            auto clean = s.client.exchange(11, 90, data);
            EXPECT_EQ(content(family, clean).size(), family == Family::Datecs ? 7u : 5u) << label;
            EXPECT_EQ(s.executed(), 1) << label;
        }
    }
}

// The four cases cross how the connection ends (fin or rst) with when (before or after execution).
// Whatever the case, one sale must remain once the client has reconnected and repeated its
// request.
TEST(Faults, DropTheConnectionBeforeOrAfterExecuting) {
    struct Case {
        const char *mode;
        const char *when;
        size_t sales;
    };
    for (auto c : {Case{"fin", "before", 0}, Case{"rst", "before", 0}, Case{"fin", "after", 1},
                   Case{"rst", "after", 1}}) {
        TcpSim s;
        s.openReceipt();
        s.fault({{"kind", "drop"}, {"cmd", 49}, {"mode", c.mode}, {"when", c.when}});
        s.client.sendRequest(50, 49, kSale);
        EXPECT_EQ(s.client.receive().kind, Kind::Closed) << c.mode << " " << c.when;
        EXPECT_EQ(s.server->snapshot().receipt.sales.size(), c.sales) << c.mode << " " << c.when;
        s.reconnect();
        // Dropped before execution, the request runs now and sales go from 0 to 1. Dropped after
        // it, the repeated SEQ 50 is not run again and sales stay at 1, so the memory of the last
        // SEQ has to outlive the connection.
        s.client.exchange(50, 49, kSale); // the same SEQ after reconnecting
        EXPECT_EQ(s.server->snapshot().receipt.sales.size(), 1u) << c.mode << " " << c.when;
        EXPECT_EQ(s.server->stats()["connects"], 2);
    }
}

// Datecs carries a refusal as a code in the data. Daisy answers "F" and puts the error number into
// status byte 3, below its high bit: 0x80 | 82 is 0xD2.
TEST(Faults, RefuseWithACodeAnErrorNumberOrStatusBits) {
    TcpSim datecs;
    datecs.fault({{"kind", "refuse"}, {"cmd", 69}, {"code", "-104000"}});
    EXPECT_EQ(datecs.client.command(69, "Z\t").data, "-104000");
    EXPECT_TRUE(datecs.ops().empty());

    TcpSim daisy(Family::Daisy);
    daisy.fault({{"kind", "refuse"}, {"cmd", 69}, {"error", 82}});
    // Both Daisy faults are queued together, and each waits for its own command. The pairs are
    // byte and bit: {0, 0} turns 0x80 into 0x81, and {4, 5} turns 0x80 into 0xA0.
    daisy.fault({{"kind", "refuse"}, {"cmd", 74}, {"bits", {{0, 0}, {4, 5}}}});
    auto z = daisy.client.command(69, "1");
    EXPECT_EQ(z.data, "F");
    EXPECT_EQ(static_cast<unsigned char>(z.status[3]), 0x80 | 82);
    auto status = daisy.client.command(74);
    EXPECT_EQ(static_cast<unsigned char>(status.status[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(status.status[4]), 0xA0);
}

// The first sale passes, the second meets the paper fault and is refused, and the third passes
// again once the time is over. The refused one leaves no trace in the receipt, hence two sales
// from three commands.
TEST(Faults, PaperOutFromCommandNForSomeTime) {
    TcpSim s;
    s.openReceipt();
    s.fault({{"kind", "paper_out"}, {"cmd", 49}, {"nth", 2}, {"seconds", 0.4}});
    EXPECT_EQ(s.client.command(49, kSale).data, "0\t1\t");
    auto refused = s.client.command(49, kSale);
    EXPECT_EQ(refused.data, "-112006");
    EXPECT_EQ(static_cast<unsigned char>(refused.status[2]) & 1, 1);
    EXPECT_EQ(static_cast<unsigned char>(s.client.command(74).status[2]) & 1,
              1); // reads still answer
    // 450 ms outlasts the 0.4 s of the fault with 50 ms to spare.
    usleep(450 * 1000);
    auto later = s.client.command(49, kSale);
    EXPECT_EQ(later.data, "0\t1\t");
    EXPECT_EQ(static_cast<unsigned char>(later.status[2]) & 1, 0);
    EXPECT_EQ(s.server->snapshot().receipt.sales.size(), 2u);
}

// Each row gives a condition, whether it should refuse, the status byte and bit that report it,
// and the sale's answer. The bit must be set whether or not the sale was refused.
TEST(Faults, PrinterConditionsThatAcceptOrRefuse) {
    struct Case {
        const char *kind;
        bool refuse;
        int byte, bit;
        const char *answer;
    };
    const Case cases[] = {
        {"paper_out", false, 2, 0, "0\t1\t"},
        {"paper_low", true, 2, 1, "0\t1\t"}, // paper low never refuses
        {"cover_open", true, 0, 6, "-112007"},
        {"cover_open", false, 0, 6, "0\t1\t"},
    };
    for (auto &c : cases) {
        TcpSim s;
        s.openReceipt();
        // The receipt is already open when the fault is queued. The fault names no command, so
        // queued earlier it could have met the opening instead of the sale.
        s.fault({{"kind", c.kind}, {"refuse", c.refuse}});
        auto a = s.client.command(49, kSale);
        EXPECT_EQ(a.data, c.answer) << c.kind << " " << c.refuse;
        EXPECT_TRUE(static_cast<unsigned char>(a.status[static_cast<size_t>(c.byte)]) &
                    (1 << c.bit))
            << c.kind;
        // Clearing the faults must also end the condition: the next status read has the bit off
        // again.
        s.server->clearFaults();
        EXPECT_FALSE(
            static_cast<unsigned char>(s.client.command(74).status[static_cast<size_t>(c.byte)]) &
            (1 << c.bit));
    }
}

// A due Z report blocks command 48 until command 69 has made the report; after that the same
// opening data is accepted. On Datecs the state also shows as value 4 in status byte 1.
TEST(Faults, ZDueRefusesTheNextFiscalReceipt) {
    TcpSim datecs;
    datecs.fault({{"kind", "z_due"}, {"cmd", 48}});
    auto a = datecs.client.command(48, "1\t0001\t1\t\t\t");
    EXPECT_EQ(a.data, "-111024");
    EXPECT_EQ(static_cast<unsigned char>(a.status[1]) & 4, 4);
    datecs.client.command(69, "Z\t");
    EXPECT_EQ(datecs.client.command(48, "1\t0001\t1\t\t\t").data, "0\t1\t");

    TcpSim daisy(Family::Daisy);
    daisy.fault({{"kind", "z_due"}});
    auto probe = daisy.client.command(48, "1,302917");
    // The mask drops the high bit of the byte, leaving the error number: 0xD2 & 0x7F is 82.
    EXPECT_EQ(static_cast<unsigned char>(probe.status[3]) & 0x7F, 82);
}

// The same article is sent three times. Two attempts are refused with 93 in the low seven bits of
// status byte 3, the third answers "P", and the ledger holds that one alone.
TEST(Faults, RefuseTheNextKArticleProgrammingsWith93) {
    TcpSim s(Family::Daisy);
    s.fault({{"kind", "plu_93"}, {"count", 2}});
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            static_cast<unsigned char>(s.client.command(107, "P 5,1,Paine\r,10,1").status[3]) &
                0x7F,
            93);
    EXPECT_EQ(s.client.command(107, "P 5,1,Paine\r,10,1").data, "P");
    EXPECT_EQ(s.ops(), std::vector<std::string>{"article"});
}

TEST(Faults, ScriptWithEveryKindLoads) {
    TcpSim s;
    // Most entries give little more than their kind, so this also shows that the other keys may be
    // left out. No command is sent: loading only queues the 14 faults.
    json script = json::array({
        {{"kind", "nak"}},
        {{"kind", "syn"}, {"ms", 100}},
        {{"kind", "silence"}},
        {{"kind", "delay"}, {"ms", 5}},
        {{"kind", "stale_seq"}},
        {{"kind", "truncate"}},
        {{"kind", "corrupt"}, {"how", "no_04"}},
        {{"kind", "drop"}, {"mode", "rst"}, {"when", "after"}},
        {{"kind", "refuse"}, {"code", "-1"}},
        {{"kind", "paper_out"}},
        {{"kind", "paper_low"}},
        {{"kind", "cover_open"}},
        {{"kind", "z_due"}},
        {{"kind", "plu_93"}},
    });
    ASSERT_TRUE(s.server->loadScript(script).ok());
    EXPECT_EQ(s.server->faults()["queued"].size(), 14u);
    // A script is checked when it is loaded: an unknown corruption name is rejected here, and a
    // misspelt key below. Otherwise a typing error would quietly give a fault that matches
    // something else.
    EXPECT_FALSE(
        s.server->loadScript(json::array({{{"kind", "corrupt"}, {"how", "sideways"}}})).ok());
    EXPECT_FALSE(
        s.server->loadScript(json::array({{{"kind", "nak"}, {"cmd", 49}, {"nht", 2}}})).ok());
}

} // namespace
