// The device routes run in this process with a recording writer: against the device simulator
// (the in-process dispatch, the refusals before the lock, what each route asks the device)
// and against a scripted device on a fake clock (the lock waits, the bulk time budget and the
// bounds of the fiscal-memory loops), so no test sleeps the real waits.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "morvane/device/device_lock.h"
#include "morvane/device/reading_bound.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/embedded_dispatch.h"
#include "morvane/http/main_server.h"
#include "morvane/testing/device/link_fixture.h"
#include "morvane/testing/device/simulator_fixture.h"
#include "morvane/testing/pipes.h"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using device::DeviceFamily;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// A request as the server would hand it to a handler.
Request makeRequest(const std::string &method, const std::string &target,
                    const std::string &body = "") {
    // Splits the target by hand into Path and RawQuery and keeps Target whole. Fields not set
    // here, such as ctx, keep their defaults; a test that needs one sets it on the returned
    // request.
    Request r;
    r.Method = method;
    r.Target = target;
    size_t q = target.find('?');
    // Without a '?' q is npos, and substr(0, npos) is the whole target, so Path needs no special
    // case.
    r.Path = target.substr(0, q);
    // The query does need the npos check: npos + 1 wraps to 0, and substr(0) would hand the whole
    // target back as the query.
    r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    r.Body = body;
    r.ContentLength = body.size();
    return r;
}

// One product at 2.5 paid in cash. The item is pasted in without JSON escaping, so a test can pass
// raw bytes such as "P\xE2ine", but a quote or backslash in it would break the body. An empty uuid
// leaves the member out altogether instead of sending an empty one.
std::string saleReceipt(const std::string &item, const std::string &uuid = "") {
    std::string id = uuid.empty() ? "" : "\"uuid\":\"" + uuid + "\",";
    return "{" + id + "\"products\":[{\"name\":\"" + item +
           "\",\"quantity\":1,\"price\":2.5,\"vat\":\"1\"}],\"payments\":[{\"paymentType\":"
           "\"Cash\"}]}";
}

// The configuration of a test in its own folder, which is also the working directory, so the
// device lock "morvane.lock" is the test's own.
struct Shop {
    // Fills and validates the configuration first and changes the working directory last. A
    // constructor that throws gets no destructor call, so a throw after the change would leave the
    // process in the test's folder.
    explicit Shop(DeviceFamily family) {
        cfg = DefaultConfig();
        cfg.Echipament->TipEchipament = family == DeviceFamily::Datecs ? "datecs" : "daisy";
        // The lock wait of a receipt is measured against this: SaleReceiptLockWait expects the
        // refusal only after at least 1s on the fake clock.
        cfg.Echipament->ConnectionTimeout = 1;
        cfg.Echipament->NumarLogic = 1;
        cfg.Rulare->Embedded = true;
        cfg.Rulare->DirectorBonuri = dir / "bonuri";
        cfg.General->DirectorBonuriExecutate = dir / "executate";
        cfg.General->DirectorBonuriRaspuns = dir / "raspuns";
        cfg.General->DirectorRapoarteAnaf = dir / "ANAF";
        if (!cfg.ValidateConfig().ok())
            throw std::runtime_error("test configuration");
        // Must be read before the change on the next line, as the destructor returns here. The
        // working directory belongs to the whole process, so Shops must not overlap, other than
        // strictly nested ones.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    // The destructor body runs before the members are destroyed, so the process has already left
    // the folder when dir goes.
    ~Shop() { std::filesystem::current_path(previous); }

    // Counts the direct entries of a folder below dir. A folder that was never created counts as
    // 0; without the exists check directory_iterator would throw on it, and tests that expect no
    // file would fail for the wrong reason.
    size_t filesIn(const std::string &folder) const {
        size_t n = 0;
        if (std::filesystem::exists(dir / folder))
            for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir / folder))
                ++n;
        return n;
    }

    // Declared first, so the folder exists before the constructor body builds paths from it and is
    // destroyed after the other members.
    morvane::testing::TempDir dir;
    std::filesystem::path previous;
    Config cfg;
};

// A lock on "morvane.lock" held by another handle, as another process would hold it.
struct HeldLock {
    // The handle is built by its member initializer before this body runs. The lock's name is
    // relative, so a HeldLock has to be made after the Shop has changed the working directory, or
    // it would lock another file than the handlers do. Destroying the object gives the lock back.
    HeldLock() { EXPECT_TRUE(*handle.tryLock()); }
    LockFile handle{device::kDeviceLockFile};
};

// The routes against the simulator: Datecs over TCP, Daisy over a pseudo-terminal.
class SimulatedDevice {
public:
    // shop is initialized before sim, following the member order, so everything after it already
    // runs in the test's folder.
    explicit SimulatedDevice(DeviceFamily family)
        : shop(family), sim(family, family == DeviceFamily::Datecs) {
        // The shortened pauses are set before open() and the start-up read, so these run without
        // the usual waits too.
        sim.timings.writePause = 0ms;
        sim.timings.attemptTick = 1ms;
        sim.timings.readTick = 1ms;
        sim.open();
        std::ostringstream console;
        info = *device::RetriveDeviceInformation(*sim.link, 1, console);
        env = NewEnv(sim.link, info, shop.cfg, sim.log);
        // What the start-up read did is not the test's.
        sim.sim->resetLedger();
        // From here sent() and ledgerCount() start from nothing, which lets tests compare whole
        // lists and exact counts instead of differences.
        sim.sim->resetLog();
    }

    // Calls the handler directly with env, past the path and method checks of the dispatch, which
    // is why handlers without an embedded route can be tested here as well.
    RecordingWriter call(void (*handler)(const Env &, ResponseWriter &, Request &),
                         const std::string &method, const std::string &target,
                         const std::string &body = "") {
        RecordingWriter w;
        Request r = makeRequest(method, target, body);
        handler(env, w, r);
        return w;
    }
    // Goes through the embedded entry point, which takes the link, the device information and the
    // configuration instead of env. shop.cfg is passed at each call, so changes a test makes to it
    // after construction reach the dispatch.
    RecordingWriter dispatch(const std::string &method, const std::string &target,
                             const std::string &body = "") {
        RecordingWriter w;
        Request r = makeRequest(method, target, body);
        ExecuteEmbeddedCommand(w, r, sim.link, info, shop.cfg);
        return w;
    }
    // The data of the frames of command `cmd` the device received.
    std::vector<std::string> sent(int cmd) {
        // A frame logged without data yields an empty string and is not skipped, so the size of
        // the list is the number of frames received for cmd, and an empty result means the command
        // never arrived.
        std::vector<std::string> out;
        for (const auto &e : sim.received(cmd))
            out.push_back(e.value("data", ""));
        return out;
    }

    // The order matters: shop sets the working directory before the others are built, and since
    // members are destroyed in reverse, env and the simulator are gone before the directory
    // changes back.
    Shop shop;
    device::testing::SimulatorFixture sim;
    std::shared_ptr<device::DeviceInformation> info;
    Env env;
};

// The text starts right after "statusCode": so members must begin with the status number itself.
// Replies are compared character by character, including the one-space indent per level. No final
// newline is added, because some replies end in one and others do not; each expectation appends
// its own.
std::string envelope(const std::string &members) {
    return "{\n \"statusCode\": " + members + "\n}";
}
std::string oneMessage(int status, const std::string &message) {
    return envelope(std::to_string(status) +
                    ",\n \"success\": false,\n \"errorMessages\": [\n  {\n   \"message\": \"" +
                    message + "\"\n  }\n ]");
}
// The code is quoted even when it is a number: oneCode(400, "-1011") expects "errorCode": "-1011"
// and no message member.
std::string oneCode(int status, const std::string &code) {
    return envelope(std::to_string(status) +
                    ",\n \"success\": false,\n \"errorMessages\": [\n  {\n   \"errorCode\": \"" +
                    code + "\"\n  }\n ]");
}

TEST(EmbeddedDispatch, RunsTheSameHandlersForItsPathsOnly) {
    SimulatedDevice d(DeviceFamily::Datecs);
    // Credentials and CORS are switched on so that the checks below prove something: the dispatch
    // answers 200 to a request without credentials and adds no CORS header even though the
    // configuration asks for both.
    d.shop.cfg.Rulare->HTTPUsername = "ana";
    d.shop.cfg.Rulare->HTTPPassword = "pw";
    d.shop.cfg.Rulare->CorsEnabled = true;
    // No credentials asked, no CORS headers, the handler's own reply.
    auto x = d.dispatch("POST", "/reports/x");
    EXPECT_EQ(x.status, 200);
    EXPECT_EQ(x.body, "{\n \"statusCode\": 200,\n \"success\": true\n}");
    EXPECT_FALSE(x.headers.Has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(x.headers.Has("X-Driver-Version"));
    EXPECT_THAT(d.sent(69), ElementsAre("X\t"));

    auto receipt = d.dispatch("POST", "/receipts", saleReceipt("Paine"));
    EXPECT_EQ(receipt.status, 200) << receipt.body;
    EXPECT_THAT(receipt.body, HasSubstr("\"numarBonCurent\": \"1\""));
    EXPECT_EQ(d.sim.ledgerCount("receipt_close"), 1);
    EXPECT_EQ(d.shop.filesIn("raspuns"), 1u);

    auto withdraw = d.dispatch("POST", "/money/withdraw?amount=1");
    EXPECT_EQ(withdraw.status, 200) << withdraw.body;
    // The first field tells a withdrawal, 1, from a deposit, 0 in the cash test below, and the
    // amount 1 is sent with two decimals.
    EXPECT_THAT(d.sent(70), ElementsAre("1\t1.00\t"));
    // A known path with the wrong method gives 405 with a JSON message, while the unknown paths
    // below give 404 in plain text.
    auto wrong = d.dispatch("GET", "/reports/x");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, oneMessage(405, "Metoda nu este permisa"));
    // The bulk receipts path is among them although a handler for it exists: embedded mode does
    // not offer it. The last two show that neither a trailing slash nor a different case is
    // forgiven.
    for (const char *path :
         {"/receipts/bulk", "/vats", "/reports/ecr", "/drawer/open", "/status/", "/Status"}) {
        auto missing = d.dispatch("POST", path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body, "404 page not found\n") << path;
    }
    // The clock is not set in embedded mode, also for the cloud.
    auto clock = d.dispatch("POST", "/datetime/sync");
    EXPECT_EQ(clock.status, 400);
    EXPECT_EQ(clock.body,
              oneMessage(400, "Sincronizarea datei nu este disponibila in modul embedded") + "\n");
    // The refusal has to come before the device is asked anything, so command 61 must not appear
    // at all.
    EXPECT_TRUE(d.sent(61).empty());
}

TEST(EmbeddedDispatch, AFailedReceiptIsToldAsACloudReceiptFailure) {
    SimulatedDevice d(DeviceFamily::Datecs);
    // The pipe is declared before the event writer that uses its write end, so it is destroyed
    // after the writer.
    morvane::testing::TestPipe pipe;
    events::EventLines lines({.enabled = true, .fd = pipe.writeFd});
    // Same steps as SimulatedDevice::dispatch, but with the event writer as the extra last
    // argument, so events end up in the pipe where the test can read them.
    auto run = [&](const std::string &method, const std::string &target, const std::string &body) {
        RecordingWriter w;
        Request r = makeRequest(method, target, body);
        ExecuteEmbeddedCommand(w, r, d.sim.link, d.info, d.shop.cfg, lines);
        return w;
    };
    EXPECT_EQ(run("POST", "/receipts", "{}").status, 400);
    // Refusals of other paths, and a printed receipt, tell nothing.
    EXPECT_EQ(run("POST", "/money/deposit", "").status, 400);
    EXPECT_EQ(run("GET", "/reports/x", "").status, 405);
    EXPECT_EQ(run("POST", "/receipts", saleReceipt("Paine")).status, 200);
    // The lines must be flushed before the pipe is read, or a late one would be missed and the
    // count below would mean nothing. The 5s is an upper bound, not a fixed wait.
    ASSERT_TRUE(lines.flush(5s));
    auto all = morvane::testing::SplitLines(pipe.readAvailable());
    ASSERT_THAT(all, SizeIs(1));
    EXPECT_THAT(all[0], HasSubstr("\"event\":\"receipt_failed\""));
    EXPECT_THAT(all[0], HasSubstr("\"source\":\"cloud\""));
    EXPECT_THAT(all[0], HasSubstr("BON_FARA_PRODUSE"));
    // The search includes both quotes, so the event name "receipt_failed" does not match it; only
    // a member called receipt would.
    EXPECT_THAT(all[0], Not(HasSubstr("\"receipt\"")));
}

TEST(CashRoutes, AmountsOutsideTheDeviceRangeAreRefusedBeforeTheLock) {
    SimulatedDevice d(DeviceFamily::Datecs);
    const std::string codeAlone = oneCode(400, "-1011") + "\n";
    const std::string withText =
        envelope("400,\n \"success\": false,\n \"errorMessages\": [\n  {\n   \"message\": "
                 "\"VALOARE_INCORECTA\",\n   \"errorCode\": \"-1011\"\n  }\n ]") +
        "\n";
    {
        // Every one of these is answered although the device is busy.
        HeldLock busy;
        // Two kinds of refusal. Text that does not give a number, including 1e400, which overflows
        // a double, gets the code alone. NaN, inf, negatives and 10000000 are read as numbers and
        // fail the range check, so they get the text too. The reply member is a reference, so both
        // strings must outlive the table.
        struct Case {
            const char *amount;
            const std::string &reply;
        } cases[] = {
            {"", codeAlone},       {"abc", codeAlone}, {"1e400", codeAlone},
            {"12.5.1", codeAlone}, {"-5", withText},   {"10000000", withText},
            {"NaN", withText},     {"inf", withText},  {"-0.01", withText},
        };
        for (const auto &c : cases) {
            // The empty row sends no amount parameter at all, not an empty one.
            auto w =
                d.call(depositMoneyHandler, "POST",
                       std::string("/money/deposit") + (*c.amount ? "?amount=" : "") + c.amount);
            EXPECT_EQ(w.status, 400) << c.amount;
            EXPECT_EQ(w.body, c.reply) << c.amount;
        }
        // A valid amount does reach the lock and is told the device is busy. This proves that the
        // lock was really held, so the refusals above were decided ahead of it.
        auto waited = d.call(depositMoneyHandler, "POST", "/money/deposit?amount=5");
        EXPECT_EQ(waited.body, oneMessage(400, "Bonul este in executie. Incercati din nou!"));
    }
    EXPECT_TRUE(d.sent(70).empty());
    // Both ends of the range are accepted: 9999999.99 is the largest value tried that passes,
    // against 10000000 refused above, and 0 is a valid deposit sent as 0.00.
    EXPECT_EQ(d.call(depositMoneyHandler, "POST", "/money/deposit?amount=9999999.99").status, 200);
    EXPECT_EQ(d.call(depositMoneyHandler, "POST", "/money/deposit?amount=0").status, 200);
    EXPECT_THAT(d.sent(70), ElementsAre("0\t9999999.99\t", "0\t0.00\t"));
}

TEST(ReportRoutes, TheirChecksComeBeforeTheLockAndTheirDataFollowTheQuery) {
    SimulatedDevice d(DeviceFamily::Datecs);
    // Reversed Z numbers, a missing start and equal dates are refused. Equal Z numbers are not:
    // from=3&to=3 is printed in the second table, while the same day given twice fails with -1008.
    struct Refusal {
        void (*handler)(const Env &, ResponseWriter &, Request &);
        const char *target;
        std::string reply;
    } refusals[] = {
        {printReportPluHandler, "/reports/plu",
         oneMessage(400, "Echipamentul nu permite acest tip de raport!")},
        {printDetailedZReportHandler, "/reports/detailed/z?from=7&to=3", oneCode(400, "-1009")},
        {printDetailedZReportHandler, "/reports/detailed/z?to=3",
         oneMessage(400, "Numarul Z de inceput nu este completat")},
        {printDetailedDateReportHandler, "/reports/detailed/date?from=01-03-26&to=01-03-26",
         oneCode(400, "-1008")},
        {printDetailedDateReportHandler, "/reports/detailed/date?to=aa",
         oneMessage(400, "Data de inceput nu este completata")},
    };
    {
        // With the lock taken, a check made after it would answer with the busy message and not
        // with the expected reply.
        HeldLock busy;
        for (const auto &c : refusals) {
            auto w = d.call(c.handler, "POST", c.target);
            EXPECT_EQ(w.body, c.reply + "\n") << c.target;
            // The refusals have a JSON body but are labelled plain text, and clients see exactly
            // that, so the header is pinned here.
            EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
        }
    }
    // The first field is 0 for a summary and 1 for a detailed report; command 95 takes Z numbers
    // and 94 takes dates. A start that is not a number goes out as an empty field, with the end
    // kept. For dates, the one-digit "1-3-26" empties both fields, although the end date is well
    // formed.
    struct Sent {
        void (*handler)(const Env &, ResponseWriter &, Request &);
        const char *target;
        int cmd;
        const char *data;
    } sent[] = {
        {printSummaryZReportHandler, "/reports/summary/z?from=abc&to=3", 95, "0\t\t3\t"},
        {printDetailedZReportHandler, "/reports/detailed/z?from=3&to=3", 95, "1\t3\t3\t"},
        {printDetailedDateReportHandler, "/reports/detailed/date?from=1-3-26&to=02-03-26", 94,
         "1\t\t\t"},
        {printSummaryDateReportHandler, "/reports/summary/date?from=01-03-26&to=02-03-26", 94,
         "0\t01-03-26\t02-03-26\t"},
    };
    for (const auto &c : sent) {
        // Two rows share each command, so without this reset the second row would also see the
        // frame of the first.
        d.sim.sim->resetLog();
        auto w = d.call(c.handler, "POST", c.target);
        EXPECT_EQ(w.status, 200) << c.target << ": " << w.body;
        EXPECT_THAT(d.sent(c.cmd), ElementsAre(c.data)) << c.target;
    }
    EXPECT_TRUE(d.sim.sink->has("Receipt file unlocked for the next printing..."));
}

TEST(FiscalMemoryRoutes, DocumentsAreListedOnceByTheirNumbers) {
    SimulatedDevice d(DeviceFamily::Datecs);
    // Builds a fiscal memory of two Z reports with one receipt each. ASSERT is used because the
    // numbers checked below mean nothing if one of these prints fails.
    for (const char *item : {"Unu", "Doi"}) {
        ASSERT_EQ(d.call(printSaleReceiptHandler, "POST", "/receipts", saleReceipt(item)).status,
                  200);
        ASSERT_EQ(d.call(printReportZHandler, "POST", "/reports/z").status, 200);
    }
    // Wide enough that both Z reports fall inside it whatever the simulator's clock says.
    const std::string range = "from=01-01-20T00:00:00&to=31-12-68T23:59:59";
    d.sim.sim->resetLog();
    auto receipts = d.call(getFiscalMemoryDocumentsHandler, "POST",
                           "/reports/fmd?" + range + "&tip_actiune=Listare&tip_document=BonFiscal");
    ASSERT_EQ(receipts.status, 200) << receipts.body;
    // Receipt 1 of Z 1, then Z 1 has no receipt 2, then receipt 1 of Z 2, the last one found.
    std::vector<std::string> selections;
    // Command 125 is also used to read a selected document, so only the frames starting with 0,
    // which select one, are kept. The number in them is the Z number times 10000 plus the receipt
    // number: receipt 1 of Z 2 is 20001.
    for (const auto &data : d.sent(125))
        if (data.starts_with("0\t"))
            selections.push_back(data);
    EXPECT_THAT(selections, ElementsAre("0\t10001\t1\t", "0\t10002\t1\t", "0\t20001\t1\t"));
    EXPECT_THAT(receipts.body, HasSubstr("\"numarZ\": \"2\""));

    // Each Z report of the range once, whatever the number of Z reports it spans.
    auto zReports = d.call(getFiscalMemoryDocumentsHandler, "POST",
                           "/reports/fmd?" + range + "&tip_actiune=listare&tip_document=raportz");
    ASSERT_EQ(zReports.status, 200) << zReports.body;
    auto content = nlohmann::json::parse(zReports.body)["content"];
    ASSERT_THAT(content, SizeIs(2));
    EXPECT_EQ(content[0]["numarZ"], "1");
    EXPECT_EQ(content[1]["numarZ"], "2");

    // A document that does not exist is a 404, but a parameter that cannot be read is a 400. A bad
    // bf is reported with the same text as a bad Z number.
    struct Case {
        const char *target;
        int status;
        std::string reply;
    } cases[] = {
        {"/reports/fmd/bynumber?z=15&tip_actiune=listare", 404,
         oneMessage(404, "Documentul cautat nu a fost gasit")},
        {"/reports/fmd/bynumber?z=1&bf=x&tip_actiune=listare", 400,
         oneMessage(400, "Numarul de raport Z nu este valid")},
        {"/reports/fmd/bynumber?z=1&tip_actiune=arata", 400,
         oneMessage(400, "Tipul de actiune nu a fost specificat corect. Valori posibile: "
                         "listare/tiparire.")},
    };
    for (const auto &c : cases) {
        auto w = d.call(getFiscalMemoryDocumentsByNumberHandler, "POST", c.target);
        EXPECT_EQ(w.status, c.status) << c.target;
        EXPECT_EQ(w.body, c.reply) << c.target;
    }
    d.sim.sim->resetLog();
    auto printed = d.call(getFiscalMemoryDocumentsByNumberHandler, "POST",
                          "/reports/fmd/bynumber?z=2&bf=1&tip_actiune=tiparire");
    // Printing returns no text, so content is present and null, and the device gets one frame,
    // with 3 as first field and not the 0 of a selection.
    EXPECT_EQ(printed.body, envelope("200,\n \"success\": true,\n \"content\": null"));
    EXPECT_THAT(d.sent(125), ElementsAre("3\t20001\t1\t"));

    // The flag is strict: "yes" is refused where "true" below is accepted.
    auto summary = d.call(getFiscalMemoryZReportByDateHandler, "POST",
                          "/reports/fmz?from=01-01-20&to=31-12-68&sumar=yes");
    EXPECT_EQ(summary.body,
              oneMessage(400, "Versiunea sumara a raportului nu a fost specificata corect"));
    d.sim.sim->resetLog();
    EXPECT_EQ(d.call(getFiscalMemoryZReportByDateHandler, "POST",
                     "/reports/fmz?from=01-01-20&to=31-12-68&sumar=true")
                  .status,
              200);
    // Only the first frame carries the date range; the report is then read in repeated steps, so
    // the later frames are not compared.
    EXPECT_EQ(d.sent(94).front(), "10\t01-01-20\t31-12-68\t");
}

TEST(SaleReceiptRoute, BodiesThatDoNotDecodeLeaveNoFile) {
    SimulatedDevice d(DeviceFamily::Datecs);
    // The nested case is well-formed JSON, 2000 opening and 2000 closing brackets, and is refused
    // for its depth alone. "null" also parses but holds no receipt, hence its different message.
    struct Case {
        const char *name;
        std::string body;
        std::string message;
    } cases[] = {
        {"empty", "", "Body-ul de request nu contine nimic!"},
        {"blanks", " \n ", "Body-ul de request nu contine nimic!"},
        {"not JSON", "{\"products\":", "Continutul de bon nu este JSON valid"},
        {"wrong type", "{\"products\":\"x\"}", "Continutul de bon nu este JSON valid"},
        {"nested too deep", std::string(2000, '[') + std::string(2000, ']'),
         "Continutul de bon nu este JSON valid"},
        {"null", "null", "Continutul bonului nu este valid!"},
    };
    for (const auto &c : cases) {
        auto w = d.call(printSaleReceiptHandler, "POST", "/receipts", c.body);
        EXPECT_EQ(w.status, 400) << c.name;
        EXPECT_EQ(w.body, oneMessage(400, c.message) + "\n") << c.name;
    }
    // The counts cannot be negative, so a sum of 0 means that both folders are empty or absent.
    EXPECT_EQ(d.shop.filesIn("executate") + d.shop.filesIn("raspuns"), 0u);

    // An invalid receipt keeps its copy and gets its response file.
    auto invalid = d.call(printSaleReceiptHandler, "POST", "/receipts", "{}");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_THAT(invalid.body, HasSubstr("\"errorCode\": \"-1018\""));
    EXPECT_THAT(invalid.body, HasSubstr("\"errorCode\": \"-1019\""));
    EXPECT_EQ(d.shop.filesIn("executate"), 1u);
    EXPECT_EQ(d.shop.filesIn("raspuns"), 1u);
    EXPECT_EQ(d.sim.ledgerCount("receipt_open"), 0);
}

TEST(SaleReceiptRoute, VatRatesChangedWhileItWaitedStopAFiscalReceiptOnly) {
    SimulatedDevice d(DeviceFamily::Datecs);
    double rate = 12;
    // Makes the rates change exactly while a receipt waits: take the lock, start the handler in a
    // thread, wait until it is queued, change the rates, release the lock. The thread writes w by
    // reference, so w may only be read after the join.
    auto waitingReceipt = [&](const std::string &body) {
        // Held through a pointer so the lock can be released in the middle of the function, and
        // taken before the thread starts so the handler cannot slip past it.
        auto busy = std::make_unique<HeldLock>();
        RecordingWriter w;
        std::thread t([&] {
            Request r = makeRequest("POST", "/receipts", body);
            printSaleReceiptHandler(d.env, w, r);
        });
        // Changing the rates before the handler is waiting could let it start with the new ones
        // and notice no difference.
        while (device::DeviceWaiters() == 0)
            std::this_thread::sleep_for(5ms);
        auto vats = d.info->VatList();
        // The rate grows at each call, 12 and then 13, so the second receipt also sees a real
        // change and its success is not due to equal rates.
        vats[1].Value = rate++;
        d.info->SetVats(vats);
        busy.reset();
        t.join();
        return w;
    };
    auto fiscal = waitingReceipt(saleReceipt("Paine"));
    EXPECT_EQ(fiscal.status, 400);
    EXPECT_THAT(fiscal.body, HasSubstr("Cotele TVA de pe casa s-au modificat in timp ce bonul era "
                                       "pregatit. Retrimite bonul."));
    EXPECT_EQ(d.sim.ledgerCount("receipt_open"), 0);
    auto nonFiscal = waitingReceipt(
        "{\"isNonFiscalReceipt\":true,\"headerComments\":[{\"message\":\"Salut\"}]}");
    EXPECT_EQ(nonFiscal.status, 200) << nonFiscal.body;
    // Neither the refused nor the printed receipt may leave itself counted as waiting.
    EXPECT_EQ(device::DeviceWaiters(), 0);
}

TEST(SaleReceiptRoute, APaperOutDeviceIsRefusedBeforeAnyReceiptOpens) {
    SimulatedDevice d(DeviceFamily::Daisy);
    d.sim.fault({{"kind", "paper_out"}, {"seconds", 0}});
    auto w = d.call(printSaleReceiptHandler, "POST", "/receipts", saleReceipt("Paine"));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, envelope("400,\n \"success\": false,\n \"errorMessages\": [\n  {\n   "
                               "\"message\": \"Lipsa hartie! Va rugam schimbati rola!\",\n   "
                               "\"errorCode\": \"PAPER_OUT\"\n  }\n ]") +
                          "\n");
    EXPECT_EQ(d.sim.ledgerCount("receipt_open"), 0);
    // The refusal still writes a response file, although no receipt was opened on the device.
    EXPECT_EQ(d.shop.filesIn("raspuns"), 1u);
}

TEST(CustomerDisplayRoute, LinesAreCheckedFirstAndStopAtTheFirstRefusal) {
    SimulatedDevice d(DeviceFamily::Datecs);
    // All four are refused while the lock is held: a message of blanks only, an object where a
    // list is expected, null and an empty body.
    struct Case {
        std::string body;
        std::string reply;
    } before[] = {
        {"[{\"location\":1,\"message\":\"   \"}]",
         envelope("400,\n \"success\": false,\n \"errorMessages\": [\n  {\n   \"message\": "
                  "\"CUSTOMER_DISPLAY_MESSAGE_LUNGIME_INCORECTA\",\n   \"errorCode\": \"-1030\"\n  "
                  "}\n ]")},
        {"{\"location\":0}", oneMessage(400, "Continutul apelului nu este JSON valid") + "\n"},
        {"null", oneMessage(400, "Continutul apelului nu este valid!") + "\n"},
        {"", oneMessage(400, "Body-ul de request nu contine nimic!") + "\n"},
    };
    {
        HeldLock busy;
        for (const auto &c : before)
            EXPECT_EQ(d.call(customerDisplayHandler, "POST", "/customer/display", c.body).body,
                      c.reply)
                << c.body;
    }
    // Sent after the lock has been released, so this checks the reply only and not its place
    // before the lock.
    auto none = d.call(customerDisplayHandler, "POST", "/customer/display", "[]");
    EXPECT_EQ(none.body, oneMessage(400, "Nu exista comenzi pentru executie!") + "\n");
    // A line in CP1250 is shown, its byte read as U+FFFD.
    auto cp1250 = d.call(customerDisplayHandler, "POST", "/customer/display",
                         "[{\"location\":2,\"message\":\"De plat\xE3\"}]");
    EXPECT_EQ(cp1250.status, 200) << cp1250.body;
    // The simulator shows each byte it received as one character: U+FFFD is EF BF BD.
    EXPECT_THAT(d.sent(35), ElementsAre("De plat\u00EF\u00BF\u00BD\t"));
    // Command 35 carries location 2, as the frame above shows, so the second of the three lines
    // below is the one refused.
    d.sim.fault({{"kind", "refuse"}, {"cmd", 35}, {"code", "-100001"}});
    auto lines = d.call(customerDisplayHandler, "POST", "/customer/display",
                        "[{\"location\":1,\"message\":\"Buna ziua, bine ati venit\"},"
                        "{\"location\":2,\"message\":\"Total\"},{\"location\":0}]");
    EXPECT_EQ(lines.status, 400);
    EXPECT_THAT(lines.body, HasSubstr("\"errorCode\": \"-100001\""));
    // Location 1 goes out with command 47, and its text is cut to 20 characters: "Buna ziua, bine
    // ati " counts its final space.
    EXPECT_THAT(d.sent(47), ElementsAre("Buna ziua, bine ati \t"));
    // The third line, for location 0, is never sent because the loop ended at the refusal. The
    // first line stays shown; nothing is undone.
    EXPECT_TRUE(d.sent(33).empty());
}

TEST(BulkRoute, TheWholeListIsReadAndCheckedBeforeAnythingPrints) {
    SimulatedDevice d(DeviceFamily::Datecs);
    std::string ok = saleReceipt("Paine");
    // Holds 50 receipts, one here and 49 from the loop, and is left without its closing bracket so
    // that the cases below can add a 51st or close it.
    std::string fifty = "[" + ok;
    for (int i = 1; i < 50; ++i)
        fifty += "," + ok;
    // Faults in the list itself are separate from faults in one element, which are reported by
    // position counted from 1. In the last case the third of four receipts is invalid, and the
    // reply names it with its uuid and then lists its own errors; the valid ones around it do not
    // print either.
    struct Case {
        const char *name;
        std::string body;
        std::string reply;
    } cases[] = {
        {"empty", "", oneMessage(400, "Body-ul de request nu contine nimic!") + "\n"},
        {"object", "{}",
         oneMessage(400, "Continutul trebuie sa fie o lista JSON de bonuri") + "\n"},
        {"no list", "[]", oneMessage(400, "Nu exista niciun bon primit!") + "\n"},
        {"element without comma", "[" + ok + " " + ok + "]",
         oneMessage(400, "Continutul trebuie sa fie o lista JSON de bonuri") + "\n"},
        {"number run into a text", "[2\"x\"]",
         oneMessage(400, "Continutul trebuie sa fie o lista JSON de bonuri") + "\n"},
        {"word run into a list", "[true[1]]",
         oneMessage(400, "Continutul trebuie sa fie o lista JSON de bonuri") + "\n"},
        {"closing comma", "[" + ok + ",]",
         oneMessage(400, "Continutul trebuie sa fie o lista JSON de bonuri") + "\n"},
        {"cut short", "[" + ok,
         oneMessage(400, "Continutul trebuie sa fie o lista JSON de bonuri") + "\n"},
        {"51 receipts", fifty + "," + ok + "]",
         oneMessage(400, "Se pot trimite cel mult 50 bonuri intr-o cerere. Lista primita are mai "
                         "multe bonuri.") +
             "\n"},
        {"text after", "[" + ok + "] x",
         oneMessage(400, "Continutul trebuie sa fie o singura lista JSON de bonuri, fara alt text "
                         "dupa ea") +
             "\n"},
        {"element not a receipt", "[" + ok + ",\"bon\"]",
         oneMessage(400, "Bonul 2 din lista nu este JSON valid. Niciun bon nu a fost tiparit.")},
        {"null element", "[null]",
         oneMessage(400, "Bonul 1 din lista nu este JSON valid. Niciun bon nu a fost tiparit.")},
        {"invalid element", "[" + ok + "," + ok + ",{\"uuid\":\"u3\"}," + ok + "]",
         envelope(
             "400,\n \"success\": false,\n \"errorMessages\": [\n  {\n   \"message\": "
             "\"Bonul 3 din lista (uuid u3) nu este valid. Niciun bon nu a fost tiparit.\"\n  "
             "},\n  {\n   \"message\": \"BON_FARA_PRODUSE\",\n   \"errorCode\": \"-1018\"\n  },\n"
             "  {\n   \"message\": \"COMANDA_TOTAL_INCASARE_INEXISTENTA\",\n   \"errorCode\": "
             "\"-1019\"\n  }\n ]")},
    };
    for (const auto &c : cases) {
        auto w = d.call(printSaleReceiptsBulkHandler, "POST", "/receipts/bulk", c.body);
        EXPECT_EQ(w.status, 400) << c.name;
        EXPECT_EQ(w.body, c.reply) << c.name;
    }
    EXPECT_EQ(d.sim.ledgerCount("receipt_open"), 0);
    // Unlike the single receipt route, which keeps a copy of an invalid receipt, a refused list
    // leaves no copy, not even of its valid elements.
    EXPECT_EQ(d.shop.filesIn("executate"), 0u);
    // Exactly 50 is still allowed; the limit refuses from 51 on.
    auto all = d.call(printSaleReceiptsBulkHandler, "POST", "/receipts/bulk", fifty + "]");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(d.sim.ledgerCount("receipt_close"), 50);
    // A name in CP1250 passes the list's check and prints, its byte read as U+FFFD.
    auto cp1250 = d.call(printSaleReceiptsBulkHandler, "POST", "/receipts/bulk",
                         "[" + saleReceipt("P\xE2ine") + "]");
    EXPECT_EQ(cp1250.status, 200) << cp1250.body;
    EXPECT_EQ(d.sim.ledgerCount("receipt_close"), 51);
}

// ---- a scripted device on a fake clock ----

class ScriptedDevice {
public:
    // No start-up read takes place: the device information is filled by hand with two VAT rates,
    // so the requests the fake device records come from the handler under test alone.
    explicit ScriptedDevice(DeviceFamily family = DeviceFamily::Datecs)
        : shop(family), link(family) {
        link.open();
        info = std::make_shared<device::DeviceInformation>();
        info->SetVats({{1, 19}, {2, 9}});
        env = NewEnv(link.link, info, shop.cfg, link.log);
    }
    // Takes the caller's request instead of building one, so a test can set its context first.
    RecordingWriter call(void (*handler)(const Env &, ResponseWriter &, Request &), Request &r) {
        RecordingWriter w;
        handler(env, w, r);
        return w;
    }
    // Answers every command accepted, with `fields` after the result code.
    void acceptAll(const std::string &fields = "") {
        // fields is captured by value because the script is kept and runs long after this call has
        // returned. acceptAll("1\t1\t1\t") answers each command with "0\t1\t1\t1\t".
        link.device.script = [fields](device::testing::FakeDevice &dev,
                                      const device::testing::Request &r) {
            dev.answer(r, "0\t" + fields);
        };
    }

    Shop shop;
    device::testing::LinkFixture link;
    std::shared_ptr<device::DeviceInformation> info;
    Env env;
};

TEST(SaleReceiptLockWait, FirstTriesAfterOneTickAndGivesUpAfterTheConnectionTimeout) {
    ScriptedDevice d;
    d.acceptAll("1\t1\t1\t");
    Request free = makeRequest("POST", "/receipts", saleReceipt("Paine"));
    auto start = d.link.clock.steadyNow();
    auto printed = d.call(printSaleReceiptHandler, free);
    EXPECT_EQ(printed.status, 200) << printed.body;
    ASSERT_FALSE(d.link.clock.sleeps().empty());
    // One tick passes before the first try even though the lock is free, so the first frame
    // reaches the device no earlier than 100ms after the call.
    EXPECT_EQ(d.link.clock.sleeps().front(), 100ms);
    ASSERT_FALSE(d.link.device.requests().empty());
    EXPECT_GE(d.link.device.requests().front().at - start, 100ms);

    HeldLock busy;
    Request waiting = makeRequest("POST", "/receipts", saleReceipt("Paine"));
    start = d.link.clock.steadyNow();
    auto refused = d.call(printSaleReceiptHandler, waiting);
    EXPECT_EQ(refused.body, oneMessage(400, "Timeout: Imprimanta este ocupata de prea mult timp. "
                                            "Reincercati.") +
                                "\n");
    // Measured on the fake clock: the 1s is the ConnectionTimeout set in Shop, and the test does
    // not really wait for it.
    EXPECT_GE(d.link.clock.steadyNow() - start, 1s);
    // Still one file after both calls: the receipt refused for the busy device adds none.
    EXPECT_EQ(d.shop.filesIn("raspuns"), 1u);
    EXPECT_EQ(device::DeviceWaiters(), 0);
}

TEST(BulkSchedule, AReceiptThatWouldStartAfterFiveMinutesIsNotSent) {
    ScriptedDevice d;
    bulkSchedule schedule(d.link.clock, 1s);
    // The second receipt has no uuid, so its entry in the reply must leave that member out, while
    // the third one's uuid appears in the refusal.
    std::vector<bulkReceipt> receipts{
        {saleReceipt("A"), "a"}, {saleReceipt("B"), ""}, {saleReceipt("C"), "c"}};
    int sent = 0;
    // Stands in for the single receipt handler and lets each receipt take 160s. The first starts
    // at 0s and the second at 160s, both within the 300s budget; the third would start at 320s and
    // is not sent. A receipt already begun is allowed to run past the limit.
    auto single = [&](ResponseWriter &w, Request &) {
        ++sent;
        d.link.clock.advance(160s);
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write("{\"statusCode\":200,\"success\":true,\"content\":{\"numarBonCurent\":\"" +
                      std::to_string(sent) + "\"}}");
    };
    RecordingWriter w;
    Request r = makeRequest("POST", "/receipts/bulk");
    printBulkReceipts(d.env, w, r, receipts, single, schedule);
    EXPECT_EQ(sent, 2);
    // The status is a failure although two receipts printed, so content has to list them for the
    // client to know which ones not to send again.
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(
        w.body,
        envelope("400,\n \"success\": false,\n \"errorMessages\": [\n  {\n   \"message\": "
                 "\"Bonul 3 din 3 (uuid c) si urmatoarele nu au fost trimise la casa: cererea "
                 "a depasit 5m0s. Bonurile tiparite sunt in content. Retrimiteti doar "
                 "bonurile netiparite.\"\n  }\n ],\n \"content\": [\n  {\n   \"uuid\": \"a\",\n"
                 "   \"numarBonCurent\": \"1\"\n  },\n  {\n   \"numarBonCurent\": \"2\"\n  }\n ]"));
    EXPECT_TRUE(
        d.link.sink->has("Bonuri bulk: Bonul 3 din 3 (uuid c) nu a mai fost trimis, cererea "
                         "dureaza de 5m20s: cererea a depasit 5m0s"));
}

TEST(FiscalMemoryLoops, ADeviceThatNeverEndsTheReportIsStoppedAndTheLockGivenBack) {
    ScriptedDevice d;
    // Each answer carries another line and never an end mark, so only the handler's own bound can
    // finish the loop.
    d.acceptAll("linie\t");
    Request r = makeRequest("POST", "/reports/fmz?from=01-03-26&to=02-03-26");
    auto w = d.call(getFiscalMemoryZReportByDateHandler, r);
    EXPECT_EQ(w.status, 400);
    // Taken from the library's own function so the test follows it when it changes. The request
    // count must equal it exactly, so every command sent counts towards the bound.
    uint64_t ceiling = device::FiscalMemoryReportCeiling("01-03-26", "02-03-26");
    EXPECT_EQ(d.link.device.requests().size(), ceiling);
    EXPECT_THAT(w.body, HasSubstr("casa nu a semnalat sfarsitul raportului dupa " +
                                  std::to_string(ceiling) + " pasi de citire; citirea s-a oprit"));
    // A second handle can take the lock only if the handler released it on this error path;
    // otherwise every later request would find the device busy.
    LockFile after(device::kDeviceLockFile);
    EXPECT_TRUE(*after.tryLock());
}

TEST(FiscalMemoryLoops, AClientThatLeavesStopsTheLoopBeforeTheNextCommand) {
    ScriptedDevice d;
    Request r = makeRequest("POST", "/reports/fmd?from=01-03-26T00:00:00&to=02-03-26T00:00:00&"
                                    "tip_actiune=tiparire&tip_document=bonfiscal");
    Context client = Context::WithCancel(Context::Background());
    // The request's copy shares its state with client, so cancelling client later is seen by the
    // running handler.
    r.ctx = client;
    int documents = 0;
    // Captures the test's locals by reference, which holds because the script only runs during the
    // call below. Anything other than command 124 is counted as a printed document.
    d.link.device.script = [&](device::testing::FakeDevice &dev,
                               const device::testing::Request &req) {
        // The search finds Z 1, documents 1 to 9999; every document prints.
        if (req.cmd == 124)
            return dev.answer(req, "0\tx\tx\t1\t1\t1\t9999\t");
        // Cancelled while the third document is being handled, which is still answered as
        // accepted. The loop must notice before the fourth, so the count stays at 3 out of a
        // possible 9999.
        if (++documents == 3)
            client.cancel();
        dev.answer(req, "0\t");
    };
    auto w = d.call(getFiscalMemoryDocumentsHandler, r);
    EXPECT_EQ(documents, 3);
    // Status 0 and an empty body mean the handler wrote nothing at all, as there is no client left
    // to read a reply.
    EXPECT_EQ(w.status, 0);
    EXPECT_TRUE(w.body.empty());
    // Leaving early because of the client must release the lock just as a normal end does.
    LockFile after(device::kDeviceLockFile);
    EXPECT_TRUE(*after.tryLock());
}

} // namespace
} // namespace morvane::http
