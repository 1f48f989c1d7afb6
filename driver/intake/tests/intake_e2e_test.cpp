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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string sale(const std::string &article) {
    return "S,1,______,_,__;" + article + ";2.5;2;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n";
}

class IntakeOnSimulator : public IntakeFixture {
protected:
    IntakeOnSimulator() : sim_(DeviceFamily::Datecs, true) {
        sim_.timings.writePause = 1ms;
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

// Passes what the receipt code tells on to the real record, and keeps the record's text after
// each step.
class RecordSpy : public receipt::ReceiptOutcomeRecorder {
public:
    RecordSpy(receipt::ReceiptOutcomeRecorder &real, const UnfinishedReceiptRecord &record)
        : real_(real), record_(record) {}
    void beforeOpen(const receipt::ReceiptOpening &o) override {
        real_.beforeOpen(o);
        texts.push_back(readFile(record_.path()));
    }
    void opened(std::string_view f) override {
        real_.opened(f);
        texts.push_back(readFile(record_.path()));
    }
    std::vector<std::string> texts;

private:
    receipt::ReceiptOutcomeRecorder &real_;
    const UnfinishedReceiptRecord &record_;
};

TEST_F(IntakeOnSimulator, AFiscalReceiptFileKeepsItsRecordFromBeforeTheOpenToItsResults) {
    std::string records = (scan().parent_path() / "bonuri-in-curs").string();
    drop("bon.inp", sale("Lapte"), 1);
    ReceiptProcessing run = processing(true);
    run.unfinishedReceiptsDir = records;
    auto real = DeviceReceiptRun(*sim_.link, *info_, config_);
    std::vector<std::string> texts;
    run.execute = [&](const std::string &text, const Logger &log,
                      receipt::ReceiptOutcomeRecorder *recorder) {
        auto *record = dynamic_cast<UnfinishedReceiptRecord *>(recorder);
        EXPECT_NE(record, nullptr);
        RecordSpy spy(*recorder, *record);
        auto result = real(text, log, &spy);
        texts = spy.texts;
        return result;
    };
    ScanLoop loop(scanSettings(), run, slot_, logger_, clock_);
    clock_.advance(kScanPeriod);
    loop.RunPass(stop_);

    ASSERT_EQ(texts.size(), 2u);
    auto before = ParseUnfinishedReceipt(texts[0]);
    auto opened = ParseUnfinishedReceipt(texts[1]);
    ASSERT_TRUE(before.ok() && opened.ok()) << texts[0];
    auto closes = ledger("receipt_close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(before->road, "fisier");
    EXPECT_EQ(before->listedName, "bon.inp");
    EXPECT_EQ(before->serialNumber, info_->SerialNumber);
    EXPECT_EQ(before->counters.zNumber, closes[0].value("z", -1));
    EXPECT_EQ(before->counters.receiptsInZ, 0);
    EXPECT_FALSE(before->opened);
    EXPECT_EQ(before->responseLines.size(), 2u);
    EXPECT_TRUE(opened->opened);
    EXPECT_EQ(opened->receiptNumber, std::to_string(closes[0].value("receipt", -1)));
    EXPECT_EQ(opened->responseFile,
              (response() / ("bon.inp_" + stampOf("bon.inp") + ".txt")).string());
    // Gone with the step; the results are in place.
    EXPECT_TRUE(NamesIn(records).empty());
    EXPECT_TRUE(NamesIn(scan()).empty());
}

class SettleOnSimulator : public IntakeOnSimulator {
protected:
    std::string records() const { return (scan().parent_path() / "bonuri-in-curs").string(); }
    // A JSON receipt's record as just before its open on the simulator now.
    UnfinishedReceipt record(const std::string &name) {
        UnfinishedReceipt r;
        r.road = std::string(kRoadJsonReceipt);
        r.source = "http";
        r.receipt = name;
        r.responseFile = (response() / name).string();
        r.serialNumber = info_->SerialNumber;
        auto counters = device::ReadReceiptCounters(*sim_.link);
        EXPECT_TRUE(counters.ok());
        r.counters = counters.valueOr({});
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
        return SettleUnfinishedReceipts(*sim_.link, *info_, logger_, events_, clock_, records());
    }
};

TEST_F(SettleOnSimulator, OnlyTheNewestUnansweredRecordOfTheSameDeviceIsJudged) {
    auto answered = record("a.json");
    writeFile(answered.responseFile, "{}");
    keep(answered, 1);
    keep(record("older.json"), 20);
    auto other = record("other.json");
    other.serialNumber = "XY000000";
    keep(other, 10);
    // Neither unanswered record proves anything: the older one is outlived by a newer record,
    // the newer one names another device.
    auto settled = settle();

    ASSERT_EQ(settled.size(), 3u);
    EXPECT_EQ(settled[0].receipt, "a.json");
    EXPECT_EQ(settled[0].outcome, SettledOutcome::Answered);
    EXPECT_EQ(settled[1].receipt, "older.json");
    EXPECT_EQ(settled[1].outcome, SettledOutcome::Unknown);
    EXPECT_EQ(settled[2].receipt, "other.json");
    EXPECT_EQ(settled[2].outcome, SettledOutcome::Unknown);
    EXPECT_EQ(readFile(answered.responseFile), "{}");
    EXPECT_FALSE(fs::exists(response() / "older.json"));
    EXPECT_FALSE(fs::exists(response() / "other.json"));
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

} // namespace
} // namespace morvane::intake::testing
