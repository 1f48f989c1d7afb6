// The fault matrix: a resident driver prints a stream of fiscal and non-fiscal receipt files on
// the device simulator while the simulator misbehaves on the wire or on paper, on each of the
// shop's wires (Datecs over TCP and over a pseudo-terminal, Daisy over a pseudo-terminal). Every
// receipt file ends printed exactly once or cancelled and reported as failed in its response
// file, as the simulator's ledger and the response files show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "shop.h"

namespace morvane::e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The command numbers a fault aims at, by device family.
struct Commands {
    int sale;
    int close;
    int cancel;
    int nonFiscalClose;
};

Commands commandsOf(const std::string &type) {
    return type == "datecs" ? Commands{49, 56, 60, 39} : Commands{58, 56, 130, 39};
}

// A shop's wire with the connection time-out it runs with. A serial device is given 5 s for
// its first byte before the port is reopened and the frame sent again, so a time-out of
// 6 s leaves room for that resend.
struct WireCase {
    const char *name;
    std::string type;
    Wire wire;
    int connTimeout;
    bool tcp;
};

const WireCase kWires[] = {
    {"DatecsTcp", "datecs", Wire::Usual, 2, true},
    {"DatecsPty", "datecs", Wire::Pty, 6, false},
    {"DaisyPty", "daisy", Wire::Usual, 6, false},
};

// The stream is r000 (fiscal: sales 1 and 2, close 1), r001 (text 1 and 2), r002 (fiscal: sales
// 3 and 4, close 2), r003, r004 (sales 5 and 6, close 3), r005: a fault on the third sale or on
// the second close hits r002.
struct FaultCase {
    const char *name;
    std::function<json(const Commands &, const WireCase &)> faults;
    std::vector<std::string> failed; // the files reported as failed
    // Where a Daisy device ends otherwise (it never waits for a closed cover).
    std::optional<std::vector<std::string>> failedOnDaisy = std::nullopt;
    bool tcpOnly = false;
    // A connection time-out of its own (0: the wire's).
    int connTimeout = 0;
    // Which files fail depends on timing: only the exactly-once property is checked.
    bool anyMayFail = false;
    // Waits out the reconnect gate or a long paper wait: labelled slow.
    bool slow = false;
};

// The answer to the second close damaged in one way; the ways that leave stray bytes on the
// wire run on every wire, the others over TCP only.
FaultCase corruptClose(const char *name, std::string how, bool tcpOnly) {
    return {.name = name,
            .faults =
                [how](const Commands &c, const WireCase &) {
                    return json::array(
                        {{{"kind", "corrupt"}, {"cmd", c.close}, {"nth", 2}, {"how", how}}});
                },
            .failed = {},
            .tcpOnly = tcpOnly};
}

json one(json f) { return json::array({std::move(f)}); }

// The connection reset just before the third sale reaches the device.
json dropBeforeTheThirdSale(const Commands &c, const WireCase &) {
    return one({{"kind", "drop"}, {"cmd", c.sale}, {"nth", 3}, {"mode", "rst"}, {"when", "before"}});
}

// The connection closed right after the device ran the nth command `cmd`: its answer went with
// the connection.
json dropAfter(int cmd, int nth) {
    return one({{"kind", "drop"}, {"cmd", cmd}, {"nth", nth}, {"mode", "fin"}, {"when", "after"}});
}

const FaultCase kFaultList[] = {
    {"NakBursts",
     [](const Commands &c, const WireCase &) {
         return json::array({{{"kind", "nak"}, {"cmd", c.sale}, {"nth", 3}, {"count", 4}},
                             {{"kind", "nak"}, {"cmd", c.close}, {"nth", 2}, {"count", 3}},
                             {{"kind", "nak"}, {"cmd", 42}, {"nth", 2}, {"count", 2}}});
     },
     {}},
    {"SynLongerThanTheTimeOutOnASale",
     [](const Commands &c, const WireCase &w) {
         return one(
             {{"kind", "syn"}, {"cmd", c.sale}, {"nth", 3}, {"ms", w.connTimeout * 1000 + 1500}});
     },
     {}},
    {"SynLongerThanTheTimeOutOnTheClose",
     [](const Commands &c, const WireCase &w) {
         return one(
             {{"kind", "syn"}, {"cmd", c.close}, {"nth", 2}, {"ms", w.connTimeout * 1000 + 1500}});
     },
     {}},
    {"SilenceOnASale",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "silence"}, {"cmd", c.sale}, {"nth", 3}});
     },
     {}},
    {"SilenceAfterExecutingTheClose",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "silence"}, {"cmd", c.close}, {"nth", 2}, {"execute", true}});
     },
     {}},
    {"StaleSequenceAnswers",
     [](const Commands &c, const WireCase &) {
         return json::array({{{"kind", "stale_seq"}, {"cmd", c.sale}, {"nth", 3}},
                             {{"kind", "stale_seq"}, {"cmd", c.close}, {"nth", 2}},
                             {{"kind", "stale_seq"}, {"cmd", 42}, {"nth", 1}}});
     },
     {}},
    {"CorruptAnswerToASale",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "corrupt"}, {"cmd", c.sale}, {"nth", 3}, {"how", "bcc"}});
     },
     {}},
    {"CorruptAnswerToTheClose",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "corrupt"}, {"cmd", c.close}, {"nth", 2}, {"how", "bcc"}});
     },
     {}},
    {"ShortLengthAnswer",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "corrupt"}, {"cmd", c.close}, {"nth", 2}, {"how", "short_len"}});
     },
     {}},
    {"TruncatedAnswerCompletedLater",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "truncate"}, {"cmd", c.sale}, {"nth", 3}, {"completeAfterMs", 300}});
     },
     {}},
    {"TruncatedAnswerToTheClose",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "truncate"}, {"cmd", c.close}, {"nth", 2}});
     },
     {}},
    {"PaperOutMidReceiptRefusing",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "paper_out"}, {"cmd", c.sale}, {"nth", 4}, {"seconds", 2}});
     },
     {}},
    {"PaperOutMidReceiptAccepting",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "paper_out"},
                     {"cmd", c.sale},
                     {"nth", 4},
                     {"seconds", 2},
                     {"refuse", false}});
     },
     {}},
    {"CoverOpenMidReceiptRefusing",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "cover_open"}, {"cmd", c.sale}, {"nth", 4}, {"seconds", 2}});
     },
     {},
     std::vector<std::string>{"r002.inp"}},
    {"CoverOpenMidReceiptAccepting",
     [](const Commands &c, const WireCase &) {
         return one({{"kind", "cover_open"},
                     {"cmd", c.sale},
                     {"nth", 4},
                     {"seconds", 2},
                     {"refuse", false}});
     },
     {}},
    {.name = "ConnectionDroppedBeforeASale",
     .faults =
         dropBeforeTheThirdSale,
     .failed = {},
     .tcpOnly = true,
     .connTimeout = 6,
     .slow = true},
    {.name = "ConnectionDroppedAfterTheClose",
     .faults =
         [](const Commands &c, const WireCase &) { return dropAfter(c.close, 2); },
     .failed = {},
     .tcpOnly = true,
     .connTimeout = 6,
     .slow = true},
    // The close ran and its answer went with the connection, within the reconnect gate and
    // with a time-out too short to wait for it: the close goes out again once the gate opens
    // and the receipt is reported printed, as the device printed it.
    {.name = "ConnectionDroppedAfterTheCloseWithAShortTimeOut",
     .faults =
         [](const Commands &c, const WireCase &) { return dropAfter(c.close, 2); },
     .failed = {},
     .tcpOnly = true,
     .connTimeout = 2,
     .slow = true},
    // The same for the close of the first non-fiscal receipt: it printed, so it is reported
    // printed.
    {.name = "ConnectionDroppedAfterTheNonFiscalCloseWithAShortTimeOut",
     .faults =
         [](const Commands &c, const WireCase &) { return dropAfter(c.nonFiscalClose, 1); },
     .failed = {},
     .tcpOnly = true,
     .connTimeout = 2,
     .slow = true},
    // Within 15 s of a connect the driver does not dial again; with a short time-out it cannot
    // wait that long, so receipts fail until it may: each one cancelled and reported.
    {.name = "ConnectionDroppedBeforeASaleWithAShortTimeOut",
     .faults =
         dropBeforeTheThirdSale,
     .failed = {},
     .tcpOnly = true,
     .connTimeout = 2,
     .anyMayFail = true,
     .slow = true},
    // The sale is refused for longer than its exchange may wait: the receipt is cancelled.
    {.name = "PaperOutLongerThanTheExchangeLimit",
     .faults =
         [](const Commands &c, const WireCase &) {
             return one({{"kind", "paper_out"}, {"cmd", c.sale}, {"nth", 4}, {"seconds", 9}});
         },
     .failed = {"r002.inp"},
     .connTimeout = 2,
     .slow = true},
};

std::vector<FaultCase> allFaults() {
    std::vector<FaultCase> out(std::begin(kFaultList), std::end(kFaultList));
    out.push_back(corruptClose("CloseAnswerWithABadFirstByte", "first_byte", false));
    out.push_back(corruptClose("CloseAnswerWithTrailingGarbage", "garbage", false));
    out.push_back(corruptClose("CloseAnswerWithABadLastByte", "last_byte", true));
    out.push_back(corruptClose("CloseAnswerWithoutItsSeparator", "no_04", true));
    out.push_back(corruptClose("CloseAnswerWithANonNibble", "non_nibble", true));
    out.push_back(corruptClose("CloseAnswerForCommandZero", "cmd_zero", true));
    out.push_back(corruptClose("CloseAnswerWithAForbiddenDataByte", "data_byte", true));
    return out;
}

void PrintTo(const WireCase &w, std::ostream *os) { *os << w.name; }
void PrintTo(const FaultCase &f, std::ostream *os) { *os << f.name; }

using Param = std::tuple<WireCase, FaultCase>;

class FaultMatrix : public ::testing::TestWithParam<Param> {};

TEST_P(FaultMatrix, EveryReceiptPrintsExactlyOnceOrIsCancelledAndReported) {
    const auto &[wire, fault] = GetParam();
    Shop shop({wire.type, wire.wire, fault.connTimeout ? fault.connTimeout : wire.connTimeout});
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    for (const auto &f : fault.faults(commandsOf(wire.type), wire))
        ASSERT_TRUE(shop.fault(f).value("ok", false)) << f.dump();

    auto files = receiptStream("r", 6);
    shop.drop(files);
    ASSERT_TRUE(shop.waitForResponses(files, 120s)) << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);

    auto outcomes = shop.outcomes(files);
    EXPECT_THAT(exactlyOnceViolations(files, outcomes, shop.ledger()), IsEmpty());
    if (!fault.anyMayFail) {
        EXPECT_THAT(failedFiles(outcomes),
                    ElementsAreArray(wire.type == "daisy" && fault.failedOnDaisy
                                         ? *fault.failedOnDaisy
                                         : fault.failed));
    }
    EXPECT_EQ(shop.deviceState()["receipt"].value("kind", "none"), "none");
}

// A one-shot line of a receipt file (a cash move, an X or a Z report) ran on the device and its
// answer went with the connection, within the reconnect gate and with a time-out too short to
// wait for it: the command goes out again once the gate opens, the device answers it from its
// cache, and the line is reported done, done once.
struct OneShotLineCase {
    const char *name;
    std::string line;
    int command;
    // The ledger entry of what the line did.
    std::string op;
    std::string reportKind = "";
};

const OneShotLineCase kOneShotLines[] = {
    {"CashIn", "I,1,______,_,__;0;12.50;;;;", 70, "cash_in"},
    {"XReport", "X,1,______,_,__;;", 69, "report", "X"},
    {"ZReport", "Z,1,______,_,__;;", 69, "report", "Z"},
};

void PrintTo(const OneShotLineCase &c, std::ostream *os) { *os << c.name; }

class OneShotLine : public ::testing::TestWithParam<OneShotLineCase> {};

TEST_P(OneShotLine, WhoseAnswerWentWithTheConnectionIsReportedDoneOnce) {
    const auto &c = GetParam();
    Shop shop({"datecs", Wire::Usual, 2});
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    ASSERT_TRUE(
        shop.fault({{"kind", "drop"}, {"cmd", c.command}, {"mode", "fin"}, {"when", "after"}})
            .value("ok", false));
    ReceiptFile file{.name = "m000.inp"};
    std::filesystem::create_directories(shop.scanDir());
    std::ofstream(shop.scanDir() / ".m000.inp.part") << c.line << "\r\n";
    std::filesystem::rename(shop.scanDir() / ".m000.inp.part", shop.scanDir() / file.name);
    ASSERT_TRUE(shop.waitForResponses({file}, 120s)) << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);
    auto outcome = shop.outcomes({file}).at(file.name);
    EXPECT_TRUE(outcome.printed) << outcome.text;
    int done = 0;
    for (const auto &entry : shop.ledger())
        done += entry.value("op", "") == c.op &&
                (c.reportKind.empty() || entry.value("kind", "") == c.reportKind);
    EXPECT_EQ(done, 1);
}

INSTANTIATE_TEST_SUITE_P(SlowLines, OneShotLine, ::testing::ValuesIn(kOneShotLines),
                         [](const ::testing::TestParamInfo<OneShotLineCase> &info) {
                             return std::string(info.param.name);
                         });

std::string paramName(const ::testing::TestParamInfo<Param> &info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

std::vector<Param> matrix(bool slow) {
    std::vector<Param> out;
    for (const auto &wire : kWires)
        for (const auto &fault : allFaults())
            if ((wire.tcp || !fault.tcpOnly) && fault.slow == slow)
                out.emplace_back(wire, fault);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Wires, FaultMatrix, ::testing::ValuesIn(matrix(false)), paramName);
INSTANTIATE_TEST_SUITE_P(SlowWires, FaultMatrix, ::testing::ValuesIn(matrix(true)), paramName);

} // namespace
} // namespace morvane::e2e
