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

#include "fake_cloud.h"
#include "morvane/cloud/keys.h"
#include "morvane/core/encoding.h"
#include "morvane/device/commands.h"
#include "morvane/testing/http_client.h"
#include "morvane/util/crypto.h"
#include "shop.h"

namespace morvane::e2e {
namespace {

using morvane::testing::CommandResultRequest;
using morvane::testing::FakeCloud;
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
//
// The roads: a receipt file in the scan directory, the main HTTP API, the command line, the
// application API of an application-server run, and the cloud service's remote commands, run in
// process by an embedded driver or as command files by a resident one (the cloud keeps only a
// Datecs device).
enum class Road { File, Http, CommandLine, AppApi, CloudEmbedded, CloudResident };

const char *roadName(Road road) {
    switch (road) {
    case Road::File:
        return "receipt file";
    case Road::Http:
        return "main HTTP API";
    case Road::CommandLine:
        return "command line";
    case Road::AppApi:
        return "application API";
    case Road::CloudEmbedded:
        return "embedded cloud command";
    case Road::CloudResident:
        return "resident cloud command";
    }
    return "?";
}

bool cloudRoad(Road road) { return road == Road::CloudEmbedded || road == Road::CloudResident; }

struct FinalDrop {
    const char *name;
    // The table's final commands this case sends (the command table test below asks that every
    // final command each road sends has a case on that road).
    std::vector<device::CommandId> covers;
    Road road;
    // "datecs" or "daisy"; empty for both.
    std::string family;
    // The command number after whose answer the link drops, by family.
    int datecsCommand, daisyCommand;
    // The receipt file's lines; "METHOD path" for the HTTP APIs; the options of the command
    // line, separated by blanks; the remote command's type.
    std::string input;
    // The body of an HTTP request.
    std::string body = "";
    // The ledger entry of what was done, once: its "op" and, for a report, its "kind".
    std::string op = "";
    std::string kind = "";
    // A sale refused first, so that the receipt is cancelled: the receipt is reported failed
    // and the cancel is done once.
    bool refusedSale = false;
    // The frame of the command after which the link drops, counted from the case's request (a
    // cloud cash move first reads the totals with the same command, to settle a kill).
    int nth = 1;
    // The remote command's content; none when null.
    json content = nullptr;
};

const char *kSaleFile = "S,1,______,_,__;DROPART;1.00;1;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n";
const char *kJsonSale = R"({"products": [{"name": "DROPART", "quantity": 1, "price": 1,
    "vat": "1", "unit": "BUC", "department": 1}], "payments": [{"paymentType": "Cash",
    "amount": 1}]})";
const char *kVatRates = R"({"rates": ["19", "9", "5", "0", "disabled"]})";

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
    {"FileDetailedDateRangeReport",
     {DateRangeReport},
     Road::File,
     "daisy",
     0,
     94,
     "R,1,______,_,__;6;0;01-01-25;02-01-25;\r\n",
     "",
     "report"},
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
    {.name = "JsonReceiptCancel",
     .covers = {DatecsCancelReceipt, DaisyCancelReceipt},
     .road = Road::Http,
     .datecsCommand = 60,
     .daisyCommand = 130,
     .input = "POST /receipts",
     .body = kJsonSale,
     .op = "receipt_cancel",
     .refusedSale = true},
    {.name = "DepartmentsReportRoute",
     .covers = {DaisyDepartmentReport},
     .road = Road::Http,
     .family = "daisy",
     .daisyCommand = 165,
     .input = "POST /reports/departments",
     .op = "report"},
    {.name = "PluReportRoute",
     .covers = {PluZReport},
     .road = Road::Http,
     .family = "daisy",
     .daisyCommand = 111,
     .input = "POST /reports/plu",
     .op = "report",
     .kind = "plu"},
    {.name = "OperatorsReportRoute",
     .covers = {OperatorsReport},
     .road = Road::Http,
     .family = "daisy",
     .daisyCommand = 105,
     .input = "POST /reports/operators",
     .op = "report",
     .kind = "operators"},
    {.name = "SummaryZRangeReportRoute",
     .covers = {ZRangeReport},
     .road = Road::Http,
     .datecsCommand = 95,
     .daisyCommand = 95,
     .input = "POST /reports/summary/z?from=1&to=1",
     .op = "report"},
    {.name = "DetailedZRangeReportRoute",
     .covers = {DaisyDetailedZRangeReport},
     .road = Road::Http,
     .family = "daisy",
     .daisyCommand = 73,
     .input = "POST /reports/detailed/z?from=1&to=1",
     .op = "report"},
    {.name = "DetailedDateRangeReportRoute",
     .covers = {DateRangeReport},
     .road = Road::Http,
     .datecsCommand = 94,
     .daisyCommand = 94,
     .input = "POST /reports/detailed/date?from=01-01-25&to=02-01-25",
     .op = "report"},
    {.name = "SummaryDateRangeReportRoute",
     .covers = {DaisyShortDateRangeReport},
     .road = Road::Http,
     .family = "daisy",
     .daisyCommand = 79,
     .input = "POST /reports/summary/date?from=01-01-25&to=02-01-25",
     .op = "report"},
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
    {.name = "DepartmentsReportOption",
     .covers = {DaisyDepartmentReport},
     .road = Road::CommandLine,
     .family = "daisy",
     .daisyCommand = 165,
     .input = "-D",
     .op = "report"},
    {.name = "DrawerOption",
     .covers = {OpenDrawer},
     .road = Road::CommandLine,
     .datecsCommand = 106,
     .daisyCommand = 106,
     .input = "-ds",
     .op = "drawer"},
    {.name = "NonFiscalReceiptOption",
     .covers = {CloseNonFiscalReceipt},
     .road = Road::CommandLine,
     .datecsCommand = 39,
     .daisyCommand = 39,
     .input = "-n",
     .op = "nonfiscal_close"},
    {"VatOption",
     {DatecsProgramVatRates, DaisyProgramVatRates},
     Road::CommandLine,
     "",
     83,
     96,
     "-tva=21,11,0",
     "",
     "vat_set"},
    // The application API of an application-server run: the report, cash and drawer handlers
    // of the main API, and the clock and VAT routes of its own.
    {.name = "AppXReport",
     .covers = {DailyReport},
     .road = Road::AppApi,
     .datecsCommand = 69,
     .daisyCommand = 69,
     .input = "POST /reports/x",
     .op = "report",
     .kind = "X"},
    {.name = "AppDepartmentsReport",
     .covers = {DaisyDepartmentReport},
     .road = Road::AppApi,
     .family = "daisy",
     .daisyCommand = 165,
     .input = "POST /reports/departments",
     .op = "report"},
    {.name = "AppPluReport",
     .covers = {PluZReport},
     .road = Road::AppApi,
     .family = "daisy",
     .daisyCommand = 111,
     .input = "POST /reports/plu",
     .op = "report",
     .kind = "plu"},
    {.name = "AppOperatorsReport",
     .covers = {OperatorsReport},
     .road = Road::AppApi,
     .family = "daisy",
     .daisyCommand = 105,
     .input = "POST /reports/operators",
     .op = "report",
     .kind = "operators"},
    {.name = "AppSummaryZRangeReport",
     .covers = {ZRangeReport},
     .road = Road::AppApi,
     .datecsCommand = 95,
     .daisyCommand = 95,
     .input = "POST /reports/summary/z?from=1&to=1",
     .op = "report"},
    {.name = "AppDetailedZRangeReport",
     .covers = {DaisyDetailedZRangeReport},
     .road = Road::AppApi,
     .family = "daisy",
     .daisyCommand = 73,
     .input = "POST /reports/detailed/z?from=1&to=1",
     .op = "report"},
    {.name = "AppDetailedDateRangeReport",
     .covers = {DateRangeReport},
     .road = Road::AppApi,
     .datecsCommand = 94,
     .daisyCommand = 94,
     .input = "POST /reports/detailed/date?from=01-01-25&to=02-01-25",
     .op = "report"},
    {.name = "AppSummaryDateRangeReport",
     .covers = {DaisyShortDateRangeReport},
     .road = Road::AppApi,
     .family = "daisy",
     .daisyCommand = 79,
     .input = "POST /reports/summary/date?from=01-01-25&to=02-01-25",
     .op = "report"},
    {.name = "AppCashDeposit",
     .covers = {CashInOut},
     .road = Road::AppApi,
     .datecsCommand = 70,
     .daisyCommand = 70,
     .input = "POST /money/deposit?amount=12.50",
     .op = "cash_in"},
    {.name = "AppDrawer",
     .covers = {OpenDrawer},
     .road = Road::AppApi,
     .datecsCommand = 106,
     .daisyCommand = 106,
     .input = "POST /drawer/open",
     .op = "drawer"},
    {.name = "AppClockSync",
     .covers = {SetClock},
     .road = Road::AppApi,
     .datecsCommand = 61,
     .daisyCommand = 61,
     .input = "POST /datetime/sync",
     .op = "clock_set"},
    {.name = "AppVatRates",
     .covers = {DatecsProgramVatRates},
     .road = Road::AppApi,
     .family = "datecs",
     .datecsCommand = 83,
     .input = "POST /cloud/vat",
     .body = kVatRates,
     .op = "vat_set"},
    // Remote commands of the cloud service, in process on an embedded driver.
    {.name = "CloudEmbeddedZReport",
     .covers = {DailyReport},
     .road = Road::CloudEmbedded,
     .family = "datecs",
     .datecsCommand = 69,
     .input = "raport_z",
     .op = "report",
     .kind = "Z",
     .content = json::object()},
    {.name = "CloudEmbeddedReceipt",
     .covers = {CloseFiscalReceipt},
     .road = Road::CloudEmbedded,
     .family = "datecs",
     .datecsCommand = 56,
     .input = "bon_fiscal",
     .op = "receipt_close",
     .content = json::parse(kJsonSale)},
    {.name = "CloudEmbeddedReceiptCancel",
     .covers = {DatecsCancelReceipt},
     .road = Road::CloudEmbedded,
     .family = "datecs",
     .datecsCommand = 60,
     .input = "bon_fiscal",
     .op = "receipt_cancel",
     .refusedSale = true,
     .content = json::parse(kJsonSale)},
    {.name = "CloudEmbeddedCashIn",
     .covers = {CashInOut},
     .road = Road::CloudEmbedded,
     .family = "datecs",
     .datecsCommand = 70,
     .input = "depunere_numerar",
     .op = "cash_in",
     .nth = 2,
     .content = {{"value", 12.5}}},
    {.name = "CloudEmbeddedVatRates",
     .covers = {DatecsProgramVatRates},
     .road = Road::CloudEmbedded,
     .family = "datecs",
     .datecsCommand = 83,
     .input = "modificare_tva",
     .op = "vat_set",
     .content = json::parse(kVatRates)},
    // Remote commands of the cloud service on a resident driver: command files printed by the
    // scan loop, and the VAT and clock commands in process.
    {.name = "CloudResidentZReport",
     .covers = {DailyReport},
     .road = Road::CloudResident,
     .family = "datecs",
     .datecsCommand = 69,
     .input = "raport_z",
     .op = "report",
     .kind = "Z",
     .content = json::object()},
    {.name = "CloudResidentReceipt",
     .covers = {CloseFiscalReceipt},
     .road = Road::CloudResident,
     .family = "datecs",
     .datecsCommand = 56,
     .input = "bon_fiscal",
     .op = "receipt_close",
     .content = kSaleFile},
    {.name = "CloudResidentReceiptCancel",
     .covers = {DatecsCancelReceipt},
     .road = Road::CloudResident,
     .family = "datecs",
     .datecsCommand = 60,
     .input = "bon_fiscal",
     .op = "receipt_cancel",
     .refusedSale = true,
     .content = kSaleFile},
    {.name = "CloudResidentCashIn",
     .covers = {CashInOut},
     .road = Road::CloudResident,
     .family = "datecs",
     .datecsCommand = 70,
     .input = "depunere_numerar",
     .op = "cash_in",
     .nth = 2,
     .content = {{"value", "12.50"}}},
    {.name = "CloudResidentVatRates",
     .covers = {DatecsProgramVatRates},
     .road = Road::CloudResident,
     .family = "datecs",
     .datecsCommand = 83,
     .input = "modificare_tva",
     .op = "vat_set",
     .content = json::parse(kVatRates)},
    {.name = "CloudResidentClockSync",
     .covers = {SetClock},
     .road = Road::CloudResident,
     .family = "datecs",
     .datecsCommand = 61,
     .input = "sincronizare_data",
     .op = "clock_set"},
};

// The final commands each road sends, by family (empty: every family that has the command).
struct RoadSend {
    Road road;
    device::CommandId command;
    std::string family = "";
};

const RoadSend kRoadSends[] = {
    {Road::File, CloseFiscalReceipt},
    {Road::File, CloseNonFiscalReceipt},
    {Road::File, DatecsCancelReceipt},
    {Road::File, DaisyCancelReceipt},
    {Road::File, CashInOut},
    {Road::File, DailyReport},
    {Road::File, ZRangeReport},
    {Road::File, DaisyDetailedZRangeReport},
    {Road::File, DateRangeReport},
    {Road::File, DaisyShortDateRangeReport},
    {Road::File, DaisyDepartmentReport},
    // The main API's report, cash and drawer handlers are the application API's too.
    {Road::Http, CloseFiscalReceipt},
    {Road::Http, DatecsCancelReceipt},
    {Road::Http, DaisyCancelReceipt},
    {Road::Http, CashInOut},
    {Road::Http, DailyReport},
    {Road::Http, DaisyDepartmentReport},
    {Road::Http, PluZReport, "daisy"},
    {Road::Http, OperatorsReport, "daisy"},
    {Road::Http, ZRangeReport},
    {Road::Http, DaisyDetailedZRangeReport},
    {Road::Http, DateRangeReport},
    {Road::Http, DaisyShortDateRangeReport},
    {Road::Http, OpenDrawer},
    {Road::CommandLine, DailyReport},
    {Road::CommandLine, DaisyDepartmentReport},
    {Road::CommandLine, OpenDrawer},
    {Road::CommandLine, CloseNonFiscalReceipt},
    {Road::CommandLine, OperatorsReport},
    {Road::CommandLine, PluZReport},
    {Road::CommandLine, CashInOut},
    {Road::CommandLine, SetClock},
    {Road::CommandLine, DatecsProgramVatRates},
    {Road::CommandLine, DaisyProgramVatRates},
    // The plu and operators reports of the HTTP handlers are a Daisy device's only; the VAT
    // route is a Datecs device's only.
    {Road::AppApi, DailyReport},
    {Road::AppApi, DaisyDepartmentReport},
    {Road::AppApi, PluZReport, "daisy"},
    {Road::AppApi, OperatorsReport, "daisy"},
    {Road::AppApi, ZRangeReport},
    {Road::AppApi, DaisyDetailedZRangeReport},
    {Road::AppApi, DateRangeReport},
    {Road::AppApi, DaisyShortDateRangeReport},
    {Road::AppApi, CashInOut},
    {Road::AppApi, OpenDrawer},
    {Road::AppApi, SetClock},
    {Road::AppApi, DatecsProgramVatRates},
    // The clock command runs on a resident driver only.
    {Road::CloudEmbedded, DailyReport, "datecs"},
    {Road::CloudEmbedded, CloseFiscalReceipt, "datecs"},
    {Road::CloudEmbedded, DatecsCancelReceipt},
    {Road::CloudEmbedded, CashInOut, "datecs"},
    {Road::CloudEmbedded, DatecsProgramVatRates},
    {Road::CloudResident, DailyReport, "datecs"},
    {Road::CloudResident, CloseFiscalReceipt, "datecs"},
    {Road::CloudResident, DatecsCancelReceipt},
    {Road::CloudResident, CashInOut, "datecs"},
    {Road::CloudResident, DatecsProgramVatRates},
    {Road::CloudResident, SetClock, "datecs"},
};

void PrintTo(const FinalDrop &c, std::ostream *os) { *os << c.name; }

std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The desktop application's token of an application-server run.
const std::string kAppToken = "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b";

// The cloud service of a case: the fake service, a device enrolled with it, and the driver's
// environment that reaches it (the cloud's schedule twenty times faster: polls every 0.75 s).
struct CloudOfTheShop {
    std::string deviceUuid = "5f0c8a4e-1b2d-4c3e-9f8a-7b6c5d4e3f21";
    std::string commandUuid = "6a1b2c3d-0000-4000-8000-000000000050";
    std::string key = *util::GenerateEd25519Key();
    FakeCloud fake{devices()};

    static std::vector<std::string> env() {
        return {"MORVANE_TEST_CLOUD_SERVICE=cloud-service.json",
                "MORVANE_TEST_CLOUD_TIME_SCALE=20"};
    }
    json devices() const {
        return {{"devices", {{deviceUuid, Base64Encode(util::Ed25519PublicKey(key))}}}};
    }
    // The shop's driver enrolled: its key and the service's file in the shop's folder.
    void enroll(Shop &shop, json &cfg) const {
        fake.writeServiceFile(shop.dir() / "cloud-service.json");
        ASSERT_TRUE(cloud::SaveKey((shop.dir() / "cloud-private.pem").string(), key).ok());
        cfg["cloud"]["active"] = true;
        cfg["cloud"]["enrollmentUUID"] = deviceUuid;
        queue(json::array());
    }
    void queue(const json &commands) const {
        json c = devices();
        c["heartbeat"] = {{"heartbeatSynIntervalInseconds", 5},
                          {"pollingIntervalInSeconds", 15},
                          {"fiscalMemoryIntervalInSeconds", 3600}};
        c["commandQueue"] = commands;
        fake.control(c);
    }
    bool heartbeatCame() const { return !fake.bodiesSentTo("/driver_api/v1/heartbeat").empty(); }
    std::vector<CommandResultRequest> results() const {
        std::vector<CommandResultRequest> out;
        for (auto &r : fake.commandResults())
            if (r.uuid == commandUuid)
                out.push_back(r);
        return out;
    }
};

// The application API's port from the "ready" event of the driver's standard output.
int appPortOf(const Child &driver) {
    std::istringstream lines(driver.out());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("@mrv ") && line.find("\"ready\"") != std::string::npos)
            return json::parse(line.substr(5)).value("app_port", 0);
    return 0;
}

using FinalParam = std::tuple<WireCase, FinalDrop>;

class SlowFinalCommandDrop : public ::testing::TestWithParam<FinalParam> {};

TEST_P(SlowFinalCommandDrop, IsReportedDoneOnceAndDoneOnce) {
    const auto &[wire, c] = GetParam();
    bool datecs = wire.type == "datecs";
    int command = datecs ? c.datecsCommand : c.daisyCommand;
    ShopSetup setup{wire.type, wire.wire, wire.connTimeout};
    if (c.road == Road::AppApi) {
        setup.env = {"MORVANE_APP=1", "MORVANE_APP_TOKEN=" + kAppToken};
        setup.stdinPipe = true;
    }
    std::unique_ptr<CloudOfTheShop> cloudService;
    if (cloudRoad(c.road)) {
        ASSERT_FALSE(programs().more.empty()) << "the test build of the driver is not given";
        setup.env = CloudOfTheShop::env();
        setup.program = programs().more.at(0);
        cloudService = std::make_unique<CloudOfTheShop>();
    }
    Shop shop(setup);
    int port = morvane::testing::freePort();
    json cfg = shop.config();
    if (c.road == Road::Http || c.road == Road::CloudEmbedded) {
        cfg["rulare"]["rezident"] = false;
        cfg["rulare"]["embedded"] = true;
        cfg["rulare"]["httpPort"] = port;
    }
    if (cloudService)
        cloudService->enroll(shop, cfg);
    shop.setConfig(cfg);

    std::unique_ptr<Child> driver;
    switch (c.road) {
    case Road::File:
    case Road::CloudResident:
        driver = shop.startDriver();
        ASSERT_TRUE(driver);
        break;
    case Road::Http:
    case Road::CloudEmbedded:
        driver = shop.spawnDriver();
        ASSERT_TRUE(driver->waitForErr("Serverul web pornit pe", 30s)) << driver->err();
        ASSERT_TRUE(morvane::testing::waitUntilListening(port));
        break;
    case Road::AppApi:
        driver = shop.spawnDriver({}, {"-app-server"});
        ASSERT_TRUE(driver->waitForOut("\"event\":\"ready\"", 30s)) << driver->err();
        port = appPortOf(*driver);
        ASSERT_GT(port, 0) << driver->out();
        break;
    case Road::CommandLine:
        break;
    }
    if (cloudService) {
        ASSERT_TRUE(waitFor([&] { return cloudService->heartbeatCame(); }, 30s)) << driver->err();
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
    ASSERT_TRUE(shop.fault({{"kind", "drop"},
                            {"cmd", command},
                            {"nth", c.nth},
                            {"mode", "fin"},
                            {"when", "after"}})
                    .value("ok", false));

    switch (c.road) {
    case Road::File: {
        ReceiptFile file{.name = "f000.inp"};
        std::ofstream(shop.scanDir() / ".f000.inp.part") << c.input;
        std::filesystem::rename(shop.scanDir() / ".f000.inp.part", shop.scanDir() / file.name);
        ASSERT_TRUE(shop.waitForResponses({file}, 120s)) << driver->err();
        auto answer = shop.outcomes({file}).at(file.name).text;
        // Every line answered "Ok", or (a refused sale) that line marked and nothing else said.
        if (c.refusedSale) {
            EXPECT_THAT(answer, ::testing::HasSubstr(",Er")) << answer;
        } else {
            EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr(",Er"))) << answer;
        }
        EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr("Casa nu a raspuns"))) << answer;
        EXPECT_EQ(Shop::stopDriver(*driver), 0);
        break;
    }
    case Road::Http:
    case Road::AppApi: {
        auto method = c.input.substr(0, c.input.find(' '));
        auto target = c.input.substr(c.input.find(' ') + 1);
        std::vector<std::string> headers = {"Content-Type: application/json"};
        if (c.road == Road::AppApi)
            headers.push_back("X-Morvane-App-Token: " + kAppToken);
        auto reply = morvane::testing::httpRequest(port, method, target, headers, c.body);
        auto answer = json::parse(reply.body, nullptr, false);
        bool done = reply.status == 200 && answer.is_object() && answer.value("success", false);
        EXPECT_EQ(done, !c.refusedSale) << reply.status << " " << reply.body;
        if (c.road == Road::AppApi) {
            driver->closeStdin();
            EXPECT_EQ(driver->wait(90s), 0) << driver->err();
        } else {
            EXPECT_EQ(Shop::stopDriver(*driver), 0);
        }
        break;
    }
    case Road::CommandLine: {
        std::vector<std::string> args = {programs().morvane};
        for (auto &w : words(c.input))
            args.push_back(w);
        Child run(Child::Options{args, {}, shop.dir(), false});
        EXPECT_EQ(run.wait(120s), 0) << run.out() << run.err();
        break;
    }
    case Road::CloudEmbedded:
    case Road::CloudResident: {
        cloudService->queue(
            json::array({FakeCloud::command(cloudService->commandUuid, c.input, c.content)}));
        ASSERT_TRUE(waitFor(
            [&] {
                auto results = cloudService->results();
                return std::any_of(results.begin(), results.end(),
                                   [](const CommandResultRequest &r) { return r.confirmed; });
            },
            120s))
            << driver->err();
        EXPECT_EQ(Shop::stopDriver(*driver), 0);
        // One result, confirmed, that says what the device did.
        auto results = cloudService->results();
        ASSERT_EQ(results.size(), 1u);
        const json &r = results[0].body;
        EXPECT_EQ(r.value("executed", !c.refusedSale), !c.refusedSale) << r.dump();
        EXPECT_EQ(r.value("success", !c.refusedSale), !c.refusedSale) << r.dump();
        break;
    }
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
    EXPECT_GE(frames, c.nth + 1);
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

// The families of `info` that a road sends it on ("" for every family that has it).
std::vector<std::string> familiesOf(const device::CommandInfo &info, const std::string &only) {
    std::vector<std::string> out;
    for (const char *family : {"datecs", "daisy"}) {
        bool has = std::string(family) == "datecs" ? info.families != device::Families::Daisy
                                                   : info.families != device::Families::Datecs;
        if (has && (only.empty() || only == family))
            out.push_back(family);
    }
    return out;
}

// Every command the table marks final is sent by some road on each family that has it, and
// every road has a case above for each final command it sends.
TEST(FinalCommandDrops, CoverEveryFinalCommandOfTheTable) {
    for (const auto &info : device::CommandTable()) {
        if (info.outcome != device::CommandOutcome::Final)
            continue;
        for (const auto &family : familiesOf(info, "")) {
            bool sent =
                std::any_of(std::begin(kRoadSends), std::end(kRoadSends), [&](const RoadSend &s) {
                    return s.command == info.id && (s.family.empty() || s.family == family);
                });
            EXPECT_TRUE(sent) << info.name << " (" << info.number << ") on " << family
                              << " is sent by no road";
        }
    }
    for (const auto &send : kRoadSends) {
        const auto &info = device::commandInfo(send.command);
        EXPECT_EQ(info.outcome, device::CommandOutcome::Final) << info.name;
        auto families = familiesOf(info, send.family);
        EXPECT_FALSE(families.empty()) << info.name << " on " << send.family;
        for (const auto &family : families) {
            bool covered = std::any_of(
                std::begin(kFinalDrops), std::end(kFinalDrops), [&](const FinalDrop &c) {
                    return c.road == send.road && (c.family.empty() || c.family == family) &&
                           std::find(c.covers.begin(), c.covers.end(), send.command) !=
                               c.covers.end();
                });
            EXPECT_TRUE(covered) << info.name << " (" << info.number << ") on " << family
                                 << " by the " << roadName(send.road);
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
