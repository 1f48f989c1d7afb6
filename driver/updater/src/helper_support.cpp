// What the updating process and the install helper share: the helper's environment, the report
// files beside the executable, the wait for the updating process and the folder checks.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/updater/updater.h"
#include "posix.h"

// Carries an update from one process to another through environment variables and three files in
// the install folder. prepareHelperReport drops the old result, starts a fresh log and then marks
// the update as pending. openHelperReport appends to that log, and its finish callback writes the
// outcome before it removes the pending mark. helperEnvironment builds the variables on top of a
// filtered copy of the current environment, while waitForParent polls until the given process is
// gone or the context ends.
extern char **environ;

namespace morvane::updater {

namespace {

constexpr std::string_view kUpdateVariables[] = {
    "MORVANE_UPDATE_HELPER", "MORVANE_UPDATE_PARENT_PID", "MORVANE_UPDATE_TARGET_VERSION",
    "MORVANE_UPDATE_INSTALL_ROOT", "MORVANE_UPDATE_CLEANUP_STAGE"};
constexpr const char *kLogFile = "morvane-update.log";
constexpr const char *kPendingFile = "morvane-update.pending";
constexpr const char *kResultFile = "morvane-update.result";
constexpr auto kParentPoll = std::chrono::milliseconds(50);

std::string localStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Replaces the file's content (mode 0600 when created).
Status writeReportFile(const std::string &path, std::string_view text, int flags) {
    // Callers here pass O_TRUNC in flags; without it a shorter text would leave the tail of the
    // previous one in the file.
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600));
    if (!fd.valid())
        return systemError("open", path, errno);
    TRY(util::WriteAll(fd.get(), text, path));
    // The close status is returned too, because some file systems report a failed write only at
    // close.
    return fd.close(path);
}

void writeStdout(std::string_view text) {
    Discard(util::WriteAll(1, text, "/dev/stdout"), "no one reads a standard output that fails");
}

} // namespace

// Reads the state letter that follows the command name in a /proc stat line. The name may itself
// hold spaces and parentheses, so the search is for the last ')'. In "42 (a) b) Z 1" that is index
// 8, and index 10 gives 'Z', so the process is gone; the first ')' would have given 'b'.
bool processStatSaysGone(int statFd) {
    // One read takes the whole line; the kernel answers ESRCH once the process was reaped
    // after the file was opened.
    char buf[1024];
    ssize_t n;
    do {
        n = ::pread(statFd, buf, sizeof buf - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == ESRCH;
    std::string_view stat(buf, static_cast<size_t>(n));
    auto close = stat.rfind(')');
    // An empty or cut line proves nothing, so the process counts as still running.
    if (close == std::string_view::npos || close + 2 >= stat.size())
        return false;
    char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

// A process that has ended but was not reaped yet is gone for the helper's purpose, and so is
// one reaped at any step of the look. Only a failure that says nothing of the process (too
// many open files) counts as still there: the next poll asks again.
bool processGone(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT || errno == ESRCH;
    return processStatSaysGone(fd.get());
}

std::function<void(std::string_view)> reportOutput = writeStdout;

std::string temporaryFolder() {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise paths built on it would start at the root folder.
    return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

std::vector<std::string> processEnvironment() {
    std::vector<std::string> out;
    for (char **e = environ; e && *e; ++e)
        out.emplace_back(*e);
    return out;
}

std::vector<std::string> filteredUpdateEnvironment(const std::vector<std::string> &environment) {
    std::vector<std::string> out;
    for (const auto &entry : environment) {
        // An entry without '=' makes find return npos, so the whole entry is taken as the name.
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        bool update = false;
        // Names are compared without regard to case, so "morvane_update_helper=1" is dropped as
        // well.
        for (auto v : kUpdateVariables)
            update = update || equalFold(name, v);
        if (!update)
            out.push_back(entry);
    }
    return out;
}

std::vector<std::string> helperEnvironment(pid_t parent, const Version &target,
                                           const std::string &installFolder) {
    // Filtering comes first so that inherited update variables cannot stand beside the new ones as
    // duplicates. MORVANE_UPDATE_CLEANUP_STAGE is filtered out and not set again here.
    auto env = filteredUpdateEnvironment(processEnvironment());
    env.push_back("MORVANE_UPDATE_HELPER=1");
    env.push_back("MORVANE_UPDATE_PARENT_PID=" + std::to_string(parent));
    env.push_back("MORVANE_UPDATE_TARGET_VERSION=" + target.text());
    env.push_back("MORVANE_UPDATE_INSTALL_ROOT=" + installFolder);
    return env;
}

bool sameDirectory(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    // Device and inode together identify a folder, so two spellings or a symbolic link to the same
    // place compare equal. A path that cannot be read equals nothing, not even itself.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status waitForParent(const Context &ctx, pid_t pid) {
    for (;;) {
        // Signal 0 delivers nothing and only asks whether the pid exists. A success still needs
        // processGone, since a zombie also answers it.
        if (::kill(pid, 0) != 0) {
            if (errno == ESRCH)
                return okStatus();
            // EPERM means that the process exists but belongs to another user, so the loop goes on
            // polling.
            if (errno != EPERM)
                return systemError("kill", "", errno);
        } else if (processGone(pid)) {
            return okStatus();
        }
        // The pause doubles as the cancellation check: a true answer ends the wait with the
        // context's error, or ErrCanceled when it has none.
        if (ctx.waitFor(kParentPoll))
            return ctx.err().value_or(ErrCanceled);
    }
}

Error preserveStageError(const std::string &stage, const Error &cause) {
    return Error(cause.text() + "; fisierele temporare au ramas in " + stage, cause);
}

// Removes the old result before anything else, so that the outcome of an earlier run cannot be
// read as this one's. The pending file comes last and is written only once the log has been.
Status prepareHelperReport(const std::string &installFolder, std::string_view installed,
                           std::string_view target) {
    ::unlink((installFolder + "/" + kResultFile).c_str());
    std::string line = localStamp() + " Morvane " + std::string(installed) +
                       ": se aplica actualizarea la " + std::string(target) + "\n";
    TRY(writeReportFile(installFolder + "/" + kLogFile, line, O_TRUNC));
    return writeReportFile(installFolder + "/" + kPendingFile, std::string(target) + "\n", O_TRUNC);
}

void cancelHelperReport(const std::string &installFolder) {
    ::unlink((installFolder + "/" + kPendingFile).c_str());
}

HelperReport openHelperReport(const std::string &installFolder,
                              std::function<void(std::string_view)> standardOutput) {
    std::string logPath = installFolder + "/" + kLogFile;
    // Both callbacks share ownership of the descriptor, so it outlives this function. O_APPEND
    // keeps the line that prepareHelperReport wrote.
    auto log = std::make_shared<util::UniqueFd>(
        ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!log->valid())
        return HelperReport{standardOutput, [](const Status &) {}};
    HelperReport report;
    report.writer = [log, logPath, standardOutput](std::string_view text) {
        Discard(util::WriteAll(log->get(), text, logPath), "standard output still gets the text");
        standardOutput(text);
    };
    // Must be the last call on the report, because it closes the descriptor that writer logs to.
    // The result is written before the pending file goes, so a reader that sees the mark vanish
    // can already look for the outcome: "0" for success, "1" for failure.
    report.finish = [log, logPath, installFolder](const Status &run) {
        std::string digit = "0";
        if (!run.ok()) {
            Discard(util::WriteAll(
                        log->get(),
                        "Actualizarea Morvane nu a putut continua: " + run.error().text() + "\n",
                        logPath),
                    "the result file still tells the failure");
            digit = "1";
        }
        Discard(log->close(logPath), "the log has no one left to tell");
        Discard(writeReportFile(installFolder + "/" + kResultFile, digit + "\n", O_TRUNC),
                "the helper has nowhere else to tell it");
        ::unlink((installFolder + "/" + kPendingFile).c_str());
    };
    return report;
}

} // namespace morvane::updater
