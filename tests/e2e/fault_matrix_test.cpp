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
#include <sstream>

#include "morvane/device/commands.h"
#include "morvane/testing/http_client.h"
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
    return one(
        {{"kind", "drop"}, {"cmd", c.sale}, {"nth", 3}, {"mode", "rst"}, {"when", "before"}});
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
     .faults = dropBeforeTheThirdSale,
     .failed = {},
     .tcpOnly = true,
     .connTimeout = 6,
     .slow = true},
    {.name = "ConnectionDroppedAfterTheClose",
     .faults = [](const Commands &c, const WireCase &) { return dropAfter(c.close, 2); },
     .failed = {},
     .tcpOnly = true,
     .connTimeout = 6,
     .slow = true},
    // The close ran and its answer went with the connection, within the reconnect gate and
    // with a time-out too short to wait for it: the close goes out again once the gate opens
    // and the receipt is reported printed, as the device printed it.
    {.name = "ConnectionDroppedAfterTheCloseWithAShortTimeOut",
     .faults = [](const Commands &c, const WireCase &) { return dropAfter(c.close, 2); },
     .failed = {},
     .tcpOnly = true,
     .connTimeout = 2,
     .slow = true},
    // The same for the close of the first non-fiscal receipt: it printed, so it is reported
    // printed.
    {.name = "ConnectionDroppedAfterTheNonFiscalCloseWithAShortTimeOut",
     .faults = [](const Commands &c, const WireCase &) { return dropAfter(c.nonFiscalClose, 1); },
     .failed = {},
     .tcpOnly = true,
     .connTimeout = 2,
     .slow = true},
    // Within 15 s of a connect the driver does not dial again; with a short time-out it cannot
    // wait that long, so receipts fail until it may: each one cancelled and reported.
    {.name = "ConnectionDroppedBeforeASaleWithAShortTimeOut",
     .faults = dropBeforeTheThirdSale,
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

// The link dropped right after the device answered a command whose outcome the command table
// marks final, on every road that sends it and on every wire: the exchange sends the same frame
// again once the link is back, the device answers it from its cache, and the road reports the
// work done, done once. On TCP the frame waits for the reconnect gate; on a pseudo-terminal the
// line goes away as an unplugged adapter's does and the port is opened again at once.
enum class Road { File, Http, CommandLine };

struct FinalDrop {
    const char *name;
    // The table's final commands this case sends (the command table test below asks that every
    // final command of each family has a case).
    std::vector<device::CommandId> covers;
    Road road;
    // "datecs" or "daisy"; empty for both.
    std::string family;
    // The command number after whose answer the link drops, by family.
    int datecsCommand, daisyCommand;
    // The receipt file's lines; "METHOD path" and a body for HTTP; the options of the command
    // line, separated by blanks.
    std::string input;
    std::string body = "";
    // The ledger entry of what was done, once: its "op" and, for a report, its "kind".
    std::string op = "";
    std::string kind = "";
    // A sale refused first, so that the receipt is cancelled: the file is reported failed and
    // the cancel is done once.
    bool refusedSale = false;
};

const char *kSaleFile = "S,1,______,_,__;DROPART;1.00;1;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n";
const char *kJsonSale = R"({"products": [{"name": "DROPART", "quantity": 1, "price": 1,
    "vat": "1", "unit": "BUC", "department": 1}], "payments": [{"paymentType": "Cash",
    "amount": 1}]})";

using enum device::CommandId;

const FinalDrop kFinalDrops[] = {
    {"FileFiscalClose",
     {CloseFiscalReceipt},
     Road::File,
     "",
     56,
     56,
     kSaleFile,
     "",
     "receipt_close"},
    {"FileNonFiscalClose",
     {CloseNonFiscalReceipt},
     Road::File,
     "",
     39,
     39,
     "P,1,______,_,__;DROPTEXT;\r\n",
     "",
     "nonfiscal_close"},
    {.name = "FileCancel",
     .covers = {DatecsCancelReceipt, DaisyCancelReceipt},
     .road = Road::File,
     .datecsCommand = 60,
     .daisyCommand = 130,
     .input = kSaleFile,
     .op = "receipt_cancel",
     .refusedSale = true},
    {"FileCashIn",
     {CashInOut},
     Road::File,
     "",
     70,
     70,
     "I,1,______,_,__;0;12.50;;;;\r\n",
     "",
     "cash_in"},
    {"FileXReport",
     {DailyReport},
     Road::File,
     "",
     69,
     69,
     "X,1,______,_,__;;\r\n",
     "",
     "report",
     "X"},
    {"FileZReport",
     {DailyReport},
     Road::File,
     "",
     69,
     69,
     "Z,1,______,_,__;;\r\n",
     "",
     "report",
     "Z"},
    {"FileZRangeReport",
     {ZRangeReport},
     Road::File,
     "",
     95,
     95,
     "R,1,______,_,__;0;0;1;1;\r\n",
     "",
     "report",
     "fm_z"},
    {"FileDetailedZRangeReport",
     {ZRangeReport, DaisyDetailedZRangeReport},
     Road::File,
     "",
     95,
     73,
     "R,1,______,_,__;1;0;1;1;\r\n",
     "",
     "report"},
    {"FileDateRangeReport",
     {DateRangeReport, DaisyShortDateRangeReport},
     Road::File,
     "",
     94,
     79,
     "R,1,______,_,__;5;0;01-01-25;02-01-25;\r\n",
     "",
     "report",
     "fm_date"},
    {"FileDepartmentsReport",
     {DailyReport, DaisyDepartmentReport},
     Road::File,
     "",
     69,
     165,
     "R,1,______,_,__;3;0;;;\r\n",
     "",
     "report"},
    {"JsonReceiptClose",
     {CloseFiscalReceipt},
     Road::Http,
     "",
     56,
     56,
     "POST /receipts",
     kJsonSale,
     "receipt_close"},
    {"BulkReceiptClose",
     {CloseFiscalReceipt},
     Road::Http,
     "",
     56,
     56,
     "POST /receipts/bulk",
     std::string("[") + kJsonSale + "]",
     "receipt_close"},
    {"CashDepositRoute",
     {CashInOut},
     Road::Http,
     "",
     70,
     70,
     "POST /money/deposit?amount=12.50",
     "",
     "cash_in"},
    {"ZReportRoute", {DailyReport}, Road::Http, "", 69, 69, "POST /reports/z", "", "report", "Z"},
    {"OperatorsReportOption",
     {OperatorsReport},
     Road::CommandLine,
     "",
     105,
     105,
     "-o",
     "",
     "report",
     "operators"},
    {"PluReportOption", {PluZReport}, Road::CommandLine, "", 111, 111, "-p", "", "report", "plu"},
    {"DrawerRoute", {OpenDrawer}, Road::Http, "", 106, 106, "POST /drawer/open", "", "drawer"},
    {"XReportOption", {DailyReport}, Road::CommandLine, "", 69, 69, "-X", "", "report", "X"},
    {"CashInOption", {CashInOut}, Road::CommandLine, "", 70, 70, "-d=2.50", "", "cash_in"},
    {"ClockOption", {SetClock}, Road::CommandLine, "", 61, 61, "-c", "", "clock_set"},
    {"VatOption",
     {DatecsProgramVatRates, DaisyProgramVatRates},
     Road::CommandLine,
     "",
     83,
     96,
     "-tva=21,11,0",
     "",
     "vat_set"},
};

void PrintTo(const FinalDrop &c, std::ostream *os) { *os << c.name; }

std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

using FinalParam = std::tuple<WireCase, FinalDrop>;

class SlowFinalCommandDrop : public ::testing::TestWithParam<FinalParam> {};

TEST_P(SlowFinalCommandDrop, IsReportedDoneOnceAndDoneOnce) {
    const auto &[wire, c] = GetParam();
    bool datecs = wire.type == "datecs";
    int command = datecs ? c.datecsCommand : c.daisyCommand;
    Shop shop({wire.type, wire.wire, wire.connTimeout});
    int port = morvane::testing::freePort();
    if (c.road == Road::Http) {
        json cfg = shop.config();
        cfg["rulare"]["rezident"] = false;
        cfg["rulare"]["embedded"] = true;
        cfg["rulare"]["httpPort"] = port;
        shop.setConfig(cfg);
    }
    std::unique_ptr<Child> driver;
    if (c.road == Road::File) {
        driver = shop.startDriver();
    } else if (c.road == Road::Http) {
        driver = shop.spawnDriver();
        ASSERT_TRUE(driver->waitForErr("Serverul web pornit pe", 30s)) << driver->err();
        ASSERT_TRUE(morvane::testing::waitUntilListening(port));
    }
    if (c.road != Road::CommandLine) {
        ASSERT_TRUE(driver);
    }
    // Only what this case does counts (a Daisy start opens and cancels a receipt of its own).
    shop.sim().control({{"op", "ledger_reset"}});
    shop.sim().control({{"op", "log_reset"}});
    if (c.refusedSale) {
        ASSERT_TRUE(shop.fault({{"kind", "refuse"},
                                {"cmd", commandsOf(wire.type).sale},
                                {"code", "-111008"},
                                {"error", 7}})
                        .value("ok", false));
    }
    ASSERT_TRUE(shop.fault({{"kind", "drop"}, {"cmd", command}, {"mode", "fin"}, {"when", "after"}})
                    .value("ok", false));

    if (c.road == Road::File) {
        ReceiptFile file{.name = "f000.inp"};
        std::ofstream(shop.scanDir() / ".f000.inp.part") << c.input;
        std::filesystem::rename(shop.scanDir() / ".f000.inp.part", shop.scanDir() / file.name);
        ASSERT_TRUE(shop.waitForResponses({file}, 120s)) << driver->err();
        auto o = shop.outcomes({file}).at(file.name);
        auto answer = o.text;
        // Every line answered "Ok", or (a refused sale) that line marked and nothing else said.
        if (c.refusedSale) {
            EXPECT_THAT(answer, ::testing::HasSubstr(",Er")) << answer;
        } else {
            EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr(",Er"))) << answer;
        }
        EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr("Casa nu a raspuns"))) << answer;
        EXPECT_EQ(Shop::stopDriver(*driver), 0);
    } else if (c.road == Road::Http) {
        auto method = c.input.substr(0, c.input.find(' '));
        auto target = c.input.substr(c.input.find(' ') + 1);
        auto reply = morvane::testing::httpRequest(port, method, target,
                                                   {"Content-Type: application/json"}, c.body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto answer = json::parse(reply.body, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.value("success", false)) << reply.body;
        EXPECT_EQ(Shop::stopDriver(*driver), 0);
    } else {
        std::vector<std::string> args = {programs().morvane};
        for (auto &w : words(c.input))
            args.push_back(w);
        Child run(Child::Options{args, {}, shop.dir(), false});
        EXPECT_EQ(run.wait(120s), 0) << run.out() << run.err();
    }
    int done = 0;
    for (const auto &entry : shop.ledger())
        done +=
            entry.value("op", "") == c.op && (c.kind.empty() || entry.value("kind", "") == c.kind);
    EXPECT_EQ(done, 1) << shop.ledger().dump();
    // The link did drop after the command, and the same frame came again.
    int drops = 0, frames = 0, replayed = 0;
    json log = shop.sim().control({{"op", "log"}})["log"];
    for (const auto &e : log) {
        drops += e.value("reason", "") == "fault fin";
        frames += e.value("ev", "") == "rx" && e.value("cmd", -1) == command;
        replayed +=
            e.value("ev", "") == "tx" && e.value("cmd", -1) == command && e.value("cached", false);
    }
    EXPECT_EQ(drops, 1);
    EXPECT_GE(frames, 2);
    EXPECT_EQ(replayed, 1);
}

std::vector<FinalParam> finalDrops() {
    std::vector<FinalParam> out;
    for (const auto &wire : kWires)
        for (const auto &c : kFinalDrops)
            if (c.family.empty() || c.family == wire.type)
                out.emplace_back(wire, c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Wires, SlowFinalCommandDrop, ::testing::ValuesIn(finalDrops()),
                         [](const ::testing::TestParamInfo<FinalParam> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Every command the table marks final has a case above for each family that sends it.
TEST(FinalCommandDrops, CoverEveryFinalCommandOfTheTable) {
    for (const auto &info : device::CommandTable()) {
        if (info.outcome != device::CommandOutcome::Final)
            continue;
        for (const auto *family : {"datecs", "daisy"}) {
            bool sends = std::string(family) == "datecs"
                             ? info.families != device::Families::Daisy
                             : info.families != device::Families::Datecs;
            if (!sends)
                continue;
            bool covered = std::any_of(
                std::begin(kFinalDrops), std::end(kFinalDrops), [&](const FinalDrop &c) {
                    return (c.family.empty() || c.family == family) &&
                           std::find(c.covers.begin(), c.covers.end(), info.id) != c.covers.end();
                });
            EXPECT_TRUE(covered) << info.name << " (" << info.number << ") on " << family;
        }
    }
}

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
