// The daily clean-up of old result files and the removal of a device lock file left by an
// earlier run.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "morvane/config/config.h"
#include "morvane/core/discard.h"
#include "morvane/util/files.h"
#include "morvane/util/lock_file.h"
#include "morvane/util/receipt_checks.h"

namespace morvane {

namespace {

// Removes result files past their retention time and clears a lock file that no process holds.
// RunDailyCleanup waits for each tick and then runs one pass over the executed and the response
// folder; a failure in one folder is logged and does not keep the other from being cleaned.
// Callers may pass a Clock, with the real one as fallback: wall time decides the age of files,
// steady time the ticks. The lock clean-up is independent of that loop.
const std::vector<std::string> kResultFileExtensions = {".txt", ".nrb", ".json"};

// All names are collected and the directory is closed before the caller deletes anything, so
// removals cannot disturb the scan.
Result<std::vector<std::string>> sortedNames(const std::string &folder) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return systemError("open", folder, errno);
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the order of removal predictable.
    std::sort(names.begin(), names.end());
    return names;
}

Clock::SysTime modificationTime(const struct stat &st) {
    auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return Clock::SysTime(std::chrono::duration_cast<Clock::SysTime::duration>(since));
}

} // namespace

// Fails only when the folder cannot be listed. A file that cannot be examined or removed is passed
// over, so the others are still handled.
Status DeleteFilesFromDirectory(const std::string &folder, uint64_t days,
                                const std::vector<std::string> &extensions, Clock *clock) {
    std::vector<std::string> names = TRY(sortedNames(folder));
    Clock &c = clock ? *clock : RealClock();
    // Beyond a hundred years nothing is old enough; the cap keeps the arithmetic in range.
    constexpr uint64_t kMaxDays = 36500;
    // With days at 7 the limit lies 168 hours back. The minimum is taken before the cast, so a
    // huge unsigned value becomes 36500 and cannot turn negative.
    const Clock::SysTime limit =
        c.systemNow() - std::chrono::hours(24) * static_cast<int64_t>(std::min(days, kMaxDays));
    for (const auto &name : names) {
        std::string path = folder + "/" + name;
        struct stat st {};
        // lstat looks at a symbolic link itself, so the age of the link counts and unlink removes
        // the link, not its target.
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (!IsPermittedExtension(extensions, name))
            continue;
        // The comparison is strict: a file exactly at the limit stays.
        if (modificationTime(st) < limit)
            ::unlink(path.c_str()); // a failure is skipped
    }
    return okStatus();
}

void Config::DeleteFilesFromDirectoryOlderThanSpecifiedDays(const Logger &logger,
                                                            Clock *clock) const {
    const uint64_t days = General->IntervalPastrareBonuriInDirector;
    // Without this return, 0 days would put the limit at the present moment and make every older
    // result file eligible.
    if (days == 0)
        return;
    auto executed = DeleteFilesFromDirectory(General->DirectorBonuriExecutate, days,
                                             kResultFileExtensions, clock);
    if (!executed.ok())
        logger.error()
            .err(executed.error())
            .msg("problema la stergerea bonurilor din directorul de executate");
    auto responses = DeleteFilesFromDirectory(General->DirectorBonuriRaspuns, days,
                                              kResultFileExtensions, clock);
    if (!responses.ok())
        logger.error()
            .err(responses.error())
            .msg("problema la stergerea bonurilor din directorul de raspuns");
}

// Blocks the calling thread until the context ends or a sleep is cut short. The first pass comes
// one period after the start, not at once. The period must be positive, since the loop that
// advances the tick relies on it to get past the current time.
void Config::RunDailyCleanup(const Context &ctx, Clock::Duration period, const Logger &logger,
                             Clock *clock) const {
    Clock &c = clock ? *clock : RealClock();
    // Ticks keep to a fixed grid from the start; a pass that overruns skips the ticks it missed.
    Clock::SteadyTime next = c.steadyNow() + period;
    for (;;) {
        Clock::SteadyTime now = c.steadyNow();
        if (next > now && !c.sleepFor(next - now, &ctx))
            return;
        // Catches a context that ended when no sleep was needed, so no further pass begins.
        if (ctx.done())
            return;
        DeleteFilesFromDirectoryOlderThanSpecifiedDays(logger, clock);
        now = c.steadyNow();
        // With a 24-hour period, a pass that starts at hour 24 and ends at hour 50 moves the tick
        // to 48 and then to 72, so the tick at 48 is skipped.
        do {
            next += period;
        } while (next <= now);
    }
}

void Config::CleanUpStaleLock(const std::string &path, const Logger &logger) const {
    if (!FileOrDirectoryExists(path))
        return;
    logger.info().msg(
        fmt::format("Found existing lock file at {}. Attempting to clean up...", path));
    // Taking the lock is the test for staleness: a running driver still holds it, so tryLock
    // yields false and the file stays.
    LockFile lock(path);
    auto taken = lock.tryLock();
    if (!taken.ok()) {
        logger.error().err(taken.error()).msg("Could not verify state of the stale lock file");
        return;
    }
    if (!taken.value()) {
        logger.warn().msg("Lock file is currently held by another process! Is another instance of "
                          "the driver already running?");
        return;
    }
    // The file is removed while the lock is still held, so no other driver can take the lock
    // on it between the check and the removal.
    int removed = ::unlink(path.c_str());
    // Saved at once, because the unlock below may change errno before the error is built.
    int code = errno;
    // Runs before the result of the removal is examined, so the lock is released on both outcomes.
    Discard(lock.unlock(), "a lock that does not release goes with its descriptor");
    if (removed != 0) {
        logger.error()
            .err(systemError("remove", path, code))
            .msg(fmt::format("Failed to remove stale lock file at {}", path));
        return;
    }
    logger.info().msg("Successfully cleaned up stale lock file from a previous session.");
}

} // namespace morvane
