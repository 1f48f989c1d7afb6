// The self-updater as the driver's entry sees it: `Handle` runs first with the raw arguments
// and carries out an update run ("-update") or the detached install helper; `CheckDaily` tells,
// at most once per calendar day, whether a newer release is published.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/context.h"
#include "morvane/core/result.h"
#include "morvane/updater/release.h"

namespace morvane::updater {

// Whether the arguments were an update run or the install helper (the process then ends), and
// why it could not go on.
Result<bool> Handle(const Context &ctx, std::string_view version,
                    const std::vector<std::string> &args);

struct DailyCheckResult {
    bool AlreadyChecked = false;
    std::string Installed;
    std::string Latest;
    bool UpdateAvailable = false;
};

struct DailyCheckOutcome {
    DailyCheckResult result;
    std::optional<Error> error;
};

DailyCheckOutcome CheckDaily(const Context &ctx, std::string_view installed,
                             std::chrono::system_clock::time_point now);

// The steps that touch the outside, replaceable for tests.
extern std::function<Result<std::string>()> cachePathFunc;
extern std::function<Result<Version>(const Context &)> fetchLatestFunc;
extern std::function<Status(const Context &, const Version &installed)> runUpdateFunc;
extern std::function<Status(const Context &, pid_t parent, const Version &target,
                            const std::string &installFolder)>
    runHelperFunc;
// Runs a program with arguments and gives what it wrote on standard output.
extern std::function<Result<std::string>(const std::string &program,
                                         const std::vector<std::string> &args)>
    commandOutputFunc;
// Where the install helper's closing lines go.
extern std::function<void(std::string_view)> reportOutput;

// Time limits: the catalogue fetch of the daily check, and the probe of a downloaded
// executable (which is killed when it runs longer).
extern std::chrono::milliseconds dailyFetchLimit;
extern std::chrono::milliseconds probeTimeLimit;
inline constexpr size_t kProbeOutputLimit = 4096;

struct RuntimePaths {
    std::string executable, installFolder, workingFolder;
};
Result<RuntimePaths> runtimePaths();

Status runUpdate(const Context &ctx, const Version &installed);
Status runHelper(const Context &ctx, pid_t parent, const Version &target,
                 const std::string &installFolder);

Status probeExecutable(const std::string &path, const Version &expected);
Result<Version> parseVersionOutput(std::string_view text);

std::vector<std::string> filteredUpdateEnvironment(const std::vector<std::string> &environment);
std::vector<std::string> helperEnvironment(pid_t parent, const Version &target,
                                           const std::string &installFolder);
// The process's own environment as a list of "NAME=value" entries.
std::vector<std::string> processEnvironment();

bool sameDirectory(const std::string &a, const std::string &b);
// Waits until the process is gone (no such process, or a zombie nobody reaped yet).
Status waitForParent(const Context &ctx, pid_t pid);
// Whether the process is gone by its /proc entry: missing, a zombie or dead, or reaped while
// it was read. Never throws.
bool processGone(pid_t pid);
// The same for an already open /proc/<pid>/stat: its state is zombie or dead, or the process
// was reaped since the file was opened.
bool processStatSaysGone(int statFd);
Error preserveStageError(const std::string &stage, const Error &cause);

Status prepareHelperReport(const std::string &installFolder, std::string_view installed,
                           std::string_view target);
void cancelHelperReport(const std::string &installFolder);
struct HelperReport {
    std::function<void(std::string_view)> writer;
    std::function<void(const Status &runResult)> finish;
};
HelperReport openHelperReport(const std::string &installFolder,
                              std::function<void(std::string_view)> standardOutput);

// The temporary folder: TMPDIR, or "/tmp" when it is empty.
std::string temporaryFolder();

} // namespace morvane::updater
