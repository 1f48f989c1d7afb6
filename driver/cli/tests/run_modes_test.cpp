/*
 * Checks the resident, embedded and single-file runs in process, with fake intake, HTTP and cloud
 * parts in place of the real ones. The RunModes fixture builds a RunModeContext from a config, a
 * recording logger, a stepping clock and a StopChannel. A fake part typically offers the stop
 * signal itself, so the run under test starts, stops and returns without a real signal. What
 * happened is then read from two places: the journal, which gives the order of steps across tasks,
 * and the log records. Device contention is played out with LockFile objects on the fixture's lock
 * path, usually freed by the clock after a chosen number of waits.
 */
#include "morvane/cli/run_modes.h"
#include <algorithm>

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "morvane/testing/temp_dir.h"
#include "run_support.h"

namespace morvane::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// What the fake intake saw, in order, shared with its tasks.
struct Journal {
    // Guards entries, because the hooks that call add may run on task threads while the test body
    // reads.
    std::mutex mu;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mu);
        entries.push_back(std::move(entry));
    }
    // Returns a copy taken under the lock, so a test can search and erase in it while a task may
    // still be adding.
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return entries;
    }
};

// A clock whose waits advance at once and that runs `onSleep` after each one.
struct StepClock : FakeClock {
    // Receives the number of waits so far, counting the one just made, so the first call gets 1. A
    // test uses it to change the world at an exact wait, for example to free the device lock. Left
    // empty, it does nothing.
    std::function<void(size_t)> onSleep;
    // Lets the base record the wait first, so that sleeps().size() already includes it when
    // onSleep runs. The result is true whatever the base returned, so no wait here is reported as
    // cut short.
    bool sleepFor(Duration d, const Context *ctx) override {
        FakeClock::sleepFor(d, ctx);
        if (onSleep)
            onSleep(sleeps().size());
        return true;
    }
};

// Holds everything a run needs as members, so that the hooks, which capture this, can reach the
// channel, the journal and the directories for as long as the tasks live. Declaration order
// matters here, since members are built from top to bottom and destroyed in reverse.
class RunModes : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_ = DefaultConfig();
        // Three seconds is the limit a single-file run waits for a busy device. At one try per
        // 100ms, that makes the 30 waits expected by the last test.
        cfg_.Echipament->ConnectionTimeout = 3;
        cfg_.Rulare->DirectorBonuri = (dir_ / "bonuri").string();
        cfg_.General->DirectorBonuriExecutate = (dir_ / "executate").string();
        cfg_.General->DirectorBonuriRaspuns = (dir_ / "raspuns").string();
        cfg_.General->DirectorRapoarteAnaf = (dir_ / "ANAF").string();
        // A fatal assertion in SetUp keeps the test body from running on a config that the program
        // itself would refuse.
        ASSERT_TRUE(cfg_.ValidateConfig().ok());
        lockPath_ = (dir_ / "morvane.lock").string();
    }

    // Wires the members into a run. Tests that change cfg_ or parts_ do so before calling it, so
    // the run sees their hooks and settings. The close function only writes to the journal, which
    // shows when the device would be closed relative to the other steps.
    RunModeContext context() {
        RunModeContext run{
            cfg_,      env_,   rec_.logger, link_,
            info_,     parts_, stop_,       [this] { journal_.add("device closed"); },
            onReturn_, tasks_};
        run.lockPath = lockPath_;
        // With the stepping clock, waits for the device lock take no real time and can be counted.
        run.clock = &clock_;
        return run;
    }

    // A parse failure is reported without ending the test, because a fatal assertion cannot be
    // used in a function that returns a value.
    CommandLine commandLine(std::vector<std::string> args) {
        CommandLine cl;
        EXPECT_TRUE(cl.parse(std::move(args)).ok());
        return cl;
    }

    ::morvane::testing::TempDir temp_{"morvane-run-modes"};
    // Initialised from temp_, so it has to stay declared after it.
    std::filesystem::path dir_ = temp_.path();
    Config cfg_;
    Environment env_;
    testing::RecordingLogger rec_;
    std::shared_ptr<Link> link_ = testing::silentLink();
    std::shared_ptr<DeviceInformation> info_ = std::make_shared<DeviceInformation>();
    DriverParts parts_;
    // Hooks offer signals straight into this channel, so nothing has to be raised in the test
    // process.
    StopChannel stop_;
    // Collects what the run leaves for its caller to do on return. The tests that care run it by
    // hand, last entry first.
    Deferred onReturn_;
    std::string lockPath_;
    StepClock clock_;
    Journal journal_;
    // Last: the run's tasks end before what they use.
    TaskGroup tasks_;
};

// Follows one resident run from start to stop. The scan hook takes the device lock and then asks
// for the stop, so the stop has to cancel the scan, wait until the fifth wait frees the lock, and
// only then close the device.
TEST_F(RunModes, AResidentRunStopsInOrderAndWaitsForTheReceiptInProgress) {
    cfg_.Rulare->Rezident = true;
    cfg_.Rulare->FTPServer = "127.0.0.1";
    cfg_.Rulare->FTPIntervalInSeconds = 60;
    // Shared ownership lets the hooks set these promises from their own tasks, whichever of the
    // run and the tasks finishes first.
    auto scanEnded = std::make_shared<std::promise<void>>();
    auto ftpEnded = std::make_shared<std::promise<void>>();
    // The scan loop prints a receipt that holds the device lock for five more waits.
    auto receipt = std::make_shared<LockFile>(lockPath_);
    parts_.intake.recoverInterruptedReceipts = [this](const Config &, const Logger &) {
        journal_.add("interrupted receipts");
    };
    parts_.intake.removeLeftoverCloudFiles = [this](const std::string &dir, const Logger &) {
        journal_.add("leftover cloud files in " + dir);
    };
    parts_.intake.reportTakenReceipts = [this](const std::string &, const Logger &) {
        journal_.add("taken receipts");
    };
    parts_.intake.printRezidentReceiptFiles = [this, receipt, scanEnded](const ReceiptRunContext &r,
                                                                         const Context &scan,
                                                                         CloudCommandSlot &slot) {
        EXPECT_EQ(r.executedDir, (dir_ / "executate").string());
        EXPECT_EQ(r.responseDir, (dir_ / "raspuns").string());
        EXPECT_EQ(slot.load(), "");
        // The lock has to be taken before the stop is offered below. In the other order the stop
        // could find the device free and skip the wait this test is about.
        EXPECT_TRUE(*receipt->tryLock());
        journal_.add("scan loop started");
        // Offering the signal from inside the scan loop guarantees that the loop has started
        // before the stop begins.
        stop_.offer(SIGTERM);
        scan.wait();
        journal_.add("scan loop cancelled");
        scanEnded->set_value();
    };
    parts_.intake.VerifyFilesInFTPFolder = [this, ftpEnded](const Context &scan,
                                                            Clock::Duration period, const Config &,
                                                            const Logger &) {
        // The configured FTPIntervalInSeconds of 60 reaches the part as a duration of 60s.
        EXPECT_EQ(period, 60s);
        scan.wait();
        ftpEnded->set_value();
    };
    // Runs inside the stop's wait for the device. Waits 1 to 4 leave the lock held; wait 5 frees
    // it, so the next try succeeds and "receipt done" is noted before "device closed".
    clock_.onSleep = [this, receipt](size_t n) {
        if (n == 5) {
            (void)receipt->unlock();
            journal_.add("receipt done");
        }
    };
    auto run = context();
    RunEnd end = runResident(run);
    EXPECT_EQ(end.code, 0);
    EXPECT_FALSE(end.exit);
    // The loops finish on their own tasks, so each gets up to five real seconds to show that the
    // stop's cancellation reached it.
    ASSERT_EQ(scanEnded->get_future().wait_for(5s), std::future_status::ready);
    ASSERT_EQ(ftpEnded->get_future().wait_for(5s), std::future_status::ready);
    // The scan task notes its cancellation on its own thread after the stop cancelled it, so
    // that note may land anywhere after the start; the stop's own steps keep their order.
    auto journal = journal_.all();
    auto cancelled = std::find(journal.begin(), journal.end(), "scan loop cancelled");
    ASSERT_NE(cancelled, journal.end());
    // Three intake steps and "scan loop started" take positions 0 to 3, so the cancellation can
    // come at position 4 at the earliest. It is then erased, leaving a list whose order is fixed.
    EXPECT_GT(cancelled - journal.begin(), 3);
    journal.erase(cancelled);
    EXPECT_THAT(journal, ElementsAre("interrupted receipts",
                                     "leftover cloud files in " + (dir_ / "bonuri").string(),
                                     "taken receipts", "scan loop started", "receipt done",
                                     "device closed"));
    auto messages = rec_.log->messages();
    // The new-version report runs beside the run on a task of its own, so its record (a failed
    // check: this build has no release server) may land anywhere, or after the run's end.
    std::erase_if(messages, [](const std::string &m) {
        return m.starts_with("Verificarea versiunii noi Morvane");
    });
    // Two start-up records and three stop records make five. The check is fatal because the code
    // below indexes the list and steps two past its beginning.
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages[0], "Pornire driver morvane v2.0.1 in modul rezident. Va rugam sa nu "
                           "inchideti aceasta fereastra!");
    EXPECT_EQ(messages[1],
              "A fost pornita scanarea directorului de bonuri: " + (dir_ / "bonuri").string() +
                  " (extensii de fisier monitorizate: [.inp .bon])");
    EXPECT_THAT(std::vector<std::string>(messages.begin() + 2, messages.end()),
                ElementsAre("Semnal primit: terminated. Se opreste driverul...",
                            "Se asteapta finalizarea bonului in curs inainte de oprire...",
                            "Driver oprit cu succes."));
    // The device lock taken by the stop is released when the run returns.
    LockFile other(lockPath_);
    // A second LockFile on the same path cannot get the lock yet: the run has returned, but its
    // deferred release has not been executed.
    EXPECT_FALSE(*other.tryLock());
    // Deferred actions are run in reverse order of registration, so that later ones are undone
    // before those they may build on.
    for (auto it = onReturn_.rbegin(); it != onReturn_.rend(); ++it)
        (*it)();
    EXPECT_TRUE(*other.tryLock());
    EXPECT_EQ(rec_.log->messages().back(), "Receipt file unlocked for the next printing...");
}

// A receipt that still holds the device when the wait for it ends (its request outlasting the
// server's graceful shutdown) is cut: the link is closed before the server lets its requests go,
// so that nothing the request does after that reaches the device.
TEST_F(RunModes, AnEmbeddedRunClosesTheDeviceUnderAReceiptThatOutlastsTheWait) {
    // The lock taken here is never released during the run, so the wait for the device must run
    // out. The graceful shutdown reports a passed deadline as well, which leads to the forced
    // path: close the device, then let the requests go.
    cfg_.Rulare->Embedded = true;
    LockFile receipt(lockPath_);
    ASSERT_TRUE(*receipt.tryLock());
    parts_.http.StartHttpServer = [this](const Config &, Link &, DeviceInformation &,
                                         const Logger &) -> ServerShutdown {
        // The stop is already waiting in the channel when the server start returns, so the run
        // goes directly into its shutdown.
        stop_.offer(SIGTERM);
        // The first function is the graceful shutdown, which here runs out of time. The second
        // closes what is left, and its true means that the remaining requests ended.
        return ServerShutdown{[](std::chrono::milliseconds) { return Status(ErrDeadlineExceeded); },
                              [this](std::chrono::milliseconds) {
                                  journal_.add("http requests let go");
                                  return true;
                              }};
    };
    auto run = context();
    // Shortens the wait for the device; the same 2s shows up in the expected record about the
    // device still being busy.
    run.idleLimit = 2s;
    EXPECT_EQ(runEmbedded(run).code, 0);
    // The order is the point: with the two swapped, a released request could still write to the
    // device.
    EXPECT_THAT(journal_.all(), ElementsAre("device closed", "http requests let go"));
    EXPECT_THAT(rec_.log->messages(),
                ElementsAre("Semnal oprire primit. Se inchide serverul HTTP...",
                            "Eroare la oprirea serverului HTTP",
                            "Se asteapta finalizarea bonului in curs inainte de oprire...",
                            "Casa este inca ocupata dupa 2s; driverul se opreste oricum.",
                            "Legatura cu casa s-a inchis definitiv in timpul bonului in curs: "
                            "casei nu i se mai trimite nimic, iar rezultatul bonului se "
                            "stabileste la pornirea urmatoare a driverului.",
                            "Server HTTP oprit dupa terminarea cererilor in curs.",
                            "Driver oprit."));
    // A shutdown that only ran out of time is expected while a receipt is printing, so its record
    // must be Info and must not also appear as Error.
    EXPECT_TRUE(rec_.log->has(LogLevel::Info, "Eroare la oprirea serverului HTTP"));
    EXPECT_FALSE(rec_.log->has(LogLevel::Error, "Eroare la oprirea serverului HTTP"));
}

// Cloud settings like these do launch in the first case of the table test below, where a Launch
// part is set. Here the cloud parts are left empty, so the run must warn, carry on without the
// cloud and still stop normally.
TEST_F(RunModes, AnEnrolledDeviceInAResidentRunGoesOnWithoutTheCloud) {
    cfg_.Rulare->Rezident = true;
    cfg_.Cloud.Active = true;
    cfg_.Cloud.EnrollmentUUID = "123e4567-e89b-12d3-a456-426614174000";
    parts_.intake.printRezidentReceiptFiles = [this](const ReceiptRunContext &, const Context &scan,
                                                     CloudCommandSlot &) {
        stop_.offer(SIGINT);
        scan.wait();
    };
    auto run = context();
    EXPECT_EQ(runResident(run).code, 0);
    EXPECT_TRUE(rec_.log->has(LogLevel::Warn, "Cloud nu poate fi activat"));
    EXPECT_TRUE(rec_.log->has(LogLevel::Info, "Semnal primit: interrupt. Se opreste driverul..."));
}

// Runs a table of configs through the resident or embedded mode and checks three things for each:
// whether the cloud was launched, which refusal was logged, and that the cloud stop comes before
// the HTTP server's shutdown.
TEST_F(RunModes, TheCloudStartsOnlyForAnEnrolledDeviceThatCanCarryItAndStopsFirst) {
    struct Case {
        const char *name;
        // Applied on top of a base config that is resident, active and enrolled, so each case
        // states only how it differs from one that launches.
        std::function<void(Config &)> change;
        bool launched;
        std::string refusal; // the error of "Cloud nu poate fi activat", if any
    };
    const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
    // Two kinds of "not launched" are kept apart. Cloud switched off or an invalid enrollment id
    // is silent, while an enrolled device that cannot carry the cloud gets a warning with the
    // reason. In the last case Rezident stays true and Embedded is added, so both modes are on and
    // the cloud is refused.
    std::vector<Case> cases = {
        {"enrolled resident", [](Config &) {}, true, ""},
        {"enrolled embedded",
         [](Config &c) {
             c.Rulare->Rezident = false;
             c.Rulare->Embedded = true;
         },
         true, ""},
        {"cloud off", [](Config &c) { c.Cloud.Active = false; }, false, ""},
        {"no valid enrollment", [](Config &c) { c.Cloud.EnrollmentUUID = "123e4567"; }, false, ""},
        {"daisy", [](Config &c) { c.Echipament->TipEchipament = "daisy"; }, false,
         "Cloud necesita un echipament Datecs configurat"},
        {"both long-run modes", [](Config &c) { c.Rulare->Embedded = true; }, false,
         "Cloud necesita modul rezident sau embedded"},
    };
    parts_.intake.printRezidentReceiptFiles = [this](const ReceiptRunContext &, const Context &scan,
                                                     CloudCommandSlot &) {
        stop_.offer(SIGTERM);
        scan.wait();
        journal_.add("scan loop cancelled");
    };
    parts_.http.StartHttpServer = [this](const Config &, Link &, DeviceInformation &,
                                         const Logger &) -> ServerShutdown {
        stop_.offer(SIGTERM);
        // Reports a clean shutdown, so no requests are left over and the second function can stay
        // empty.
        return ServerShutdown{[this](std::chrono::milliseconds) {
                                  journal_.add("http server shut down");
                                  return okStatus();
                              },
                              {}};
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a new config each time, so that one case's change does not leak into the
        // next.
        cfg_ = DefaultConfig();
        cfg_.Echipament->ConnectionTimeout = 3;
        cfg_.Rulare->DirectorBonuri = (dir_ / "bonuri").string();
        cfg_.Rulare->Rezident = true;
        cfg_.Cloud.Active = true;
        cfg_.Cloud.EnrollmentUUID = uuid;
        c.change(cfg_);
        journal_.entries.clear();
        // The recorder keeps the records of earlier cases. Remembering its size lets the check
        // below look only at what this case added.
        size_t earlier = rec_.log->records().size();
        // Stands for the cloud's own end signal, returned by Launch. Stop must be given a signal
        // exactly in the cases that launched.
        Context done = Context::WithCancel(Context::Background());
        std::optional<Context> launchedWith;
        // The hooks capture this iteration's locals by reference, so they are replaced on every
        // pass, before the run's context is built.
        parts_.cloud.Launch = [&](const Context &ctx, std::shared_ptr<Link>,
                                  std::shared_ptr<DeviceInformation>, const Config &,
                                  std::shared_ptr<CloudCommandSlot> slot, const Logger &) {
            EXPECT_NE(slot, nullptr);
            launchedWith = ctx;
            journal_.add("cloud launched");
            return std::optional<Context>(done);
        };
        parts_.cloud.Stop = [&](const std::function<void()> &cancel,
                                const std::optional<Context> &signal, const Logger &) {
            EXPECT_EQ(signal.has_value(), c.launched);
            journal_.add("cloud stopped");
            cancel();
            // Calling cancel must end the very context that Launch was given. Without a launch
            // there is no context to look at.
            if (launchedWith) {
                EXPECT_TRUE(launchedWith->done());
            }
        };
        auto run = context();
        // The case with both modes on takes the embedded road, since Embedded is asked first.
        RunEnd end = cfg_.Rulare->Embedded ? runEmbedded(run) : runResident(run);
        EXPECT_EQ(end.code, 0);
        auto journal = journal_.all();
        // The flag compares as a number: exactly one launch when true, none when false.
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "cloud launched"), c.launched);
        // The cloud is stopped before the HTTP server (the scan task notes its own end on its
        // thread, at any time after the stop).
        auto stopped = std::find(journal.begin(), journal.end(), "cloud stopped");
        // Stop is expected in every case, even when nothing was launched.
        ASSERT_NE(stopped, journal.end());
        auto http = std::find(journal.begin(), journal.end(), "http server shut down");
        // Only embedded runs start the HTTP server, so a resident case has no such entry to
        // compare.
        if (http != journal.end()) {
            EXPECT_LT(stopped, http);
        }
        auto records = rec_.log->records();
        std::vector<std::string> refusals;
        for (size_t i = earlier; i < records.size(); ++i)
            if (records[i].level == LogLevel::Warn && records[i].msg == "Cloud nu poate fi activat")
                refusals.push_back(records[i].error);
        if (c.refusal.empty())
            EXPECT_THAT(refusals, IsEmpty());
        else
            EXPECT_THAT(refusals, ElementsAre(c.refusal));
    }
}

// Separates two ways of having no file. An empty command line logs a notice and asks for the
// process to exit with code 0; with an option such as -listare, exit stays false and the caller
// goes on.
TEST_F(RunModes, ASingleReceiptFileRunWithoutAFileEndsAtOnce) {
    auto run = context();
    RunEnd none = runSingleReceiptFile(run, commandLine({}));
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(none.exit);
    EXPECT_TRUE(rec_.log->has(LogLevel::Info, "Nu exista fisier pentru comanda si nici driverul "
                                              "nu ruleaza in mod rezident."));
    RunEnd option = runSingleReceiptFile(run, commandLine({"-listare"}));
    EXPECT_EQ(option.code, 0);
    EXPECT_FALSE(option.exit);
}

TEST_F(RunModes, AReceiptFileThatCannotBeTakenIsAFatalRecord) {
    // The two files exist so that each is refused for its own reason, size or extension, while
    // missing.inp is never created and fails when its size is read.
    std::ofstream(dir_ / "big.inp") << std::string(209716, 'x');
    std::ofstream(dir_ / "bon.txt") << "x";
    struct Case {
        std::string file;
        std::string record;
    } cases[] = {
        {(dir_ / "bon.txt").string(),
         "Fisier cu extensie nepermisa, extensiile permise sunt: .inp, .bon"},
        {(dir_ / "missing.inp").string(), "Problema citire marime fisier bon"},
        {(dir_ / "big.inp").string(), "Problema verificare marime fisier bon"},
    };
    bool printed = false;
    parts_.intake.printSingleReceiptFile = [&](const ReceiptRunContext &, LockFile &,
                                               const std::string &,
                                               const std::string &) { printed = true; };
    // All cases share one recorder, but their expected texts differ, so a record of an earlier
    // case cannot satisfy a later check.
    for (const auto &c : cases) {
        auto run = context();
        RunEnd end = runSingleReceiptFile(run, commandLine({c.file}));
        EXPECT_EQ(end.code, 1) << c.file;
        EXPECT_TRUE(end.exit) << c.file;
        EXPECT_TRUE(rec_.log->has(LogLevel::Fatal, c.record)) << c.file;
    }
    // Every refusal has to come before the printing part is reached.
    EXPECT_FALSE(printed);
}

TEST_F(RunModes, AReceiptFileIsPrintedOnceTheDeviceLockIsFree) {
    std::string file = (dir_ / "bon.inp").string();
    std::ofstream(file) << "S,1,______,_,__;Paine;1.00;1.000;1;1;1;0;0;\n";
    LockFile other(lockPath_);
    ASSERT_TRUE(*other.tryLock());
    // The lock is freed during the third wait, so the third tick is the one that gets it.
    clock_.onSleep = [&](size_t n) {
        if (n == 3)
            (void)other.unlock();
    };
    std::vector<std::string> ids;
    parts_.intake.printSingleReceiptFile = [&](const ReceiptRunContext &, LockFile &lock,
                                               const std::string &id, const std::string &path) {
        // The printing part receives the lock already held and releases it itself, as this fake
        // does below.
        EXPECT_TRUE(lock.locked());
        EXPECT_EQ(path, file);
        ids.push_back(id);
        (void)lock.unlock();
    };
    auto run = context();
    // The extra option after the file name must not keep the file from being printed.
    RunEnd end = runSingleReceiptFile(run, commandLine({file, "-X"}));
    EXPECT_EQ(end.code, 0);
    EXPECT_TRUE(end.exit);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].size(), 9u);
    EXPECT_THAT(clock_.sleeps(), ElementsAre(100ms, 100ms, 100ms));
    EXPECT_EQ(rec_.log->messages().size(), 3u); // one try record per tick
}

// The lock is held for the whole test, so each try fails until the limit is reached and the run
// ends with code 1 without printing.
TEST_F(RunModes, AReceiptFileWhoseDeviceStaysBusyIsGivenUpAfterTheConnectionTimeOut) {
    std::string file = (dir_ / "bon.inp").string();
    std::ofstream(file) << "x\n";
    LockFile resident(lockPath_);
    ASSERT_TRUE(*resident.tryLock());
    bool printed = false;
    parts_.intake.printSingleReceiptFile = [&](const ReceiptRunContext &, LockFile &,
                                               const std::string &,
                                               const std::string &) { printed = true; };
    auto run = context();
    RunEnd end = runSingleReceiptFile(run, commandLine({file}));
    EXPECT_EQ(end.code, 1);
    EXPECT_TRUE(end.exit);
    EXPECT_FALSE(printed);
    // The ConnectionTimeout of 3 seconds divided by 100ms per wait gives 30 waits.
    EXPECT_EQ(clock_.sleeps().size(), 30u);
    EXPECT_EQ(rec_.log->messages().back(),
              "Timeout: casa de marcat este ocupata de prea mult timp. Retrimiteti bonul.");
}

} // namespace
} // namespace morvane::cli
