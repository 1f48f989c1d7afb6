#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "intake_fixture.h"
#include "morvane/core/text.h"
#include "morvane/intake/scan_loop.h"
#include "morvane/intake/unfinished_receipts.h"
#include "morvane/util/dates.h"
#include "morvane/util/receipt_checks.h"

namespace morvane::intake::testing {
namespace {

using namespace std::chrono_literals;

class ScanLoopTest : public IntakeFixture {
protected:
    ScanSettings settings() const {
        ScanSettings s = scanSettings();
        s.scanDir += "/";
        return s;
    }
    ScanLoop &loop() {
        if (!loop_)
            loop_ = std::make_unique<ScanLoop>(settings(), processing(), slot_, logger_, clock_);
        return *loop_;
    }
    void pass() { loop().RunPass(stop_); }
    // Runs passes 300 ms apart on the fake clock for `span`.
    void passesFor(Clock::Duration span) {
        for (auto end = clock_.steadyNow() + span; clock_.steadyNow() < end;) {
            clock_.advance(kScanPeriod);
            pass();
        }
    }
    // A receipt file modified `age` seconds before a fixed moment.
    void drop(const std::string &name, const std::string &text, int age = 10) {
        writeFile(scan() / name, text);
        timespec times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
        ::utimensat(AT_FDCWD, (scan() / name).c_str(), times, 0);
    }
    size_t sleepsOf(Clock::Duration d) const {
        auto all = clock_.sleeps();
        return static_cast<size_t>(std::count(all.begin(), all.end(), d));
    }

    CloudCommandSlot slot_;
    Context stop_ = Context::WithCancel(Context::Background());
    std::unique_ptr<ScanLoop> loop_;
};

TEST_F(ScanLoopTest, NothingToPrintWritesNoLine) {
    pass();
    writeFile(scan() / "notes.txt", "x");
    fs::create_directory(scan() / "folder.inp");
    writeFile(scan() / kCloudName, "X,1,______,_,__;\r\n");
    pass();
    EXPECT_TRUE(log_->records().empty());
    EXPECT_TRUE(fs::exists(scan() / kCloudName));
}

TEST_F(ScanLoopTest, OldestFilePrintsFirstAndLeavesItsResultFiles) {
    drop("a.inp", "A\r\n", 1);
    drop("b.inp", "B\r\n", 2);
    pass();
    EXPECT_EQ(texts, (std::vector<std::string>{"B\r\n", "A\r\n"}));
    EXPECT_EQ(log_->count("Numar total bonuri valide identificate in director: 2"), 1u);
    EXPECT_TRUE(NamesIn(scan()).empty());
    EXPECT_EQ(NamesIn(executed()).size(), 2u);
    EXPECT_EQ(NamesIn(response()).size(), 2u);
    // The device lock is free again.
    LockFile other(lockPath());
    EXPECT_TRUE(other.tryLock().value());
}

TEST_F(ScanLoopTest, FileOverTheLimitNeverPrintsAndIsReportedOnceWhileItStays) {
    drop("big.inp", std::string(kMaxReceiptFileBytes + 1, 'a'), 2);
    drop("fits.inp", std::string(kMaxReceiptFileBytes, 'b'), 1);
    passesFor(2s);
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), static_cast<size_t>(kMaxReceiptFileBytes));
    EXPECT_TRUE(fs::exists(scan() / "big.inp"));
    auto report = log_->find("Probleme la verificarea marimii de fisier bon");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->level, LogLevel::Error);
    EXPECT_EQ(log_->count("Probleme la verificarea marimii de fisier bon"), 1u);

    // Written again: a new file, reported again.
    drop("big.inp", std::string(kMaxReceiptFileBytes + 2, 'a'), 0);
    passesFor(1s);
    EXPECT_EQ(log_->count("Probleme la verificarea marimii de fisier bon"), 2u);
    EXPECT_EQ(texts.size(), 1u);
}

TEST_F(ScanLoopTest, BusyDeviceCostsOneLineAMinuteAndTheFileWaitsItsTurn) {
    LockFile other(lockPath());
    ASSERT_TRUE(other.tryLock().value());
    drop("a.inp", "A\r\n");
    auto busySince = clock_.steadyNow();
    pass();
    passesFor(61s);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(log_->count("Casa este ocupata, 1 bonuri asteapta in director"), 1u);
    EXPECT_EQ(log_->count("Casa este ocupata de 1m0s, 1 bonuri asteapta in director"), 1u);
    EXPECT_EQ(log_->count("Numar total bonuri valide identificate in director: 1"), 1u);
    size_t tries = 0;
    for (const auto &m : log_->messages())
        tries += m.ends_with("Trying to lock file for printing...");
    EXPECT_EQ(tries, 1u);

    ASSERT_TRUE(other.unlock().ok());
    clock_.advance(kScanPeriod);
    pass();
    EXPECT_EQ(texts, std::vector<std::string>{"A\r\n"});
    auto freed = log_->find("Casa a fost eliberata dupa ");
    ASSERT_TRUE(freed);
    auto spell = std::chrono::round<std::chrono::seconds>(clock_.steadyNow() - busySince);
    EXPECT_EQ(freed->msg, "Casa a fost eliberata dupa " + durationText(spell) +
                              ", se reia tiparirea bonurilor");
}

TEST_F(ScanLoopTest, ShortBusySpellEndsWithoutAReleaseLine) {
    LockFile other(lockPath());
    ASSERT_TRUE(other.tryLock().value());
    drop("a.inp", "A\r\n");
    passesFor(10s);
    ASSERT_TRUE(other.unlock().ok());
    passesFor(1s);
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_EQ(log_->count("Casa este ocupata, 1 bonuri asteapta in director"), 1u);
    EXPECT_FALSE(log_->find("Casa a fost eliberata"));
}

TEST_F(ScanLoopTest, CloudCommandFilePrintsOnlyWhileAwaitedAndKeepsItsName) {
    drop(kCloudName, "X,1,______,_,__;\r\n");
    pass();
    EXPECT_TRUE(texts.empty());

    slot_.store(kCloudName);
    std::string seenSlot;
    bool keptName = false;
    answer = [&](const std::string &) {
        seenSlot = slot_.load();
        keptName = fs::exists(scan() / kCloudName);
        return Printed();
    };
    pass();
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_EQ(seenSlot, kCloudName + ":running");
    EXPECT_TRUE(keptName);
    EXPECT_EQ(slot_.load(), "");
    EXPECT_FALSE(fs::exists(scan() / kCloudName));
    auto responses = NamesIn(response());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(morvane::testing::ModeOf(response() / responses[0]), 0600u);
}

TEST_F(ScanLoopTest, CloudRuntimeWithdrawingTheCommandFirstLeavesTheFileUntouched) {
    drop(kCloudName, "X,1,______,_,__;\r\n");
    slot_.store(kCloudName);
    // The cloud runtime gives up between the test of the slot and the take.
    log_->onRecord([&](const LogRecorder::Record &l) {
        if (l.msg.ends_with("Trying to lock file for printing..."))
            slot_.compareAndSwap(kCloudName, "");
    });
    pass();
    EXPECT_TRUE(texts.empty());
    EXPECT_TRUE(fs::exists(scan() / kCloudName));
    EXPECT_EQ(slot_.load(), "");
    LockFile other(lockPath());
    EXPECT_TRUE(other.tryLock().value());
}

TEST_F(ScanLoopTest, FileThatCannotBeTakenWarnsOnceAMinuteAndIsRetried) {
    // The taken name would be too long for the file system, so the rename fails every time.
    std::string name = std::string(240, 'n') + ".inp";
    drop(name, "A\r\n");
    passesFor(59s);
    std::string warning =
        "Bonul " + name + " nu poate fi preluat pentru tiparire si se reincearca.";
    auto count = [&] {
        size_t n = 0;
        for (const auto &m : log_->messages())
            n += m.rfind(warning, 0) == 0;
        return n;
    };
    EXPECT_EQ(count(), 1u);
    passesFor(2s);
    EXPECT_EQ(count(), 2u);
    EXPECT_TRUE(texts.empty());
    EXPECT_TRUE(fs::exists(scan() / name));
}

TEST_F(ScanLoopTest, FileRemovedBeforeTheTakeWarnsNothing) {
    drop("a.inp", "A\r\n");
    log_->onRecord([&](const LogRecorder::Record &l) {
        if (l.msg.ends_with("Trying to lock file for printing..."))
            fs::remove(scan() / "a.inp");
    });
    pass();
    EXPECT_TRUE(texts.empty());
    for (const auto &line : log_->records())
        EXPECT_NE(line.level, LogLevel::Warn) << line.msg;
}

TEST_F(ScanLoopTest, BlankFileGoesToExecutedWithoutResponse) {
    drop("blank.inp", " \r\n\t\r\n");
    pass();
    EXPECT_TRUE(texts.empty());
    EXPECT_TRUE(NamesIn(scan()).empty());
    EXPECT_EQ(NamesIn(executed()),
              std::vector<std::string>{"blank.inp_" + DateTimeNowInFileFormat(clock_) + ".txt"});
    EXPECT_TRUE(NamesIn(response()).empty());
    EXPECT_TRUE(eventLines().empty());
}

TEST_F(ScanLoopTest, FailedReceiptPausesTheQueueWithTheLockHeldUnlessItIsLast) {
    drop("a.inp", "A\r\n", 2);
    drop("b.inp", "B\r\n", 1);
    answer = [](const std::string &) { return Failed({"A,1,X,1,Er;"}); };
    pass();
    EXPECT_EQ(texts.size(), 2u);
    EXPECT_EQ(sleepsOf(kFailedReceiptPause), 1u);
    // The pause comes before the lock is given back.
    auto messages = log_->messages();
    auto pauseAt = std::find_if(messages.begin(), messages.end(),
                                [](const std::string &m) { return m.ends_with("din coada..."); });
    ASSERT_NE(pauseAt, messages.end());
    auto unlockAt = std::find(messages.begin(), messages.end(),
                              "Receipt file unlocked for the next printing...");
    EXPECT_LT(pauseAt, unlockAt);
}

// The pass list holds every entry of the listing, files of other extensions and folders too:
// a failed receipt pauses the queue unless it is the list's last entry by modification time
// (by name among equal times).
TEST_F(ScanLoopTest, FailedReceiptPausesWhenAnyEntryOfTheListingComesAfterIt) {
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> other; // makes the other entry, newest first
        int otherAge;
        size_t pauses;
    } cases[] = {
        {"newer file of another extension", [](const fs::path &p) { writeFile(p, "x"); }, 1, 1},
        {"older file of another extension", [](const fs::path &p) { writeFile(p, "x"); }, 9, 0},
        {"as old, later by name", [](const fs::path &p) { writeFile(p, "x"); }, 5, 1},
        {"newer folder", [](const fs::path &p) { fs::create_directory(p); }, 1, 1},
        {"nothing else", nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(scan());
        fs::create_directories(scan());
        loop_.reset();
        size_t before = sleepsOf(kFailedReceiptPause);
        drop("b.inp", "B\r\n", 5);
        if (c.other) {
            auto other = scan() / "z.dat";
            c.other(other);
            timespec times[2] = {{1700000000 - c.otherAge, 0}, {1700000000 - c.otherAge, 0}};
            ::utimensat(AT_FDCWD, other.c_str(), times, 0);
        }
        answer = [](const std::string &) { return Failed({"B,1,X,1,Er;"}); };
        pass();
        EXPECT_EQ(sleepsOf(kFailedReceiptPause) - before, c.pauses);
    }
}

TEST_F(ScanLoopTest, LockErrorCostsAPauseAndOneLineAMinute) {
    auto s = settings();
    s.lockPath = (base_.path() / "missing" / "morvane.lock").string();
    loop_ = std::make_unique<ScanLoop>(s, processing(), slot_, logger_, clock_);
    drop("a.inp", "A\r\n");
    passesFor(30s);
    EXPECT_TRUE(texts.empty());
    size_t tries = log_->countEnding("Trying to lock file for printing...");
    EXPECT_EQ(log_->countEnding("Eroare locking fisier bon"), 1u);
    EXPECT_GT(tries, 10u);
    EXPECT_EQ(sleepsOf(kLockErrorPause), tries);
}

TEST_F(ScanLoopTest, UnreadableDirectoryIsReportedOnceAMinute) {
    fs::remove_all(scan());
    passesFor(59s);
    EXPECT_EQ(log_->count("Nu s-a putut citi directorul de bonuri. Se reincearca..."), 1u);
    passesFor(2s);
    EXPECT_EQ(log_->count("Nu s-a putut citi directorul de bonuri. Se reincearca..."), 2u);
}

// A regular file when listed, a link to another file by the time it is taken: the link is not
// followed (the file it points at is never printed) and goes back under its name.
TEST_F(ScanLoopTest, UnreadableFileGoesBackUnderItsName) {
    writeFile(base_.path() / "target", "A\r\n");
    drop("link.inp", "B\r\n");
    log_->onRecord([&](const LogRecorder::Record &l) {
        if (l.msg.ends_with("Locked acquired for file link.inp.")) {
            fs::remove(scan() / "link.inp");
            fs::create_symlink(base_.path() / "target", scan() / "link.inp");
        }
    });
    pass();
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(NamesIn(scan()), std::vector<std::string>{"link.inp"});
    bool reported = false;
    for (const auto &l : log_->records())
        reported = reported || l.msg.ends_with("Nu s-a putut citi fisierul link.inp");
    EXPECT_TRUE(reported);
}

// Runs one pass in another thread; a pass that does not end within 10 s is a failure, and a
// pass stuck opening a pipe is let go by opening its other end.
void passWithin10s(const std::function<void()> &pass, const fs::path &pipe = {}) {
    auto done = std::async(std::launch::async, pass);
    if (done.wait_for(10s) == std::future_status::ready)
        return;
    ADD_FAILURE() << "the pass did not end";
    if (!pipe.empty()) {
        int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    done.wait();
}

// Only a regular file is a receipt: a link (to a private file, to a device) and a pipe are
// never read, copied or renamed, told about once, and do not hold up the files behind them.
TEST_F(ScanLoopTest, OnlyRegularFilesArePrintedAndTheRestStaysWhereItIs) {
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> make;
    } cases[] = {
        {"link to a private file",
         [&](const fs::path &at) {
             writeFile(base_.path() / "secret", "S,1,______,_,__;SECRET;1;1;1;1;1;0;0;;\r\n");
             fs::permissions(base_.path() / "secret", fs::perms::owner_read);
             fs::create_symlink(base_.path() / "secret", at);
         }},
        {"link to an endless device",
         [](const fs::path &at) { fs::create_symlink("/dev/zero", at); }},
        {"pipe", [](const fs::path &at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path evil = scan() / "evil.inp";
        c.make(evil);
        timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
        ::utimensat(AT_FDCWD, evil.c_str(), old, AT_SYMLINK_NOFOLLOW);
        drop("next.inp", "NEXT\r\n");
        passWithin10s([&] { passesFor(2s); }, evil);

        EXPECT_EQ(texts, std::vector<std::string>{"NEXT\r\n"});
        EXPECT_EQ(NamesIn(scan()), std::vector<std::string>{"evil.inp"});
        for (const auto &name : NamesIn(executed()))
            EXPECT_EQ(readFile(executed() / name), "NEXT\r\n") << name;
        const std::string told =
            "Fisierul evil.inp din directorul de bonuri nu este un fisier obisnuit";
        EXPECT_EQ(log_->countStarting(told), 1u);
        EXPECT_EQ(log_->find(told)->level, LogLevel::Warn);
        EXPECT_EQ(log_->count("Numar total bonuri valide identificate in director: 1"), 1u);

        fs::remove(evil);
        fs::remove_all(executed());
        fs::create_directories(executed());
        texts.clear();
        log_->clear();
    }
}

// The size is checked on what is read, not on the listing: a file that grows past the limit
// after it was listed is not printed, goes back under its name and is told about once.
TEST_F(ScanLoopTest, FileThatGrowsPastTheLimitAfterTheListingIsNotPrinted) {
    drop("grow.inp", "P,1,______,_,__;text;\r\n");
    log_->onRecord([&](const LogRecorder::Record &l) {
        if (l.msg.ends_with("Locked acquired for file grow.inp.")) {
            std::ofstream out(scan() / "grow.inp", std::ios::app | std::ios::binary);
            out << std::string(kMaxReceiptFileBytes + 100, 'x');
        }
    });
    passesFor(2s);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(NamesIn(scan()), std::vector<std::string>{"grow.inp"});
    EXPECT_TRUE(NamesIn(executed()).empty());
    EXPECT_TRUE(NamesIn(response()).empty());
    EXPECT_EQ(log_->count("Probleme la verificarea marimii de fisier bon"), 1u);
}

// A file that stays in the scan directory under its own name writes its lines once for as
// long as it stays as it is, not every 300 ms; a change to it is told again.
TEST_F(ScanLoopTest, FileThatStaysIsToldOncePerState) {
    struct Case {
        const char *name;
        std::string file;
        std::string text;
        std::string change; // appended to the file after a while
    } cases[] = {
        {"too large", "big.inp", std::string(kMaxReceiptFileBytes + 1, 'a'), "b"},
        // The taken name would be too long for the file system: every take fails.
        {"cannot be taken", std::string(240, 'n') + ".inp", "A\r\n", "B\r\n"},
    };
    auto infoLines = [&] {
        size_t n = 0;
        for (const auto &l : log_->records())
            n += l.level == LogLevel::Info;
        return n;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        drop(c.file, c.text);
        passesFor(1s);
        size_t first = infoLines();
        EXPECT_GE(first, 1u);
        passesFor(30s);
        EXPECT_EQ(infoLines(), first);
        EXPECT_EQ(log_->count("Numar total bonuri valide identificate in director: 1"), 1u);

        std::ofstream(scan() / c.file, std::ios::app | std::ios::binary) << c.change;
        passesFor(1s);
        EXPECT_EQ(log_->count("Numar total bonuri valide identificate in director: 1"), 2u);
        passesFor(10s);
        EXPECT_EQ(log_->count("Numar total bonuri valide identificate in director: 1"), 2u);
        EXPECT_TRUE(texts.empty());
        fs::remove(scan() / c.file);
        log_->clear();
    }
    // Once it can be printed, it prints with its lines.
    drop("big.inp", std::string(kMaxReceiptFileBytes + 1, 'a'));
    passesFor(3s);
    writeFile(scan() / "big.inp", "A\r\n");
    passesFor(1s);
    EXPECT_EQ(texts, std::vector<std::string>{"A\r\n"});
    EXPECT_EQ(log_->countEnding("Trying to lock file for printing..."), 1u);
    EXPECT_EQ(log_->countEnding("Locked acquired for file big.inp."), 1u);
}

TEST_F(ScanLoopTest, StoppedLoopLeavesTheRestOfTheList) {
    drop("a.inp", "A\r\n");
    stop_.cancel();
    pass();
    EXPECT_TRUE(texts.empty());
    EXPECT_TRUE(fs::exists(scan() / "a.inp"));
}

TEST_F(ScanLoopTest, TaskRunsPassesEvery300msUntilStopped) {
    drop("a.inp", "A\r\n");
    std::thread task([&] {
        printRezidentReceiptFiles(stop_, settings(), processing(), slot_, logger_, clock_);
    });
    bool printed = morvane::testing::WaitUntil([&] { return NamesIn(scan()).empty(); });
    stop_.cancel();
    task.join();
    ASSERT_TRUE(printed);
    ASSERT_FALSE(clock_.sleeps().empty());
    EXPECT_EQ(clock_.sleeps().front(), kScanPeriod);
}

// The fake clock stands an hour after the real one: the folder's real times have settled.
void settleFolderTimes(FakeClock &clock) {
    clock.setSystemTime(std::chrono::system_clock::now() + 1h);
}

TEST_F(ScanLoopTest, AnIdleFolderIsListedAgainOnceItChangesAndEveryFewSeconds) {
    settleFolderTimes(clock_);
    for (int i = 0; i < 50; ++i)
        writeFile(scan() / ("other" + std::to_string(i) + ".txt"), "x");
    pass();
    EXPECT_EQ(loop().listings(), 1u);
    // Nothing changed: the passes look at the folder's times only.
    passesFor(kFullListingInterval - 2 * kScanPeriod);
    EXPECT_EQ(loop().listings(), 1u);
    // A file dropped in changes the folder: the next pass lists it and prints the file.
    drop("a.inp", "A\r\n");
    clock_.advance(kScanPeriod);
    pass();
    EXPECT_EQ(texts, (std::vector<std::string>{"A\r\n"}));
    EXPECT_EQ(loop().listings(), 2u);
    // Printing moved the file out: one more listing finds the folder idle again.
    passesFor(2 * kScanPeriod);
    EXPECT_EQ(loop().listings(), 3u);
    // The full listing comes round all the same.
    passesFor(kFullListingInterval);
    EXPECT_EQ(loop().listings(), 4u);
    EXPECT_EQ(NamesIn(scan()).size(), 50u);
}

// A network share may never move the folder's times: the full listing picks the file up.
TEST_F(ScanLoopTest, AFileOnAFolderThatNeverSaysItChangedIsPrintedByTheFullListing) {
    settleFolderTimes(clock_);
    ScanSettings s = settings();
    const DirectoryStamp still{1, 2, 1000s, 1000s};
    s.directoryStamp = [&](const std::string &) { return std::optional<DirectoryStamp>(still); };
    loop_ = std::make_unique<ScanLoop>(s, processing(), slot_, logger_, clock_);
    pass();
    drop("a.inp", "A\r\n");
    passesFor(kFullListingInterval - 2 * kScanPeriod);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(loop().listings(), 1u);
    passesFor(2 * kScanPeriod);
    EXPECT_EQ(texts, (std::vector<std::string>{"A\r\n"}));
    EXPECT_EQ(loop().listings(), 2u);
}

// Times read less than a second after they were set may be followed by a change that carries
// the same times: until they have settled, and while a file waits, every pass lists.
TEST_F(ScanLoopTest, FreshFolderTimesAndWaitingFilesKeepEveryPassListing) {
    ScanSettings s = settings();
    s.directoryStamp = [&](const std::string &) {
        auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
            clock_.systemNow().time_since_epoch());
        return std::optional<DirectoryStamp>(DirectoryStamp{1, 2, now - 500ms, now - 500ms});
    };
    loop_ = std::make_unique<ScanLoop>(s, processing(), slot_, logger_, clock_);
    passesFor(4 * kScanPeriod);
    EXPECT_EQ(loop().listings(), 4u);

    settleFolderTimes(clock_);
    loop_ = std::make_unique<ScanLoop>(settings(), processing(), slot_, logger_, clock_);
    LockFile other(lockPath());
    ASSERT_TRUE(other.tryLock().value());
    drop("a.inp", "A\r\n");
    passesFor(4 * kScanPeriod);
    EXPECT_EQ(loop().listings(), 4u) << "a file waits for the busy device";
    ASSERT_TRUE(other.unlock().ok());
    passesFor(kScanPeriod);
    EXPECT_EQ(texts, (std::vector<std::string>{"A\r\n"}));
}

TEST(ScanLeftovers, TakenFilesAreReportedOnceAndNeverPrinted) {
    morvane::testing::TempDir dir, records;
    writeFile(dir.path() / "bon.inp_2025_03_01_10_15_30_123.preluat", "S\r\n");
    writeFile(dir.path() / "x.preluat", "S\r\n");
    // A taken file whose record waits for a settling is told about by the settling.
    const std::string waiting = "w.inp_2025_03_01_10_15_30_124.preluat";
    writeFile(dir.path() / waiting, "S\r\n");
    UnfinishedReceipt r{.road = std::string(kRoadReceiptFile),
                        .receipt = "w.inp",
                        .responseFile = "/r/w.inp.txt",
                        .serialNumber = "S",
                        .phase = std::string(kPhaseOpened),
                        .workingPath = (dir.path() / waiting).string(),
                        .listedName = "w.inp",
                        .stamp = "s",
                        .executedDir = "/e",
                        .responseDir = "/r"};
    writeFile(records.path() / "w.inp.txt.json", UnfinishedReceiptJson(r));
    auto log = LogRecorder::Make();
    auto report = [&] {
        reportTakenReceipts(dir.path().string(), morvane::testing::CaptureLogger(log),
                            records.path().string());
    };
    report();
    auto messages = log->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Bonul bon.inp_2025_03_01_10_15_30_123.preluat a fost preluat de o "
                           "rulare anterioara si nu se tipareste "
                           "din nou automat: driverul s-a oprit in timpul tiparirii sau bonul nu a "
                           "putut fi mutat in executate. "
                           "Verificati pe casa daca s-a tiparit; daca nu, redenumiti fisierul "
                           "bon.inp ca sa fie tiparit.");
    EXPECT_NE(messages[1].find("redenumiti fisierul x ca sa fie tiparit."), std::string::npos);
    // The next start says nothing of them again; a mark goes with its file.
    report();
    EXPECT_EQ(log->messages().size(), 2u);
    fs::remove(dir.path() / "x.preluat");
    report();
    EXPECT_FALSE(fs::exists(records.path() / "x.preluat.raportat"));
    writeFile(dir.path() / "x.preluat", "S\r\n");
    report();
    EXPECT_EQ(log->messages().size(), 3u) << "a new file under the same name is told about";

    std::vector<ScanEntry> entries = {{"bon.inp_2025_03_01_10_15_30_123.preluat", 3, {}, false}};
    EXPECT_EQ(getTotalValidFiles(entries, {".inp"}, ""), 0u);
}

TEST(ScanLeftovers, CloudCommandFilesOfAnEarlierRunAreDeleted) {
    morvane::testing::TempDir dir;
    writeFile(dir.path() / kCloudName, "X\r\n");
    writeFile(dir.path() / "bon.inp", "S\r\n");
    auto log = LogRecorder::Make();
    removeLeftoverCloudFiles(dir.path().string(), morvane::testing::CaptureLogger(log));
    EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"bon.inp"});
    EXPECT_EQ(log->messages(),
              std::vector<std::string>{
                  "Cloud: fisierul de comanda " + kCloudName +
                  " ramas de la rularea anterioara a fost sters fara executie; serverul retrimite "
                  "comanda daca nu a primit rezultatul"});
    // One whose command the device ran (its response file could not be written) is not
    // called unexecuted.
    writeFile(dir.path() / kCloudName, "X\r\n");
    log->clear();
    removeLeftoverCloudFiles(dir.path().string(), morvane::testing::CaptureLogger(log),
                             [](const std::string &name) { return name == kCloudName; });
    EXPECT_EQ(
        log->messages(),
        std::vector<std::string>{"Cloud: fisierul de comanda " + kCloudName +
                                 " ramas de la rularea anterioara a fost sters; comanda a ajuns "
                                 "la casa, iar rezultatul ei il da jurnalul local al comenzilor"});
}

TEST(ScanCount, CountsPermittedFilesAndOnlyTheAwaitedCloudFile) {
    std::string other = "cloud_1f8fad5b-d9cb-469f-a165-70867728950e.inp";
    std::vector<ScanEntry> entries = {{"a.INP", 1, {}, false}, {"d.inp", 0, {}, true},
                                      {"n.txt", 1, {}, false}, {kCloudName, 1, {}, false},
                                      {other, 1, {}, false},   {"big.inp", 1 << 30, {}, false}};
    EXPECT_EQ(getTotalValidFiles(entries, {".inp"}, ""), 2u);
    EXPECT_EQ(getTotalValidFiles(entries, {".inp"}, kCloudName), 3u);
    EXPECT_EQ(getTotalValidFiles(entries, {".inp"}, kCloudName + ":running"), 3u);
}

} // namespace
} // namespace morvane::intake::testing
