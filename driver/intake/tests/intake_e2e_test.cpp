// Receipt files through the scan directory (and from an FTP server) onto the device simulator,
// with the real receipt-file run: what the simulator's ledger shows printed, and the files left
// in the executed folder and the response directory.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "fake_ftp.h"
#include "intake_fixture.h"
#include "morvane/device/device_information.h"
#include "morvane/intake/device_receipt_run.h"
#include "morvane/intake/ftp_intake.h"
#include "morvane/intake/scan_loop.h"
#include "morvane/intake/unfinished_receipts.h"
#include "morvane/testing/child_process.h"
#include "morvane/testing/device/simulator_fixture.h"
#include "morvane/util/receipt_checks.h"

namespace morvane::intake::testing {
namespace {

using device::DeviceFamily;
using device::testing::SimulatorFixture;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string sale(const std::string &article) {
    return "S,1,______,_,__;" + article + ";2.5;2;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n";
}

class IntakeOnSimulator : public IntakeFixture {
protected:
    explicit IntakeOnSimulator(DeviceFamily family = DeviceFamily::Datecs,
                               device::Duration connTimeout = 2s)
        : sim_(family, true, connTimeout) {
        sim_.timings.writePause = 1ms;
        sim_.timings.reconnectGate = 100ms;
        sim_.timings.attemptTick = 2ms;
        sim_.timings.readTick = 2ms;
        sim_.open();
        auto read = device::RetriveDeviceInformation(*sim_.link, 1);
        if (!read.ok())
            throw std::runtime_error(read.error().text());
        info_ = *read;
        config_ = DefaultConfig();
        sim_.sim->resetLedger();
        sim_.sim->resetLog();
    }

    ScanLoop &loop(bool nrb = false) {
        if (!loop_) {
            ScanSettings s = scanSettings();
            ReceiptProcessing run = processing(nrb);
            run.execute = DeviceReceiptRun(*sim_.link, *info_, config_);
            loop_ = std::make_unique<ScanLoop>(s, run, slot_, logger_, clock_);
        }
        return *loop_;
    }
    void passes(int n, bool nrb = false) {
        for (int i = 0; i < n; ++i) {
            clock_.advance(kScanPeriod);
            loop(nrb).RunPass(stop_);
        }
    }
    void drop(const std::string &name, const std::string &text, int age) {
        writeFile(scan() / name, text);
        timespec times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
        ::utimensat(AT_FDCWD, (scan() / name).c_str(), times, 0);
    }
    std::vector<nlohmann::json> ledger(const std::string &op) {
        std::vector<nlohmann::json> out;
        for (const auto &e : sim_.sim->ledger())
            if (e.value("op", "") == op)
                out.push_back(e);
        return out;
    }
    // The stamp shared by a receipt's result files, from its executed copy.
    std::string stampOf(const std::string &name) {
        for (const auto &f : NamesIn(executed()))
            if (f.rfind(name + "_", 0) == 0)
                return f.substr(name.size() + 1, 23);
        return "";
    }

    SimulatorFixture sim_;
    std::shared_ptr<device::DeviceInformation> info_;
    Config config_;
    CloudCommandSlot slot_;
    Context stop_ = Context::WithCancel(Context::Background());
    std::unique_ptr<ScanLoop> loop_;
};

TEST_F(IntakeOnSimulator, DroppedFilesPrintOldestFirstEachWithItsResultFiles) {
    drop("a.inp", sale("Lapte"), 1);
    drop("b.inp", sale("Paine"), 2);
    passes(1, true);

    auto sales = ledger("sale");
    ASSERT_EQ(sales.size(), 2u);
    EXPECT_EQ(sales[0].value("name", ""), "Paine");
    EXPECT_EQ(sales[1].value("name", ""), "Lapte");
    auto closes = ledger("receipt_close");
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_TRUE(NamesIn(scan()).empty());
    const char *names[] = {"b.inp", "a.inp"};
    for (int i = 0; i < 2; ++i) {
        std::string name = names[i], stamp = stampOf(name);
        SCOPED_TRACE(name);
        ASSERT_EQ(stamp.size(), 23u);
        EXPECT_EQ(readFile(executed() / (name + "_" + stamp + ".txt")),
                  sale(i == 0 ? "Paine" : "Lapte"));
        std::string answer = readFile(response() / (name + "_" + stamp + ".txt"));
        EXPECT_THAT(answer, HasSubstr(",DT100001,1,Ok;"));
        EXPECT_THAT(answer, HasSubstr(",DT100001,2,Ok;"));
        std::string nrb = readFile(response() / (name + "_" + stamp + ".nrb"));
        std::string expected = "OK;Z=" + std::to_string(closes[i].value("z", -1)) +
                               "|NR=" + std::to_string(closes[i].value("receipt", -1)) +
                               "|UNIQUE_ID=" + name + "|";
        EXPECT_EQ(nrb.rfind(expected, 0), 0u) << nrb;
    }
    sim_.expectNothingExecutedTwice();
}

// Another driver process (here util-linux flock) holding the device lock file.
class OtherLockHolder {
public:
    // -o: the lock stays with flock itself, not with the command it runs.
    explicit OtherLockHolder(const std::string &lockPath)
        : child_({.args = {"flock", "-o", lockPath, "sleep", "60"},
                  .inheritEnv = true,
                  .searchPath = true,
                  .ownGroup = true}) {}
    // Ends flock and the command it runs (the process group it leads).
    void release() { child_.stop(std::chrono::seconds(30)); }
    bool started() const { return child_.pid() > 0; }

private:
    morvane::testing::Child child_;
};

TEST_F(IntakeOnSimulator, FileWaitsWhileAnotherDriverHoldsTheDevice) {
    OtherLockHolder other(lockPath());
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(morvane::testing::WaitUntil([&] {
        LockFile probe(lockPath());
        auto taken = probe.tryLock();
        return taken.ok() && !*taken;
    }));
    drop("a.inp", sale("Paine"), 1);
    passes(5);
    EXPECT_TRUE(ledger("sale").empty());
    EXPECT_TRUE(fs::exists(scan() / "a.inp"));
    EXPECT_EQ(log_->count("Casa este ocupata, 1 bonuri asteapta in director"), 1u);

    other.release();
    passes(3);
    EXPECT_EQ(ledger("receipt_close").size(), 1u);
    EXPECT_TRUE(NamesIn(scan()).empty());
    sim_.expectNothingExecutedTwice();
}

TEST_F(IntakeOnSimulator, OversizeFileIsNeverPrintedAndBlankFileIsMovedAway) {
    std::string big;
    while (big.size() <= static_cast<size_t>(kMaxReceiptFileBytes))
        big += "P,1,______,_,__;Text;\r\n";
    drop("big.inp", big, 2);
    drop("blank.inp", "  \r\n\r\n", 1);
    passes(4);
    EXPECT_TRUE(sim_.sim->ledger().empty());
    EXPECT_EQ(NamesIn(scan()), std::vector<std::string>{"big.inp"});
    auto executedNames = NamesIn(executed());
    ASSERT_EQ(executedNames.size(), 1u);
    EXPECT_EQ(executedNames[0].rfind("blank.inp_", 0), 0u);
    EXPECT_TRUE(NamesIn(response()).empty());
}

TEST_F(IntakeOnSimulator, RefusedLineGivesTheResponseAndTheFailureEvent) {
    config_.General->RaspundeCuNrEroareInFisierRaspuns = true;
    sim_.fault({{"kind", "refuse"}, {"cmd", 49}, {"nth", 2}, {"code", "-111008"}});
    drop("bon.inp",
         "S,1,______,_,__;Paine;1;1;1;1;1;0;0;;\r\nS,1,______,_,__;Lapte;1;1;1;1;1;0;0;;\r\n"
         "T,1,______,_,__;\r\n",
         1);
    passes(1);

    EXPECT_EQ(ledger("receipt_cancel").size(), 1u);
    std::string stamp = stampOf("bon.inp");
    std::string answer = readFile(response() / ("bon.inp_" + stamp + ".txt"));
    EXPECT_THAT(answer, HasSubstr(",DT100001,2,Er-111008;Lapte;"));
    auto lines = eventLines();
    ASSERT_EQ(lines.size(), 1u);
    auto event = nlohmann::json::parse(lines[0].substr(5));
    EXPECT_EQ(event["event"], "receipt_failed");
    EXPECT_EQ(event["source"], "fisier");
    EXPECT_EQ(event["receipt"], "bon.inp");
    EXPECT_THAT(event["message"].get<std::string>(),
                HasSubstr("Bonul nu a fost tipărit. S,1,DT100001,2,Er-111008;Lapte;"));
    sim_.expectNothingExecutedTwice();
}

TEST_F(IntakeOnSimulator, ReceiptFetchedFromFtpPrintsOnce) {
    FakeFtp server;
    server.put("BON1.INP", sale("Paine"));
    FtpSettings ftp;
    ftp.server = server.address();
    ftp.user = "shop";
    ftp.password = "secret";
    ftp.directory = "/bonuri";
    ftp.scanDir = scan().string();
    ftp.extensions = {".inp"};
    for (int i = 0; i < 2; ++i) {
        auto pass = getAllFileFromFTPFolder(Context::Background(), ftp, ".inp", logger_);
        ASSERT_TRUE(pass.ok()) << pass.error().text();
        passes(2);
    }
    EXPECT_TRUE(server.files().empty());
    EXPECT_EQ(ledger("receipt_close").size(), 1u);
    EXPECT_TRUE(NamesIn(scan()).empty());
    auto executedNames = NamesIn(executed());
    ASSERT_EQ(executedNames.size(), 1u);
    EXPECT_EQ(executedNames[0].rfind("BON1_FTP_", 0), 0u);
    sim_.expectNothingExecutedTwice();
}

// Passes what the receipt code tells on to the real record, and keeps the record as it is on
// disk when the run begins and after each step.
class RecordSpy : public receipt::ReceiptOutcomeRecorder {
public:
    explicit RecordSpy(UnfinishedReceiptRecord &real) : real_(real) { snap(); }
    Status beforeFirstCommand(device::ReadWriteCloserConn &link,
                              const device::DeviceWorkStart &start) override {
        return real_.beforeFirstCommand(link, start);
    }
    void standAloneStarts(const std::vector<std::string> &lines) override {
        real_.standAloneStarts(lines);
        snap();
    }
    void opened(const receipt::ReceiptOpened &o) override {
        real_.opened(o);
        snap();
    }
    void failing() override {
        real_.failing();
        snap();
    }
    void lastLine() override {
        real_.lastLine();
        snap();
    }
    void closing() override {
        real_.closing();
        snap();
    }
    void beforeOpenOrClose() override { real_.beforeOpenOrClose(); }
    std::vector<UnfinishedReceipt> records;

private:
    void snap() {
        auto r = ParseUnfinishedReceipt(readFile(real_.path()));
        EXPECT_TRUE(r.ok()) << real_.path();
        if (r.ok())
            records.push_back(*r);
    }
    UnfinishedReceiptRecord &real_;
};

const std::string kTextFile = "P,1,______,_,__;Text1;\r\nP,1,______,_,__;Text2;\r\n";

// The command numbers of a receipt, by family.
struct ReceiptCommands {
    int sale, nonFiscalText;
};
ReceiptCommands commandsOf(DeviceFamily f) {
    return f == DeviceFamily::Datecs ? ReceiptCommands{49, 42} : ReceiptCommands{58, 42};
}

// The scan loop with the real run, the receipts' records and their settling on the simulator.
class RecordedScan : public IntakeOnSimulator {
protected:
    // A short time-out: a lost answer costs three of them.
    explicit RecordedScan(DeviceFamily family) : IntakeOnSimulator(family, 500ms) {}
    std::string records() const { return (scan().parent_path() / "bonuri-in-curs").string(); }
    Settling settling() {
        return Settling{.link = *sim_.link,
                        .info = *info_,
                        .cfg = &config_,
                        .log = logger_,
                        .events = &events_,
                        .clock = &clock_,
                        .dir = records()};
    }
    ReceiptProcessing recorded() {
        ReceiptProcessing run = processing(true);
        run.unfinishedReceiptsDir = records();
        auto real = DeviceReceiptRun(*sim_.link, *info_, config_);
        run.execute = [this, real](const std::string &text, const Logger &log,
                                   receipt::ReceiptOutcomeRecorder *recorder) {
            auto *record = dynamic_cast<UnfinishedReceiptRecord *>(recorder);
            EXPECT_NE(record, nullptr);
            RecordSpy spy(*record);
            auto result = real(text, log, &spy);
            seen[text] = spy.records;
            return result;
        };
        run.settleFirst = [this] { return SettleBeforeReceipt(settling()); };
        return run;
    }
    ScanLoop &recordedLoop() {
        if (!loop_)
            loop_ = std::make_unique<ScanLoop>(scanSettings(), recorded(), slot_, logger_, clock_);
        return *loop_;
    }
    void recordedPasses(int n) {
        for (int i = 0; i < n; ++i) {
            clock_.advance(kScanPeriod);
            recordedLoop().RunPass(stop_);
        }
    }
    // The response file of a receipt file, by its listed name; empty when there is none.
    std::string responseOf(const std::string &name) {
        for (const auto &f : NamesIn(response()))
            if (f.rfind(name + "_", 0) == 0 && f.ends_with(".txt"))
                return readFile(response() / f);
        return "";
    }
    std::vector<std::string> ops() {
        std::vector<std::string> out;
        for (const auto &e : sim_.sim->ledger()) {
            std::string op = e.value("op", "");
            if (op != "department" && op != "article")
                out.push_back(op);
        }
        return out;
    }
    std::map<std::string, std::vector<UnfinishedReceipt>> seen;
};

const char *familyName(DeviceFamily f) { return f == DeviceFamily::Datecs ? "Datecs" : "Daisy"; }

class RecordOnSimulator : public RecordedScan, public ::testing::WithParamInterface<DeviceFamily> {
protected:
    RecordOnSimulator() : RecordedScan(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Families, RecordOnSimulator,
                         ::testing::Values(DeviceFamily::Datecs, DeviceFamily::Daisy),
                         [](const auto &info) { return familyName(info.param); });

// Each receipt file has its record before its first command; a fiscal one once open holds its
// number and the counters before it, which cost a Datecs device no command beyond the first
// receipt of the link (the last close answered them) and a Daisy device one read.
TEST_P(RecordOnSimulator, EachReceiptIsRecordedBeforeItsFirstCommandAtNoCostOfReads) {
    drop("a.inp", sale("Lapte"), 3);
    drop("b.inp", kTextFile, 2);
    drop("c.inp", sale("Paine"), 1);
    recordedPasses(1);

    auto closes = ledger("receipt_close");
    ASSERT_EQ(closes.size(), 2u);
    for (const auto &[name, text, fiscal] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"a.inp", sale("Lapte"), true},
                                                                 {"b.inp", kTextFile, false},
                                                                 {"c.inp", sale("Paine"), true}}) {
        SCOPED_TRACE(name);
        const auto &records = seen[text];
        // A non-fiscal receipt also says when its last line goes out, and when every line
        // went out.
        ASSERT_EQ(records.size(), fiscal ? 2u : 4u);
        if (!fiscal) {
            EXPECT_EQ(records[2].phase, kPhaseLastLine);
            EXPECT_EQ(records[3].phase, kPhaseClosing);
        }
        EXPECT_EQ(records[0].phase, kPhaseTaken);
        EXPECT_EQ(records[0].listedName, name);
        EXPECT_EQ(records[1].phase, kPhaseOpened);
        EXPECT_EQ(records[1].kind, fiscal ? kKindFiscal : kKindNonFiscal);
        EXPECT_EQ(records[1].serialNumber, info_->SerialNumber);
        EXPECT_EQ(records[1].responseLines.size(), 2u);
        EXPECT_EQ(records[1].basis.known(), fiscal);
        EXPECT_THAT(responseOf(name), HasSubstr(",2,Ok;"));
    }
    const auto &a = seen[sale("Lapte")][1];
    const auto &c = seen[sale("Paine")][1];
    if (GetParam() == DeviceFamily::Datecs) {
        EXPECT_EQ(a.receiptNumber, std::to_string(closes[0].value("receipt", -1)));
        EXPECT_EQ(c.basis.receiptsInZ, *a.basis.receiptsInZ + 1);
        EXPECT_EQ(c.basis.zNumber, closes[0].value("z", -1));
        EXPECT_EQ(sim_.received(255).size(), 2u) << "read for the first receipt only";
    } else {
        EXPECT_EQ(c.basis.lastReceipt, closes[0].value("receipt", -1));
        EXPECT_EQ(sim_.received(113).size(), 2u) << "one read per fiscal receipt";
        EXPECT_TRUE(sim_.received(110).empty());
    }
    EXPECT_TRUE(NamesIn(records()).empty());
    EXPECT_TRUE(NamesIn(scan()).empty());
    sim_.expectNothingExecutedTwice();
}

// The answer of a command from the open on lost (the device silent on it however often it is
// sent), and then, apart, the first read of the settling lost too: the receipt is not
// reported until the device tells its outcome, and then as the ledger shows it.
struct LostAnswer {
    const char *name;
    bool fiscal;
    // The command whose answers are lost, and whether the device runs it.
    std::function<int(const ReceiptCommands &)> command;
    bool executed;
    bool printed;
    // What the ledger shows in the end.
    std::vector<std::string> ops;
    // The device cannot tell the outcome: the file stays taken for a manual check.
    bool unknown = false;
    // Which of the command's frames loses its answers first.
    int nth = 1;
};
void PrintTo(const LostAnswer &c, std::ostream *os) { *os << c.name; }

const LostAnswer kLostAnswers[] = {
    {"OpenNotRun", true, [](auto &) { return 48; }, false, false, {}},
    {"OpenRun", true, [](auto &) { return 48; }, true, false, {"receipt_open", "receipt_cancel"}},
    {"SaleRun",
     true,
     [](const ReceiptCommands &c) { return c.sale; },
     true,
     false,
     {"receipt_open", "sale", "receipt_cancel"}},
    {"PaymentRun",
     true,
     [](auto &) { return 53; },
     true,
     false,
     {"receipt_open", "sale", "payment", "receipt_cancel"}},
    {"CloseNotRun",
     true,
     [](auto &) { return 56; },
     false,
     false,
     {"receipt_open", "sale", "payment", "receipt_cancel"}},
    {"CloseRun",
     true,
     [](auto &) { return 56; },
     true,
     true,
     {"receipt_open", "sale", "payment", "receipt_close"}},
    {"NonFiscalTextRun",
     false,
     [](const ReceiptCommands &c) { return c.nonFiscalText; },
     true,
     false,
     {"text", "nonfiscal_close"}},
    // Whether the last line printed, the device does not tell.
    {"NonFiscalLastTextRun",
     false,
     [](const ReceiptCommands &c) { return c.nonFiscalText; },
     true,
     false,
     {"text", "text", "nonfiscal_close"},
     true,
     2},
    // Every line went out: the receipt printed whole, whoever closes it.
    {"NonFiscalCloseNotRun",
     false,
     [](auto &) { return 39; },
     false,
     true,
     {"text", "text", "nonfiscal_close"}},
    {"NonFiscalCloseRun",
     false,
     [](auto &) { return 39; },
     true,
     true,
     {"text", "text", "nonfiscal_close"}},
};

class LostAnswerOnSimulator
    : public RecordedScan,
      public ::testing::WithParamInterface<std::tuple<DeviceFamily, LostAnswer>> {
protected:
    LostAnswerOnSimulator() : RecordedScan(std::get<0>(GetParam())) {}
};

TEST_P(LostAnswerOnSimulator, TheReceiptIsAnsweredOnlyOnceTheDeviceTellsItsOutcome) {
    const auto &[family, c] = GetParam();
    std::string text = c.fiscal ? sale("Lapte") : kTextFile;
    sim_.fault({{"kind", "silence"},
                {"cmd", c.command(commandsOf(family))},
                {"nth", c.nth},
                {"count", 50},
                {"execute", c.executed}});
    drop("bon.inp", text, 1);
    recordedPasses(1);

    // The run gave up on the device: no answer, no cancel on a guess, the record kept.
    EXPECT_TRUE(responseOf("bon.inp").empty());
    EXPECT_TRUE(UnsettledReceiptsWaiting());
    ASSERT_EQ(NamesIn(records()).size(), 1u);
    auto taken = NamesIn(scan());
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken[0].ends_with(".preluat"));
    for (const auto &op : ops())
        EXPECT_NE(op, "receipt_cancel");
    EXPECT_TRUE(eventLines().empty()) << "not reported as failed";

    // The first read of the settling lost too: still nothing concluded, nothing else taken.
    sim_.sim->clearFaults();
    sim_.fault({{"kind", "silence"}, {"cmd", 76}, {"count", 50}});
    drop("next.inp", sale("Paine"), 0);
    recordedPasses(1);
    EXPECT_TRUE(responseOf("bon.inp").empty());
    EXPECT_TRUE(fs::exists(scan() / "next.inp")) << "the next receipt waits";
    EXPECT_EQ(NamesIn(records()).size(), 1u);

    // The device answers again: settled before the next receipt, as the ledger shows it.
    sim_.sim->clearFaults();
    recordedPasses(static_cast<int>(kSettleRetryPause / kScanPeriod) + 1);
    std::string answer = responseOf("bon.inp");
    std::vector<std::string> expected = c.ops;
    for (const char *op : {"receipt_open", "sale", "payment", "receipt_close"})
        expected.push_back(op);
    auto all = ops();
    all.erase(std::remove(all.begin(), all.end(), "nonfiscal_open"), all.end());
    if (c.unknown) {
        // Settled as unknown: no answer, the file kept taken, the next receipt printed.
        EXPECT_TRUE(answer.empty()) << answer;
        EXPECT_TRUE(NamesIn(records()).empty());
        EXPECT_FALSE(UnsettledReceiptsWaiting());
        EXPECT_THAT(responseOf("next.inp"), HasSubstr(",2,Ok;"));
        auto left = NamesIn(scan());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(left[0].ends_with(".preluat"));
        EXPECT_EQ(all, expected);
        sim_.expectNothingExecutedTwice();
        return;
    }
    ASSERT_FALSE(answer.empty()) << ::testing::PrintToString(log_->messages());
    if (c.printed) {
        EXPECT_THAT(answer, Not(HasSubstr("Bonul nu a fost tiparit")));
        EXPECT_THAT(answer, HasSubstr(",2,Ok;"));
    } else {
        EXPECT_THAT(answer, HasSubstr("Bonul nu a fost tiparit: casa nu a raspuns in timpul "
                                      "bonului"));
    }
    if (c.fiscal && c.printed) {
        auto nrb = NamesIn(response());
        EXPECT_EQ(std::count_if(nrb.begin(), nrb.end(),
                                [](const std::string &n) { return n.ends_with(".nrb"); }),
                  2);
    }
    EXPECT_TRUE(fs::exists(executed() / ("bon.inp_" + stampOf("bon.inp") + ".txt")));
    EXPECT_TRUE(NamesIn(records()).empty());
    EXPECT_FALSE(UnsettledReceiptsWaiting());
    // Then the next receipt printed; nothing twice.
    EXPECT_THAT(responseOf("next.inp"), HasSubstr(",2,Ok;"));
    EXPECT_TRUE(NamesIn(scan()).empty());
    EXPECT_EQ(all, expected);
    sim_.expectNothingExecutedTwice();
    EXPECT_EQ(sim_.sim->state().value("receipt", json::object()).value("kind", ""), "none");
}

INSTANTIATE_TEST_SUITE_P(Points, LostAnswerOnSimulator,
                         ::testing::Combine(::testing::Values(DeviceFamily::Datecs,
                                                              DeviceFamily::Daisy),
                                            ::testing::ValuesIn(kLostAnswers)),
                         [](const auto &info) {
                             return std::string(familyName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

class SettleOnSimulator : public IntakeOnSimulator {
protected:
    std::string records() const { return (scan().parent_path() / "bonuri-in-curs").string(); }
    // A JSON receipt's record as its handler writes it before the first command.
    UnfinishedReceipt record(const std::string &name) {
        UnfinishedReceipt r;
        r.road = std::string(kRoadJsonReceipt);
        r.source = "http";
        r.receipt = name;
        r.responseFile = (response() / name).string();
        r.serialNumber = info_->SerialNumber;
        r.kind = std::string(kKindFiscal);
        r.phase = std::string(kPhaseTaken);
        return r;
    }
    void keep(const UnfinishedReceipt &r, int age) {
        std::string path = records() + "/" + r.receipt + ".json";
        fs::create_directories(records());
        writeFile(path, UnfinishedReceiptJson(r));
        timespec times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    std::vector<SettledReceipt> settle() {
        return SettleUnfinishedReceipts({.link = *sim_.link,
                                         .info = *info_,
                                         .cfg = &config_,
                                         .log = logger_,
                                         .events = &events_,
                                         .clock = &clock_,
                                         .dir = records(),
                                         .atStart = true});
    }
};

TEST_F(SettleOnSimulator, OnlyTheNewestUnansweredRecordOfTheSameDeviceIsJudged) {
    auto answered = record("a.json");
    writeFile(answered.responseFile, "{}");
    keep(answered, 1);
    auto older = record("older.json");
    older.phase = std::string(kPhaseOpened);
    older.basis = {.zNumber = 1, .receiptsInZ = 0};
    keep(older, 20);
    auto other = record("other.json");
    other.serialNumber = "XY000000";
    keep(other, 10);
    // Neither unanswered record proves anything: the older one is outlived by a newer record,
    // the newer one names another device. Each is answered so, for a check on the device.
    auto settled = settle();

    ASSERT_EQ(settled.size(), 3u);
    EXPECT_EQ(settled[0].receipt, "a.json");
    EXPECT_EQ(settled[0].outcome, SettledOutcome::Answered);
    EXPECT_EQ(settled[1].receipt, "older.json");
    EXPECT_EQ(settled[1].outcome, SettledOutcome::Unknown);
    EXPECT_EQ(settled[2].receipt, "other.json");
    EXPECT_EQ(settled[2].outcome, SettledOutcome::Unknown);
    EXPECT_EQ(readFile(answered.responseFile), "{}");
    for (const char *name : {"older.json", "other.json"}) {
        auto reply = nlohmann::json::parse(readFile(response() / name));
        EXPECT_EQ(reply["statusCode"], 400);
        EXPECT_EQ(reply["errorMessages"][0]["errorCode"], "OUTCOME_UNKNOWN");
    }
    EXPECT_TRUE(NamesIn(records()).empty());
    EXPECT_EQ(eventLines().size(), 2u);
    EXPECT_TRUE(sim_.sim->ledger().empty());
}

// An empty reply file (what a full disk left before replies were written whole) or a cut one
// is no answer: the receipt is judged by the device and its reply written whole.
TEST_F(SettleOnSimulator, AnEmptyOrCutReplyFileIsNoAnswer) {
    for (std::string left : {"", "{\n \"statusCode\": 200,\n \"succ"}) {
        auto r = record("bon.json");
        writeFile(r.responseFile, left);
        keep(r, 1);
        auto settled = settle();
        ASSERT_EQ(settled.size(), 1u) << left;
        EXPECT_EQ(settled[0].outcome, SettledOutcome::NotPrinted) << left;
        auto reply = nlohmann::json::parse(readFile(r.responseFile), nullptr, false);
        ASSERT_TRUE(reply.is_object()) << readFile(r.responseFile);
        EXPECT_EQ(reply["success"], false);
        EXPECT_TRUE(NamesIn(records()).empty());
    }
}

TEST_F(SettleOnSimulator, AJsonReceiptTheDeviceNeverClosedIsAnsweredAsNotPrinted) {
    keep(record("bon.json"), 1);
    auto settled = settle();

    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].outcome, SettledOutcome::NotPrinted);
    auto reply = nlohmann::json::parse(readFile(response() / "bon.json"));
    EXPECT_EQ(reply["statusCode"], 400);
    EXPECT_EQ(reply["success"], false);
    EXPECT_THAT(reply["errorMessages"][0]["message"].get<std::string>(),
                HasSubstr("driverul s-a oprit inainte ca bonul sa fie inchis pe casa"));
    auto lines = eventLines();
    ASSERT_EQ(lines.size(), 1u);
    auto event = nlohmann::json::parse(lines[0].substr(5));
    EXPECT_EQ(event["event"], "receipt_settled");
    EXPECT_EQ(event["outcome"], "not_printed");
    EXPECT_EQ(event["source"], "http");
    EXPECT_EQ(event["receipt"], "bon.json");
}

// A record of the driver before the records had phases reads as what it was.
TEST(UnfinishedReceiptText, ARecordOfAnEarlierDriverReadsAsItsPhase) {
    for (bool opened : {false, true}) {
        auto r = ParseUnfinishedReceipt(
            std::string(R"({"drum":"json","sursa":"http","bon":"b.json","id":"x",)") +
            R"("fisierRaspuns":"/r/b.json","inceput":"t","serieCasa":"DT1","modNormal":true,)" +
            R"("raportZ":4,"bonuriInRaportZ":7,"deschis":)" + (opened ? "true" : "false") +
            R"(,"numarBon":"12"})");
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->kind, kKindFiscal);
        EXPECT_EQ(r->phase, opened ? kPhaseOpened : kPhaseTaken);
        EXPECT_EQ(r->basis, (device::ReceiptBasis{.zNumber = 4, .receiptsInZ = 7}));
        EXPECT_EQ(r->receiptNumber, "12");
    }
    // A record written now reads back whole, counters that are not known left out.
    UnfinishedReceipt now{.road = std::string(kRoadReceiptFile),
                          .receipt = "b.inp",
                          .responseFile = "/r/b.inp_s.txt",
                          .kind = std::string(kKindFiscal),
                          .phase = std::string(kPhaseOpened),
                          .basis = {.receiptsInZ = 3, .lastReceipt = 41},
                          .workingPath = "/s/b.inp_s.preluat",
                          .listedName = "b.inp",
                          .stamp = "s",
                          .responseLines = {"S,1,X,1,Ok;"}};
    std::string text = UnfinishedReceiptJson(now);
    EXPECT_THAT(text, Not(HasSubstr("raportZ")));
    auto back = ParseUnfinishedReceipt(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->basis, now.basis);
    EXPECT_EQ(back->responseLines, now.responseLines);
    EXPECT_EQ(back->phase, kPhaseOpened);
    EXPECT_FALSE(back->outcome);

    // The outcome of a receipt waiting for space reads back with its lines and numbers.
    now.phase = std::string(kPhaseAnswerWaits);
    now.outcome = ReceiptRunResult{.ListaComenzi = now.responseLines,
                                   .BonVanzare = true,
                                   .BonExecutatCuSucces = true,
                                   .InformatiiNumarBon = ReceiptNumbers{"41", "7", "3"},
                                   .Observatii = "o"};
    auto waits = ParseUnfinishedReceipt(UnfinishedReceiptJson(now));
    ASSERT_TRUE(waits.ok()) << waits.error().text();
    ASSERT_TRUE(waits->outcome);
    EXPECT_EQ(waits->outcome->ListaComenzi, now.responseLines);
    EXPECT_TRUE(waits->outcome->BonExecutatCuSucces);
    EXPECT_TRUE(waits->outcome->BonVanzare);
    EXPECT_EQ(waits->outcome->Observatii, "o");
    ASSERT_TRUE(waits->outcome->InformatiiNumarBon);
    EXPECT_EQ(waits->outcome->InformatiiNumarBon->NumarBonCurent, "41");
    EXPECT_EQ(waits->outcome->InformatiiNumarBon->NumarRaportZ, "7");
    EXPECT_EQ(waits->outcome->InformatiiNumarBon->NumarTotaleBonuriZ, "3");
    EXPECT_FALSE(waits->written.executedCopy || waits->written.numberFile ||
                 waits->written.response);
    // So do the result files already in place, which are not written again.
    now.written = WrittenResults{.executedCopy = false, .numberFile = true, .response = true};
    auto answered = ParseUnfinishedReceipt(UnfinishedReceiptJson(now));
    ASSERT_TRUE(answered.ok()) << answered.error().text();
    EXPECT_FALSE(answered->written.executedCopy);
    EXPECT_TRUE(answered->written.answered());
    // Without its outcome it is refused.
    std::string cut = UnfinishedReceiptJson(now);
    cut = cut.substr(0, cut.find(",\"rezultat\"")) + "}";
    EXPECT_FALSE(ParseUnfinishedReceipt(cut).ok());
}

} // namespace
} // namespace morvane::intake::testing
