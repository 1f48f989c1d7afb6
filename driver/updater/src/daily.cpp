// The daily new-version check: at most one catalogue fetch per local calendar day per user,
// remembered in the user's cache folder, within its own time limit.
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/updater/archive.h"
#include "morvane/updater/updater.h"
#include "posix.h"

namespace morvane::updater {

// Compares the installed version with the latest published one and stores the day of the last
// successful check as a one-line date file. CheckDaily parses the installed version, looks for
// today's date in that file and returns early if it is there; otherwise it fetches under this
// limit. The date is written only after the fetch succeeded, so a failed check is tried again on
// the next call. Cache trouble never stops a check.
std::chrono::milliseconds dailyFetchLimit{20000};

namespace {

Result<std::string> userCacheFolder() {
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg) {
        // A relative path is an error rather than a reason to fall back to HOME; CheckDaily then
        // works without a cache.
        if (xdg[0] != '/')
            return Error("path in $XDG_CACHE_HOME is relative");
        return std::string(xdg);
    }
    const char *home = std::getenv("HOME");
    if (!home || !*home)
        return Error("neither $XDG_CACHE_HOME nor $HOME are defined");
    return std::string(home) + "/.cache";
}

Result<std::string> defaultCachePath() {
    std::string folder = TRY(userCacheFolder());
    return folder + "/Morvane/update-check";
}

Result<Version> defaultFetchLatest(const Context &ctx) {
    RuntimePaths paths = TRY(runtimePaths());
    ReleaseClient client = TRY(newHTTPClient(paths.workingFolder));
    return fetchLatestVersion(ctx, client, catalogueURL());
}

std::string localDate(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// A missing or unreadable file gives no value, which CheckDaily treats as not yet checked today.
std::optional<std::string> readCache(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return ss.str();
}

// Failures are dropped on purpose: without a complete date in the file, the next call merely
// fetches again.
void writeCache(const std::string &path, const std::string &today) {
    if (!makeFolders(util::DirName(path), 0700).ok())
        return;
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.valid() && util::WriteAll(fd.get(), today + "\n", path).ok())
        Discard(fd.close(path), "a cache that does not close means one more check");
}

} // namespace

std::function<Result<std::string>()> cachePathFunc = defaultCachePath;
std::function<Result<Version>(const Context &)> fetchLatestFunc = defaultFetchLatest;

DailyCheckOutcome CheckDaily(const Context &ctx, std::string_view installed,
                             std::chrono::system_clock::time_point now) {
    DailyCheckOutcome out;
    auto own = parseVersion(installed);
    if (!own.ok()) {
        out.error = own.error();
        return out;
    }
    out.result.Installed = own->text();
    std::string today = localDate(now);
    auto path = cachePathFunc();
    if (path.ok()) {
        // Trimming removes the newline that writeCache adds, so "2025-03-04\n" matches
        // "2025-03-04". Any other content, an older or a later date included, leads to a fetch.
        if (auto cached = readCache(*path); cached && trimSpace(*cached) == today) {
            // Latest stays empty and UpdateAvailable false on this path, so callers must look at
            // AlreadyChecked before reading them as "no update".
            out.result.AlreadyChecked = true;
            return out;
        }
    }
    Context limited = Context::WithTimeout(ctx, dailyFetchLimit);
    auto latest = fetchLatestFunc(limited);
    if (!latest.ok()) {
        out.error = latest.error();
        return out;
    }
    out.result.Latest = latest->text();
    out.result.UpdateAvailable = *latest > *own;
    if (path.ok())
        writeCache(*path, today);
    return out;
}

} // namespace morvane::updater
