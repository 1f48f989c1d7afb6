// The retention clean-up of old result files and the stale lock clean-up.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "morvane/config/config.h"
#include "test_support.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing_support::captureLogger;
using testing_support::writeFile;
namespace fs = std::filesystem;

// Checks two clean-ups that delete files: old result files, chosen by age and extension, and a
// lock file left behind by an earlier session. fileAged sets a file's times back from a given
// moment and namesIn lists what a pass has left, so the tests judge the folder as well as the
// captured log records. The daily task runs on a FakeClock and is ended by its own log sink, which
// cancels the context after a set number of records. The held-lock test forks a child that keeps
// the lock while the parent tries the clean-up.
void fileAged(const std::string &path, Clock::SysTime now, std::chrono::hours age) {
    // Written before the times are set, since writing would bring the modification time back to
    // the present.
    writeFile(path, "x");
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch());
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = t.count() / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = t.count() % 1000000000;
    // An ASSERT needs a void function, and on failure it leaves this helper but not the test that
    // called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> namesIn(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(e.path(), folder).string());
    // Directory iteration has no fixed order. Sorting goes by byte value, so expected lists must
    // put capitals before small letters.
    std::sort(names.begin(), names.end());
    return names;
}

class Retention : public testing_support::ScratchDir {};

TEST_F(Retention, DeletesOldResultFilesOnly) {
    auto now = std::chrono::system_clock::now();
    fs::create_directories("executate/sub");
    // Ages lie at least a full day from the limit of 7, so the time the test itself takes can't
    // tip a file over it.
    fileAged("executate/x.json", now, 8 * 24h);
    fileAged("executate/y.json", now, 6 * 24h);
    fileAged("executate/Y.NRB", now, 8 * 24h);
    fileAged("executate/r.Txt", now, 30 * 24h);
    fileAged("executate/bon.inp", now, 100 * 24h);
    fileAged("executate/fara_extensie", now, 100 * 24h);
    fileAged("executate/sub/vechi.txt", now, 100 * 24h);
    fileAged("executate/sub.json.bak", now, 100 * 24h);

    // Extensions match whatever their case, so Y.NRB and r.Txt go. Only the last extension counts,
    // which keeps sub.json.bak, and subfolders are not entered, which keeps sub/vechi.txt despite
    // its age.
    ASSERT_TRUE(DeleteFilesFromDirectory("executate", 7, {".txt", ".nrb", ".json"}).ok());
    EXPECT_EQ(namesIn("executate"),
              (std::vector<std::string>{"bon.inp", "fara_extensie", "sub", "sub.json.bak",
                                        "sub/vechi.txt", "y.json"}));

    // Any number of days is taken; a huge one keeps everything.
    ASSERT_TRUE(DeleteFilesFromDirectory("executate", UINT64_MAX, {".json"}).ok());
    // UINT64_MAX days in seconds overflows 64 bits and would wrap to minus 86400, a limit one day
    // ahead of now. y.json would be older than that and be deleted, so its presence rules the wrap
    // out.
    EXPECT_TRUE(fs::exists("executate/y.json"));

    auto missing = DeleteFilesFromDirectory("lipsa", 7, {".txt"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "open lipsa: no such file or directory");
}

TEST_F(Retention, PassCleansBothFoldersAndLogsAMissingOne) {
    auto now = std::chrono::system_clock::now();
    Config cfg = DefaultConfig();
    // This folder is never created, so the first half of the pass fails and the second half has to
    // run regardless.
    cfg.General->DirectorBonuriExecutate = "lipsa";
    fs::create_directories("raspuns");
    fileAged("raspuns/r1.txt", now, 8 * 24h);
    fileAged("raspuns/r2.txt", now, 1h);
    auto [logger, sink] = captureLogger();

    cfg.DeleteFilesFromDirectoryOlderThanSpecifiedDays(logger);
    // The missing folder accounts for the single record; deleting r1.txt from the other folder
    // adds none.
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].level, LogLevel::Error);
    EXPECT_NE(sink->records()[0].line.find(R"("error":"open lipsa: no such file or directory")"),
              std::string::npos);
    EXPECT_NE(sink->records()[0].line.find(
                  R"("msg":"problema la stergerea bonurilor din directorul de executate")"),
              std::string::npos);
    EXPECT_EQ(namesIn("raspuns"), std::vector<std::string>{"r2.txt"});

    // Retention 0 turns the clean-up off.
    fileAged("raspuns/r3.txt", now, 80 * 24h);
    cfg.General->IntervalPastrareBonuriInDirector = 0;
    cfg.DeleteFilesFromDirectoryOlderThanSpecifiedDays(logger);
    // Still one record: with retention 0 not even the missing folder is reported, and 0 doesn't
    // mean "delete everything".
    EXPECT_EQ(sink->records().size(), 1u);
    EXPECT_TRUE(fs::exists("raspuns/r3.txt"));
}

TEST_F(Retention, DailyTaskRunsOnePassPerPeriodUntilStopped) {
    FakeClock clock(std::chrono::system_clock::now());
    // Made before the sink, which needs the context in order to cancel it.
    Context ctx = Context::WithCancel(Context::Background());
    // Ends the context after two error records (one per pass with a missing folder).
    auto sink = testing::CancelAfterRecords(ctx, 2);
    Logger logger = Logger::Create(LogLevel::Info, sink);

    Config cfg = DefaultConfig();
    cfg.General->DirectorBonuriExecutate = "lipsa";
    fs::create_directories("raspuns");
    // Six and a half days old at the start: kept by a pass at the start, gone one day later.
    fileAged("raspuns/r.json", clock.systemNow(), 6 * 24h + 12h);
    // Uses a logger without the sink, because this pass also fails on the missing folder and its
    // record would count towards the two that end the task.
    cfg.DeleteFilesFromDirectoryOlderThanSpecifiedDays(Logger(), &clock);
    ASSERT_TRUE(fs::exists("raspuns/r.json"));

    // Returns once the context has ended. Every pass logs one error for the missing folder, so the
    // second pass brings the end.
    cfg.RunDailyCleanup(ctx, 24h, logger, &clock);
    EXPECT_EQ(sink->records().size(), 2u);
    // After one 24h sleep the file is seven and a half days old, past the limit, although hardly
    // any real time has gone by.
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{24h, 24h}));
    EXPECT_FALSE(fs::exists("raspuns/r.json"));

    // An ended context stops the task before any pass.
    auto idle = testing::CancelAfterRecords(ctx, 100);
    cfg.RunDailyCleanup(ctx, 24h, Logger::Create(LogLevel::Info, idle), &clock);
    EXPECT_TRUE(idle->records().empty());
}

class StaleLock : public testing_support::ScratchDir {};

TEST_F(StaleLock, NoFileNoRecord) {
    auto [logger, sink] = captureLogger();
    DefaultConfig().CleanUpStaleLock("morvane.lock", logger);
    // A missing lock file is the normal case and must stay silent.
    EXPECT_TRUE(sink->records().empty());
    EXPECT_FALSE(fs::exists("morvane.lock"));
}

TEST_F(StaleLock, FreeFileIsRemoved) {
    writeFile("morvane.lock", "");
    auto [logger, sink] = captureLogger();
    DefaultConfig().CleanUpStaleLock("morvane.lock", logger);
    EXPECT_FALSE(fs::exists("morvane.lock"));
    // The first record announces the file and the second gives the outcome; the tests below keep
    // to the same pair.
    ASSERT_EQ(sink->records().size(), 2u);
    EXPECT_NE(sink->records()[0].line.find(
                  "Found existing lock file at morvane.lock. Attempting to clean up..."),
              std::string::npos);
    EXPECT_EQ(sink->records()[1].level, LogLevel::Info);
    EXPECT_NE(sink->records()[1].line.find(
                  "Successfully cleaned up stale lock file from a previous session."),
              std::string::npos);
}

TEST_F(StaleLock, FileHeldByAnotherProcessIsKept) {
    writeFile("morvane.lock", "");
    // The child reports on ready once it has tried for the lock, and waits on release until the
    // parent lets it go.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it never returns into the test runner. It closes its copy
    // of the release write end, as its read could not see the end of the pipe otherwise.
    if (child == 0) {
        ::alarm(30); // never outlive a failed test
        ::close(release[1]);
        int fd = ::open("morvane.lock", O_RDONLY);
        // Sends 'e' when opening or locking fails, so the parent fails at once instead of testing
        // against a free file.
        char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'k' : 'e';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1); // hold the lock until the parent is done
        ::_exit(0);
    }
    ::close(release[0]);
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child has answered; without this wait the clean-up could run before the
    // lock is taken. As the parent has closed its own write end, a child that dies early gives 0
    // bytes and not a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'k');

    auto [logger, sink] = captureLogger();
    DefaultConfig().CleanUpStaleLock("morvane.lock", logger);
    ::close(release[1]);
    // Closing the last write end of release ends the child's read, so the child exits and drops
    // the lock. Waiting for it leaves no zombie behind.
    int status = 0;
    ::waitpid(child, &status, 0);

    EXPECT_TRUE(fs::exists("morvane.lock"));
    ASSERT_EQ(sink->records().size(), 2u);
    // A held lock is a warning, unlike the failed attempt in the next test, which is an error.
    EXPECT_EQ(sink->records()[1].level, LogLevel::Warn);
    EXPECT_NE(sink->records()[1].line.find("Lock file is currently held by another process! Is "
                                           "another instance of the driver already running?"),
              std::string::npos);
}

TEST_F(StaleLock, AFailedAttemptIsLoggedAndTheFileKept) {
    // A folder under the lock's name makes the attempt fail for a reason other than a held lock.
    fs::create_directory("morvane.lock");
    auto [logger, sink] = captureLogger();
    DefaultConfig().CleanUpStaleLock("morvane.lock", logger);
    EXPECT_TRUE(fs::is_directory("morvane.lock"));
    ASSERT_EQ(sink->records().size(), 2u);
    EXPECT_EQ(sink->records()[1].level, LogLevel::Error);
    EXPECT_NE(sink->records()[1].line.find("Could not verify state of the stale lock file"),
              std::string::npos);
}

} // namespace
} // namespace morvane
