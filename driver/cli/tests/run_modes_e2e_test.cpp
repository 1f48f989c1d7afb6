// The built driver's long runs against the device simulator executable: a resident driver that
// prints the receipt files dropped into its scan directory and stops in order, the same in
// application mode with its event lines, and the single-receipt-file run.
#include <sys/file.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "morvane/testing/driver_fixture.h"

namespace {

using namespace morvane::cli::testing;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// The ______,_,__ part of each line is what the driver fills in for its answer, as in
// S,1,DT100001,1,Ok.
const std::string kReceipt = "S,1,______,_,__;Paine;2.50;2;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n";

// Adds folder helpers to the fixture: drop feeds the scan directory, and files and waitForFile
// watch the folders where the driver leaves its results.
class DriverRun : public DriverFixture {
protected:
    // Writes a receipt file into the scan directory the way shop software does: under another
    // name first, then renamed.
    void drop(const std::string &name, const std::string &text = kReceipt) {
        std::filesystem::create_directories(dir_ / "bonuri");
        // The temporary name ends in .part, which is not among the monitored extensions .inp and
        // .bon.
        auto part = dir_ / "bonuri" / ("." + name + ".part");
        // The stream is a temporary, closed at the end of this statement, so the whole text is
        // written before the rename. Renaming within one directory is atomic, and the driver
        // cannot pick up half a receipt.
        std::ofstream(part, std::ios::binary) << text;
        std::filesystem::rename(part, dir_ / "bonuri" / name);
    }

    // The files of a folder whose names start with `prefix`.
    std::vector<std::filesystem::path> files(const std::string &folder, const std::string &prefix) {
        std::vector<std::filesystem::path> found;
        // A folder that does not exist yet counts as empty; directory_iterator would throw on it.
        if (!std::filesystem::exists(dir_ / folder))
            return found;
        for (const auto &e : std::filesystem::directory_iterator(dir_ / folder))
            if (e.path().filename().string().starts_with(prefix))
                found.push_back(e.path());
        return found;
    }

    bool waitForFile(const std::string &folder, const std::string &prefix,
                     std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Waits only for a matching name to appear, not for the file's content. On timeout it
        // returns false and the caller decides how to fail.
        while (files(folder, prefix).empty()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

// Every line of `text` that starts with the event marker, as JSON.
std::vector<json> eventLines(const std::string &text) {
    std::vector<json> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("@mrv "))
            events.push_back(json::parse(line.substr(5)));
    return events;
}

TEST_F(DriverRun, AResidentDriverPrintsDroppedFilesAndStopsInOrderOnSigterm) {
    configure({{"rulare", {{"rezident", true}}}});
    auto driver = start({});
    // The files are dropped only after this line appears, so the receipts are found by a scan that
    // is already running.
    ASSERT_TRUE(driver->waitForErr(
        "A fost pornita scanarea directorului de bonuri: " + (dir_ / "bonuri").string() +
        " (extensii de fisier monitorizate: [.inp .bon])"))
        << driver->err();
    drop("bon1.inp");
    drop("bon2.bon");
    ASSERT_TRUE(waitForFile("raspuns", "bon1.inp_")) << driver->err();
    ASSERT_TRUE(waitForFile("raspuns", "bon2.bon_")) << driver->err();
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(2));
    // The prefix can match several answer files, and only the .txt one is compared. The two
    // receipt lines come back numbered 1 and 2 after the serial number.
    for (const auto &file : files("raspuns", "bon1.inp_")) {
        if (file.extension() == ".txt") {
            EXPECT_EQ(readFile(file),
                      "S,1,DT100001,1,Ok;Paine;2.50;2;1;1;1;0;0;;\r\nT,1,DT100001,2,Ok;\r\n");
        }
    }
    EXPECT_THAT(files("executate", "bon1.inp_"), SizeIs(1));
    // The prefix covers both dropped files, so neither may remain in the scan directory.
    EXPECT_TRUE(files("bonuri", "bon").empty());

    driver->signal(SIGTERM);
    // Code 0 shows an orderly exit, as Child reports -1 when a signal ends the process. wait also
    // joins the reader threads, so the output read below is complete.
    EXPECT_EQ(driver->wait(30s), 0);
    std::string err = driver->err();
    auto at = [&](const std::string &text) { return err.find(text); };
    size_t signal = at("Semnal primit: terminated. Se opreste driverul...");
    size_t stopped = at("Driver oprit cu succes.");
    // npos is the largest size_t, so without these two checks a missing stop message would still
    // pass the order comparison.
    ASSERT_NE(signal, std::string::npos) << err;
    ASSERT_NE(stopped, std::string::npos) << err;
    EXPECT_LT(signal, stopped);
    // The device lock taken by the stop is released after the final record.
    EXPECT_NE(err.find("Receipt file unlocked for the next printing...", stopped),
              std::string::npos);
    EXPECT_TRUE(driver->out().ends_with("Inchidere fisier de log...\n")) << driver->out();
    EXPECT_THAT(readFile(dir_ / "morvane.log"), HasSubstr("\"msg\":\"Driver oprit cu succes.\""));
}

TEST_F(DriverRun, InApplicationModeTheEndOfStandardInputStopsTheResidentDriver) {
    configure({{"rulare", {{"rezident", true}}}});
    auto driver = start({}, {"MORVANE_APP=1"}, true);
    ASSERT_TRUE(driver->waitForOut("\"event\":\"ready\"")) << driver->err();
    // No signal is sent in this test; closing the pipe is the whole stop request. The driver
    // nevertheless reports it as an interrupt, where SIGTERM is reported as terminated.
    driver->closeStdin();
    EXPECT_EQ(driver->wait(30s), 0);
    auto events = eventLines(driver->out());
    // Fatal because the lines below index both events. Exactly two also rules out any other event
    // between ready and stopping.
    ASSERT_THAT(events, SizeIs(2)) << driver->out();
    EXPECT_EQ(events[0]["event"], "ready");
    EXPECT_EQ(events[0]["message"], "Driverul rulează.");
    EXPECT_EQ(events[0]["mode"], "rezident");
    EXPECT_EQ(events[0]["model"], "FP-700");
    EXPECT_EQ(events[0]["serial_number"], "DT100001");
    EXPECT_FALSE(events[0].contains("http_port"));
    EXPECT_FALSE(events[0].contains("app_port"));
    EXPECT_EQ(events[1]["event"], "stopping");
    EXPECT_EQ(events[1]["message"], "Driverul se oprește.");
    EXPECT_THAT(driver->err(), HasSubstr("Semnal primit: interrupt. Se opreste driverul..."));
    // Plain console lines for the desktop application.
    EXPECT_THAT(driver->err(), Not(HasSubstr("\x1b[")));
}

TEST_F(DriverRun, ASingleReceiptFileIsPrintedAndMovedToTheExecutedFolder) {
    configure();
    std::ofstream(dir_ / "bon.inp", std::ios::binary) << kReceipt;
    auto r = run({"bon.inp", "-X"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(1));
    EXPECT_TRUE(sim_->ledger("report").empty()); // -X behind the file is only an argument
    EXPECT_FALSE(std::filesystem::exists(dir_ / "bon.inp"));
    EXPECT_THAT(files("executate", "bon.inp_"), SizeIs(1));
    // Only the presence of an answer is required here, not how many files carry it.
    EXPECT_FALSE(files("raspuns", "bon.inp_").empty());

    std::ofstream(dir_ / "bon.txt") << kReceipt;
    auto refused = run({"bon.txt"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.err,
                HasSubstr("Fisier cu extensie nepermisa, extensiile permise sunt: .inp, .bon"));
    // The simulator's ledger keeps the first run's receipt, so a count still at 1 proves that the
    // refused file printed nothing.
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(1));
}

TEST_F(DriverRun, ASingleReceiptFileWhoseDeviceStaysBusyIsNotPrinted) {
    configure({{"echipament", {{"connTimeout", 1}}}});
    std::ofstream(dir_ / "bon.inp", std::ios::binary) << kReceipt;
    // O_CREAT is needed because the driver has not run yet and the lock file may not exist.
    // O_CLOEXEC keeps the descriptor, and the lock that goes with it, out of the driver process.
    int fd = open((dir_ / "morvane.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    // With LOCK_NB a lock held elsewhere fails the test at once instead of blocking it.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    auto r = run({"bon.inp"});
    // Closing releases the lock. It comes after run has returned, so the device looks busy for the
    // driver's whole life.
    close(fd);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Timeout: casa de marcat este ocupata de prea mult timp. "
                                 "Retrimiteti bonul."));
    // No receipt was even opened on the device, and the file stays in place so that it can be sent
    // again.
    EXPECT_TRUE(sim_->ledger("receipt_open").empty());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "bon.inp"));
}

} // namespace
