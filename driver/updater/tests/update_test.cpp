// The hand-off of the raw arguments, the install helper's checks of its environment, the
// probe's rules and limits, the wait for the updating process, the report files and the daily
// check with its cache file and its time limit.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>

#include <ctime>
#include <stdexcept>

#include "morvane/core/text.h"
#include "morvane/updater/updater.h"
#include "updater_support.h"

namespace morvane::updater {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns a result into one string, so that the tables below can compare success and failure in a
// single column. For a bool the value matters: true means that the arguments were consumed, false
// that the caller goes on with them.
template <class T> std::string outcome(const Result<T> &r) {
    if (!r.ok())
        return "error: " + r.error().text();
    if constexpr (std::is_same_v<T, bool>)
        return *r ? "handled" : "not handled";
    return "ok";
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // A null value removes the variable for the duration of the test, which is different from
    // setting it to an empty text.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        // The old value is copied before setenv runs, because that call may invalidate the pointer
        // getenv returned.
        if (const char *old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that did not exist before is removed again, not left empty. Several of these
    // objects in one scope are undone in reverse order, so even two for the same name would end at
    // the first value.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name has to outlive the object; the string literals used
    // here do.
    const char *name_;
    std::optional<std::string> old_;
};

// Swaps the global hooks behind Handle for recorders, so the tests see which branch it chose and
// with which values, without a download or an installation taking place.
class Replaced : public ::testing::Test {
protected:
    void SetUp() override {
        savedUpdate_ = runUpdateFunc;
        savedHelper_ = runHelperFunc;
        // This hook and the next are saved although SetUp leaves them alone, so a test may replace
        // them and TearDown still puts them back.
        savedOutput_ = commandOutputFunc;
        savedReport_ = reportOutput;
        // The recorders capture this fixture, so they must not stay in the globals after it is
        // gone; TearDown restores the hooks while it still exists.
        runUpdateFunc = [this](const Context &, const Version &v) {
            calls_.push_back("update " + v.text());
            return okStatus();
        };
        runHelperFunc = [this](const Context &, pid_t pid, const Version &v,
                               const std::string &folder) {
            calls_.push_back("helper " + std::to_string(pid) + " " + v.text() + " " + folder);
            return okStatus();
        };
    }
    void TearDown() override {
        runUpdateFunc = savedUpdate_;
        runHelperFunc = savedHelper_;
        commandOutputFunc = savedOutput_;
        reportOutput = savedReport_;
    }
    std::vector<std::string> calls_;
    decltype(runUpdateFunc) savedUpdate_;
    decltype(runHelperFunc) savedHelper_;
    decltype(commandOutputFunc) savedOutput_;
    decltype(reportOutput) savedReport_;
};

TEST_F(Replaced, HandleRecognisesOnlyTheExclusiveUpdateForms) {
    // Handle looks at this variable before the arguments, so a value left in the runner's
    // environment would send every row down the helper path.
    ScopedEnv helper("MORVANE_UPDATE_HELPER", nullptr);
    const std::string exclusive =
        "error: -update este o comanda exclusiva si nu accepta alte argumente";
    // The flag is matched exactly, including letter case, with one or two dashes. Anything beside
    // it, a value after "=" or a repetition is an error, not "not handled", so a mistyped update
    // does not start the driver normally.
    struct Case {
        std::vector<std::string> args;
        std::string result;
    } cases[] = {
        {{}, "not handled"},
        {{"-v"}, "not handled"},
        {{"-Update"}, "not handled"},
        {{"-updatex"}, "not handled"},
        {{"-update"}, "handled"},
        {{"--update"}, "handled"},
        {{"-update", "-v"}, exclusive},
        {{"-v", "--update"}, exclusive},
        {{"-update=true"}, exclusive},
        {{"--update=x"}, exclusive},
        {{"-update", "-update"}, exclusive},
    };
    for (const auto &c : cases)
        EXPECT_EQ(outcome(Handle(Context::Background(), "2.0.1", c.args)), c.result)
            << ::testing::PrintToString(c.args);
    // Only the two rows with the bare flag reached the update; the refused forms failed before it.
    EXPECT_THAT(calls_, ElementsAre("update 2.0.1", "update 2.0.1"));
    // The compiled version is parsed even when there are no arguments, so a malformed one is
    // reported at once and not only when somebody updates.
    EXPECT_EQ(outcome(Handle(Context::Background(), "2.0", {})),
              "error: versiunea compilata este invalida: versiunea \"2.0\" nu are formatul "
              "MAJOR.MINOR.PATCH");
}

TEST_F(Replaced, TheInstallHelperChecksItsEnvironmentInOrder) {
    TempDir dir;
    std::string root = dir.path().string();
    struct Case {
        std::vector<std::string> args;
        // A null folder marks the row that uses the real temporary folder; the other rows stop
        // before a folder is needed.
        const char *pid, *version, *folder;
        std::string result;
    } cases[] = {
        {{"-update"}, "42", "2.0.2", "/x", "error: helperul de actualizare nu accepta argumente"},
        {{}, "0", "2.0.2", "/x", "error: PID-ul helperului de actualizare este invalid"},
        {{}, "-5", "2.0.2", "/x", "error: PID-ul helperului de actualizare este invalid"},
        {{}, "12a", "2.0.2", "/x", "error: PID-ul helperului de actualizare este invalid"},
        {{},
         "42",
         "2.0",
         "/x",
         "error: versiunea helperului de actualizare este invalida: versiunea \"2.0\" nu are "
         "formatul MAJOR.MINOR.PATCH"},
        {{},
         "42",
         "2.0.2",
         "relative/x",
         "error: directorul instalarii pentru actualizare este invalid"},
        {{}, "42", "2.0.2", "", "error: directorul instalarii pentru actualizare este invalid"},
        {{}, "42", "2.0.2", nullptr, "handled"},
    };
    for (const auto &c : cases) {
        // This path must come out as the plain root: "/./" disappears, "sub/.." cancels out and
        // the trailing slashes go. There is no folder "sub", so the path has to be tidied as text
        // and not by asking the file system.
        std::string folder = c.folder ? c.folder : root + "/./sub/..//";
        // The four variables live for one row only, so no row sees the values of the one before.
        ScopedEnv h("MORVANE_UPDATE_HELPER", "1");
        ScopedEnv p("MORVANE_UPDATE_PARENT_PID", c.pid);
        ScopedEnv v("MORVANE_UPDATE_TARGET_VERSION", c.version);
        ScopedEnv f("MORVANE_UPDATE_INSTALL_ROOT", folder.c_str());
        EXPECT_EQ(outcome(Handle(Context::Background(), "2.0.1", c.args)), c.result) << folder;
    }
    // Of all rows only the last reached the helper, and it got the tidied path.
    EXPECT_THAT(calls_, ElementsAre("helper 42 2.0.2 " + root));
    // The helper's report: the log line appended, the result file, no pending file.
    EXPECT_EQ(readFile(dir.path() / "morvane-update.result"), "0\n");
    // Here "yes" does not count as being started as the helper, so with no arguments the driver
    // goes on normally.
    ScopedEnv h("MORVANE_UPDATE_HELPER", "yes");
    EXPECT_EQ(outcome(Handle(Context::Background(), "2.0.1", {})), "not handled");
}

TEST(HelperEnvironment, DropsTheUpdateVariablesInAnyLetterCaseAndAppendsItsOwn) {
    // The whole name up to the first "=" is compared, ignoring letter case. TARGET_VERSIONS is one
    // letter longer than a known name and stays, "B=2=3" keeps its value, and an entry without any
    // "=" is still recognised and dropped.
    auto filtered = filteredUpdateEnvironment(
        {"A=1", "morvane_update_helper=1", "MORVANE_UPDATE_PARENT_PID=3", "B=2=3",
         "Morvane_Update_Cleanup_Stage=x", "MORVANE_UPDATE_TARGET_VERSIONS=keep",
         "MORVANE_UPDATE_INSTALL_ROOT"});
    EXPECT_THAT(filtered, ElementsAre("A=1", "B=2=3", "MORVANE_UPDATE_TARGET_VERSIONS=keep"));
    // Puts a lower-case variant into the real environment, to show that helperEnvironment filters
    // what it inherits.
    ScopedEnv stray("morvane_update_helper", "1");
    auto env = helperEnvironment(77, *parseVersion("2.0.2"), "/opt/morvane");
    // Has to be fatal: with fewer than four entries, end() - 4 below would point before the start.
    ASSERT_GE(env.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(env.end() - 4, env.end()),
                ElementsAre("MORVANE_UPDATE_HELPER=1", "MORVANE_UPDATE_PARENT_PID=77",
                            "MORVANE_UPDATE_TARGET_VERSION=2.0.2",
                            "MORVANE_UPDATE_INSTALL_ROOT=/opt/morvane"));
    // Checks all entries before the last four. Written as i + 4 < size, because size - 4 would
    // wrap around for a shorter list.
    for (size_t i = 0; i + 4 < env.size(); ++i)
        EXPECT_FALSE(startsWith(toLowerAscii(env[i]), "morvane_update_")) << env[i];
}

TEST(Probe, ReadsTheVersionFromTheDriversOwnAnswer) {
    // The answer is split at any white space, so tabs and line breaks do as well as blanks, and
    // extra words at the end are ignored. The fixed words are compared with their letter case, and
    // the date has to be there.
    struct Case {
        std::string text, result;
    } cases[] = {
        {"Morvane versiune 2.0.2 din data 07.11.2026\n", "2.0.2"},
        {"  Morvane\tversiune 2.0.2\ndin data 07.11.2026 extra", "2.0.2"},
        {"Morvane versiune 2.0.2 din data", "raspunsul comenzii -v este invalid"},
        {"morvane versiune 2.0.2 din data 07.11.2026", "raspunsul comenzii -v este invalid"},
        {"Morvane versiune v2.0.2 din data 07.11.2026",
         "versiunea \"v2.0.2\" contine caractere nepermise"},
    };
    for (const auto &c : cases) {
        auto v = parseVersionOutput(c.text);
        EXPECT_EQ(v.ok() ? v->text() : v.error().text(), c.result) << c.text;
    }
}

TEST(Probe, RunsTheExecutableWithinItsLimitsAndWithoutTheUpdateVariables) {
    TempDir dir;
    // Writes an executable script and returns its path; each row uses its own name, so no script
    // overwrites another.
    auto script = [&](const std::string &name, const std::string &body) {
        fs::path p = dir.path() / name;
        writeFile(p, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms(0755));
        return p.string();
    };
    // Set in the test process, so that a probe which simply passed its environment on would hand
    // it to the scripts.
    ScopedEnv stray("MORVANE_UPDATE_HELPER", "1");
    auto saved = probeTimeLimit;
    // Shortened so that the hanging row costs half a second; the limit also appears in the
    // expected message.
    probeTimeLimit = 500ms;
    struct Case {
        // The second row is the one that detects a leaked variable: "leaked" would then be the
        // first word and spoil the answer. In the first row the variable merely changes the last
        // word from "-x" to "1-x", which is accepted either way. The flooding row never ends by
        // itself, so its output has to be cut off while it is still running.
        std::string name, body, result;
    } cases[] = {
        {"good", "echo \"Morvane versiune 2.0.2 din data $MORVANE_UPDATE_HELPER-x\"\n", "ok"},
        {"helper variable seen",
         "[ -n \"$MORVANE_UPDATE_HELPER\" ] && echo leaked\n"
         "echo 'Morvane versiune 2.0.2 din data x'\n",
         "ok"},
        {"other version", "echo 'Morvane versiune 2.0.3 din data x'\n",
         "executabilul descarcat nu raporteaza versiunea 2.0.2"},
        {"failing", "echo 'Morvane versiune 2.0.2 din data x'; exit 3\n",
         "executabilul descarcat nu a putut fi verificat: exit status 3"},
        {"hanging", "exec sleep 30\n",
         "executabilul descarcat nu a putut fi verificat: comanda -v nu s-a incheiat in 500ms"},
        {"flooding", "exec yes Morvane\n",
         "executabilul descarcat nu a putut fi verificat: raspunsul comenzii -v depaseste "
         "4096 bytes"},
    };
    for (const auto &c : cases) {
        Status s = probeExecutable(script(c.name, c.body), *parseVersion("2.0.2"));
        EXPECT_EQ(s.ok() ? "ok" : s.error().text(), c.result) << c.name;
    }
    // Reached even when a row fails, since EXPECT records the failure and goes on.
    probeTimeLimit = saved;
}

TEST(WaitForParent, AZombieCountsAsGone) {
    pid_t child = ::fork();
    // _exit skips the exit handlers and the buffered output that the child copied from the test
    // runner; exit would run and print them a second time.
    if (child == 0)
        ::_exit(0);
    // Not reaped yet: a zombie until the end of this test.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    Status waited = Error("not waited");
    // Waits until the child has really ended, so that the call below meets a zombie and not a
    // process that is still running. WNOWAIT leaves it unreaped.
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
            break;
        std::this_thread::sleep_for(5ms);
    }
    // If a zombie counted as alive, the wait would end with the error of this 5 s limit instead of
    // success.
    Context limited = Context::WithTimeout(Context::Background(), 5s);
    waited = waitForParent(limited, child);
    EXPECT_TRUE(waited.ok()) << waited.error().text();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(waitForParent(limited, child).ok()); // reaped: no such process
    // The counterpart: the test's own process does not end, so the wait has to give up at its
    // limit and say so.
    Context short_ = Context::WithTimeout(Context::Background(), 120ms);
    Status alive = waitForParent(short_, ::getpid());
    EXPECT_EQ(alive.ok() ? "ok" : alive.error().text(), "context deadline exceeded");
}

// The updating process may be reaped at any moment of the helper's look at it: between the
// open of its /proc entry and the read (the read then fails with ESRCH), or before the open.
// Each is "gone", and nothing throws.
TEST(WaitForParent, AProcessReapedAtAnyStepOfTheLookIsGone) {
    // The child sleeps in pause() until it is killed, so the test decides at which step it
    // disappears.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    std::string path = "/proc/" + std::to_string(child) + "/stat";
    // The descriptor stays tied to this process. Opening it now and reading it after the reaping
    // recreates the narrow gap between open and read without depending on timing.
    int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    EXPECT_FALSE(processStatSaysGone(opened)) << "running";
    EXPECT_FALSE(processGone(child)) << "running";
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping is what removes the entry from /proc; after the kill alone the child would still be
    // there as a zombie.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Opened while it ran, read after it was reaped.
    EXPECT_TRUE(processStatSaysGone(opened));
    ::close(opened);
    // Reaped before the open.
    EXPECT_TRUE(processGone(child));
    // A check against the opposite mistake: a living process must not be called gone.
    EXPECT_FALSE(processGone(::getpid()));
    Context limited = Context::WithTimeout(Context::Background(), 5s);
    EXPECT_TRUE(waitForParent(limited, child).ok());
}

TEST_F(Replaced, AnExceptionInsideTheHelperEndsAsAReportedFailure) {
    TempDir dir;
    std::string root = dir.path().string();
    // Stands for the file the updating process leaves before the hand-off, so that the test can
    // see it being removed.
    writeFile(dir.path() / "morvane-update.pending", "2.0.2\n");
    // The hook throws instead of returning an error. Handle has to catch this, because nobody
    // watches a detached helper and an exception that escaped would end it without a result file.
    runHelperFunc = [](const Context &, pid_t, const Version &, const std::string &) -> Status {
        throw std::runtime_error("basic_filebuf::underflow error reading the file");
    };
    std::string shown;
    reportOutput = [&](std::string_view text) { shown += text; };
    ScopedEnv h("MORVANE_UPDATE_HELPER", "1");
    ScopedEnv p("MORVANE_UPDATE_PARENT_PID", "42");
    ScopedEnv v("MORVANE_UPDATE_TARGET_VERSION", "2.0.2");
    ScopedEnv f("MORVANE_UPDATE_INSTALL_ROOT", root.c_str());
    const std::string failure = "helperul de actualizare s-a oprit neasteptat: "
                                "basic_filebuf::underflow error reading the file";
    // The text of the exception is kept behind a fixed prefix, and the same sentence goes to the
    // caller and to the log.
    EXPECT_EQ(outcome(Handle(Context::Background(), "2.0.1", {})), "error: " + failure);
    EXPECT_EQ(readFile(dir.path() / "morvane-update.result"), "1\n");
    EXPECT_FALSE(fs::exists(dir.path() / "morvane-update.pending"));
    EXPECT_THAT(readFile(dir.path() / "morvane-update.log"),
                HasSubstr("Actualizarea Morvane nu a putut continua: " + failure + "\n"));
}

TEST(HelperReports, TellPendingThenTheOutcome) {
    TempDir dir;
    std::string folder = dir.path().string();
    // A leftover of an earlier run. It has to go before the new one starts, or whoever waits for
    // the result file would take the old outcome for the new.
    writeFile(dir.path() / "morvane-update.result", "1\n");
    ASSERT_TRUE(prepareHelperReport(folder, "2.0.1", "2.0.2").ok());
    EXPECT_FALSE(fs::exists(dir.path() / "morvane-update.result"));
    EXPECT_EQ(readFile(dir.path() / "morvane-update.pending"), "2.0.2\n");
    EXPECT_EQ(fileMode(dir.path() / "morvane-update.pending"), 0600u);
    std::string line = readFile(dir.path() / "morvane-update.log");
    // The time differs from run to run, so only the length is compared, with a sample whose date
    // and time have the same fixed width.
    EXPECT_EQ(line.size(), std::string("2026-01-02 03:04:05 Morvane 2.0.1: se aplica actualizarea "
                                       "la 2.0.2\n")
                               .size());
    EXPECT_THAT(line, HasSubstr(" Morvane 2.0.1: se aplica actualizarea la 2.0.2\n"));
    std::string shown;
    // The writer sends each text to the given output and to the log; finish then records the
    // outcome in the files.
    HelperReport report = openHelperReport(folder, [&](std::string_view t) { shown += t; });
    report.writer("Morvane a fost actualizat.\n");
    report.finish(Error("instalare \"x\": esec"));
    // The failure passed to finish is absent here: it goes to the log alone, while the output gets
    // only what the writer was given.
    EXPECT_EQ(shown, "Morvane a fost actualizat.\n");
    // The log is appended to, so the line from the preparation is still at its beginning.
    EXPECT_EQ(readFile(dir.path() / "morvane-update.log"),
              line + "Morvane a fost actualizat.\nActualizarea Morvane nu a putut continua: "
                     "instalare \"x\": esec\n");
    EXPECT_EQ(readFile(dir.path() / "morvane-update.result"), "1\n");
    EXPECT_FALSE(fs::exists(dir.path() / "morvane-update.pending"));
    // A log that cannot be opened: standard output only, no result file, pending kept.
    HelperReport none =
        openHelperReport(folder + "/missing", [&](std::string_view t) { shown += t; });
    // Without a log both calls still have to work, since an installation must not fail over its
    // report. The folder is not created either.
    none.writer("x");
    none.finish(okStatus());
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(HelperLocation, AHelperOutsideItsStageRefusesToAct) {
    // The test program does not lie in a stage, so the refusal is expected before anything else.
    // The pid is the test's own, so a helper that went on to wait for it would not come back.
    auto s = runHelper(Context::Background(), ::getpid(), *parseVersion("2.0.2"), "/tmp");
    EXPECT_EQ(s.ok() ? "ok" : s.error().text(),
              "helperul de actualizare a fost pornit dintr-o locatie invalida");
}

// The daily check with its outside steps replaced.
class Daily : public ::testing::Test {
protected:
    void SetUp() override {
        savedPath_ = cachePathFunc;
        savedFetch_ = fetchLatestFunc;
        // Two folders deep, so that a test can remove them and see the check create them again.
        cache_ = dir_.path() / "cache/Morvane/update-check";
        fs::create_directories(cache_.parent_path());
        fs::permissions(cache_.parent_path(), fs::perms(0700));
        cachePathFunc = [this]() -> Result<std::string> { return cache_.string(); };
        fetchLatestFunc = [this](const Context &) -> Result<Version> {
            // Counts the attempts, failed ones included, which is how the tests tell a remembered
            // day from a new request.
            ++fetches_;
            if (!published_)
                return Error("version.json nu a putut fi descarcat: esec");
            return *published_;
        };
    }
    void TearDown() override {
        cachePathFunc = savedPath_;
        fetchLatestFunc = savedFetch_;
    }
    // Builds the moment from local time, as the cache holds a local date; the tests therefore give
    // the same result in any time zone.
    static std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi) {
        std::tm tm{};
        // struct tm counts years from 1900 and months from 0: March 2026 becomes 126 and 2.
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        // A negative value lets mktime find out whether daylight saving time applies on that day.
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }
    // Condenses the outcome into one line. After a fetch it reads "2.0.1 2.0.2 newer"; when the
    // day was already checked Latest is empty, which gives "already 2.0.1 " with a blank at the
    // end.
    std::string check(std::chrono::system_clock::time_point now,
                      std::string_view installed = "2.0.1") {
        auto o = CheckDaily(Context::Background(), installed, now);
        if (o.error)
            return "error " + o.error->text();
        const auto &r = o.result;
        return (r.AlreadyChecked ? "already " : "") + r.Installed + " " + r.Latest +
               (r.UpdateAvailable ? " newer" : "");
    }
    TempDir dir_;
    fs::path cache_;
    int fetches_ = 0;
    // Empty means that the fetch fails; otherwise this is the version the server offers.
    std::optional<Version> published_ = *parseVersion("2.0.2");
    decltype(cachePathFunc) savedPath_;
    decltype(fetchLatestFunc) savedFetch_;
};

TEST_F(Daily, FetchesOncePerLocalCalendarDay) {
    // The two moments are only two minutes apart but on different dates, so a rule of "once in 24
    // hours" would fail here.
    auto evening = localTime(2026, 3, 14, 23, 59);
    auto midnight = localTime(2026, 3, 15, 0, 1);
    fs::remove_all(dir_.path() / "cache"); // the check makes its folders itself
    EXPECT_EQ(check(evening), "2.0.1 2.0.2 newer");
    EXPECT_EQ(readFile(cache_), "2026-03-14\n");
    EXPECT_EQ(fileMode(cache_), 0600u);
    EXPECT_EQ(fileMode(cache_.parent_path()), 0700u);
    EXPECT_EQ(check(evening), "already 2.0.1 ");
    EXPECT_EQ(fetches_, 1);
    EXPECT_EQ(check(midnight), "2.0.1 2.0.2 newer");
    EXPECT_EQ(fetches_, 2);
    // White space around the date, or a missing line break, does not matter.
    for (std::string cached : {"  2026-03-15 \n", "2026-03-15"}) {
        writeFile(cache_, cached);
        EXPECT_EQ(check(midnight), "already 2.0.1 ") << cached;
    }
    // Another date, an empty file and unreadable text all count as "not checked today": the check
    // fetches and overwrites the file with the current date.
    for (std::string cached : {"2026-03-14\n", "", "garbage"}) {
        writeFile(cache_, cached);
        EXPECT_EQ(check(midnight), "2.0.1 2.0.2 newer") << cached;
        EXPECT_EQ(readFile(cache_), "2026-03-15\n");
    }
}

TEST_F(Daily, AFailedFetchLeavesTheCacheAndAnEqualVersionIsNoUpdate) {
    auto day = localTime(2026, 3, 14, 12, 0);
    writeFile(cache_, "2026-03-13\n");
    published_.reset();
    EXPECT_EQ(check(day), "error version.json nu a putut fi descarcat: esec");
    // The old date stays after a failure, so the next check on the same day tries again, as the
    // one below does.
    EXPECT_EQ(readFile(cache_), "2026-03-13\n");
    published_ = *parseVersion("2.0.1");
    EXPECT_EQ(check(day), "2.0.1 2.0.1");
    EXPECT_EQ(readFile(cache_), "2026-03-14\n");
    // A published version older than the installed one is not offered. The check moves to the next
    // day because the 14th is now in the cache.
    published_ = *parseVersion("1.9.9");
    EXPECT_EQ(check(localTime(2026, 3, 15, 12, 0)), "2.0.1 1.9.9");
    EXPECT_EQ(check(day, "2.0"), "error versiunea \"2.0\" nu are formatul MAJOR.MINOR.PATCH");
}

TEST_F(Daily, WithoutACacheFolderEveryCheckFetches) {
    // Brings back the real search for the cache folder, which this test is about; the fetch stays
    // replaced.
    cachePathFunc = savedPath_;
    // First neither variable is set, then XDG_CACHE_HOME is relative and HOME names a folder that
    // does not exist. In both cases the check still succeeds but cannot remember the day.
    for (auto [xdg, home] : {std::pair<const char *, const char *>{nullptr, nullptr},
                             {"relative/cache", "/nonexistent-home"}}) {
        ScopedEnv x("XDG_CACHE_HOME", xdg);
        ScopedEnv h("HOME", home);
        fetches_ = 0;
        EXPECT_EQ(check(localTime(2026, 3, 14, 12, 0)), "2.0.1 2.0.2 newer");
        EXPECT_EQ(check(localTime(2026, 3, 14, 12, 0)), "2.0.1 2.0.2 newer");
        // Two checks at the same minute, two fetches: nothing was stored in between.
        EXPECT_EQ(fetches_, 2);
    }
    // An absolute XDG_CACHE_HOME is used, with the program's own folder and file name added to it.
    ScopedEnv x("XDG_CACHE_HOME", dir_.path().c_str());
    EXPECT_EQ(*cachePathFunc(), dir_.path().string() + "/Morvane/update-check");
}

// Against a release server that never answers: the check ends at its own time limit.
class DailyAgainstTheServer : public ::testing::Test {
protected:
    void SetUp() override {
        useFakeReleaseServer();
        savedPath_ = cachePathFunc;
        cachePathFunc = [this]() -> Result<std::string> {
            return (dir_.path() / "update-check").string();
        };
        // Only the version file stalls; the check requests it first and so gets no further.
        releaseServer().setFaults({{"/version.json", {{"mode", "stall"}}}});
    }
    void TearDown() override {
        cachePathFunc = savedPath_;
        // The server outlives the single test, so the fault has to be cleared or it would hit the
        // next one.
        releaseServer().setFaults(json::object());
    }
    std::string checkNow() {
        auto o = CheckDaily(Context::Background(), "2.0.1", std::chrono::system_clock::now());
        return o.error ? o.error->text() : "ok";
    }
    TempDir dir_;
    decltype(cachePathFunc) savedPath_;
};

TEST_F(DailyAgainstTheServer, ASilentServerEndsTheCheckAtItsLimit) {
    // Shortened to keep the test quick; the next test measures the unchanged limit.
    auto saved = dailyFetchLimit;
    dailyFetchLimit = 300ms;
    EXPECT_EQ(checkNow(), "version.json nu a putut fi descarcat: context deadline exceeded");
    dailyFetchLimit = saved;
    // A check that ran out of time leaves no date behind, so it does not use up the day.
    EXPECT_FALSE(fs::exists(dir_.path() / "update-check"));
}

TEST_F(DailyAgainstTheServer, SlowTheRealLimitIsTwentySeconds) {
    // Taken before the call, from the steady clock, so that a change of the system time cannot
    // distort the measurement.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(checkNow(), "version.json nu a putut fi descarcat: context deadline exceeded");
    // The limit, not the client's own 300 s, ended it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 19s);
}

} // namespace
} // namespace morvane::updater
