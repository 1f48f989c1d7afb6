// The scan loop of a resident driver: every 300 ms it looks at the scan directory and prints the
// receipt files it finds (an idle folder is listed again only once it changed, or every few
// seconds), oldest first, one at a time under the device lock, which it only ever
// tries (never waits for) and releases between files so other device users get their turn.
// Cloud command files are printed only while the cloud runtime waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/events/cloud_command_slot.h"
#include "morvane/intake/result_files.h"
#include "morvane/intake/ticker.h"
#include "morvane/util/lock_file.h"

namespace morvane::intake {

inline constexpr std::chrono::milliseconds kScanPeriod{300};
// After a failed lock try, before the next file.
inline constexpr std::chrono::milliseconds kLockErrorPause{200};
// After a receipt that did not print, before the next file of the queue (lock still held).
inline constexpr std::chrono::seconds kFailedReceiptPause{5};
// Between two settlings of a receipt whose outcome is unknown while the device does not answer
// or its result files cannot be written, and between two tries of a receipt whose record
// cannot be written.
inline constexpr std::chrono::seconds kSettleRetryPause{2};
// At most one busy line, one take warning per file and one repeated failure line this often.
inline constexpr std::chrono::seconds kRepeatedLogInterval{60};
// A record of names that reaches this size is dropped whole.
inline constexpr size_t kMaxRememberedNames = 1000;

// A pass lists the folder only when it changed since a listing that found nothing to print;
// a full listing is made at least this often all the same, for file systems that do not move
// a folder's times when a file arrives in it (some network shares).
inline constexpr std::chrono::seconds kFullListingInterval{5};
// A folder's times less than this old when they were read may still be followed by a change
// that carries the same times (a file system's clock ticks coarsely): until they are older,
// every pass lists.
inline constexpr std::chrono::seconds kSettledStampAge{1};

// What a folder says of its last change: which folder it is and its modification and change
// times at nanosecond resolution.
struct DirectoryStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::chrono::nanoseconds modified{0};
    std::chrono::nanoseconds changed{0};
    bool operator==(const DirectoryStamp &) const = default;
};
using DirectoryStampReader = std::function<std::optional<DirectoryStamp>(const std::string &dir)>;
// The stamp of a folder (stat); none when it cannot be read.
std::optional<DirectoryStamp> ReadDirectoryStamp(const std::string &dir);

// What the scan loop reads of the configuration.
struct ScanSettings {
    // "directorBonuri", made absolute and clean once when the loop starts.
    std::string scanDir;
    // The executed folder and the response directory, absolute.
    std::string executedDir;
    std::string responseDir;
    // The permitted receipt extensions (".inp" when the configuration names none).
    std::vector<std::string> extensions;
    // The device lock file.
    std::string lockPath = "morvane.lock";
    // How the loop asks whether the folder changed (tests give a file system that never says).
    DirectoryStampReader directoryStamp = ReadDirectoryStamp;
};

// One entry of a pass.
struct ScanEntry {
    std::string name;
    int64_t size = 0;
    std::chrono::nanoseconds modified{0};
    bool isDir = false;
    // A regular file (the entry itself: a symbolic link is not followed). Only regular files
    // are receipt files.
    bool isRegular = true;
};

// Whether an entry counts as a waiting receipt file: a regular file with a permitted extension,
// and either no cloud command file or the one named by the slot (bare or running). The size
// limit is not applied.
bool countsAsValidFile(const ScanEntry &entry, const std::vector<std::string> &extensions,
                       const std::string &slotText);
// The number of entries that count as waiting receipt files.
size_t getTotalValidFiles(const std::vector<ScanEntry> &entries,
                          const std::vector<std::string> &extensions, const std::string &slotText);

// Renames `name` in `scanDir` to "<name>_<stamp>.preluat"; the new path.
Result<std::string> takeReceiptFile(const std::string &scanDir, const std::string &name,
                                    Clock &clock = RealClock());

// A taken name "<receipt>_<stamp>.preluat" read back: the receipt file's name and the stamp
// (the stamp empty, and the receipt the whole name less ".preluat", when it holds none);
// nothing for a name that does not end in ".preluat".
struct TakenName {
    std::string receipt;
    std::string stamp;
};
std::optional<TakenName> ParseTakenName(std::string_view name);

// Deletes the cloud command files left by an earlier run, one warning each; `reachedDevice`
// (may be empty) tells a file whose command the device had already run, whose result the cloud
// command journal keeps.
void removeLeftoverCloudFiles(
    const std::string &scanDir, const Logger &logger,
    const std::function<bool(const std::string &name)> &reachedDevice = {});
// Reports every "<name>_<stamp>.preluat" an earlier run left behind; they are never printed
// again automatically. Each is told about once: a mark "<taken name>.raportat" in `recordsDir`
// (the folder of the receipts' records) keeps it from being told again, and goes with the
// file. A file whose record still waits for a settling is told about by the settling.
void reportTakenReceipts(const std::string &scanDir, const Logger &logger,
                         const std::string &recordsDir);

// Remembers when something was last said about a key, so that it is said at most once per
// interval. The record is dropped whole when it holds kMaxRememberedNames keys.
class RepeatLimiter {
public:
    explicit RepeatLimiter(Clock::Duration interval) : interval_(interval) {}
    // True (and the time kept) when nothing was said about `key` within the interval.
    bool allow(const std::string &key, Clock::SteadyTime now);
    void forget(const std::string &key);

private:
    Clock::Duration interval_;
    std::optional<std::map<std::string, Clock::SteadyTime>> said_;
};

// The busy device: one line when it is first found busy, a warning a minute while it stays so,
// and one line when it is free again after a warning.
class ScanBusyLog {
public:
    bool active() const { return since_.has_value(); }
    void waiting(Clock::SteadyTime now, size_t count, const Logger &logger);
    void acquired(Clock::SteadyTime now, const Logger &logger);

private:
    std::optional<Clock::SteadyTime> since_;
    Clock::SteadyTime lastLog_{};
};

// The warnings of files that cannot be taken: at most one per name per minute.
class ReceiptTakeLog {
public:
    void failed(const std::string &name, Clock::SteadyTime now, const Error &err,
                const Logger &logger);
    void taken(const std::string &name) { limiter_.forget(name); }

private:
    RepeatLimiter limiter_{kRepeatedLogInterval};
};

// The files that stay in the scan directory under their own name after a try (too large, not
// a regular file, not renamable, unreadable), each with the state it was in: a file that stays
// as it was is told about once and then retried without the per-try lines; a file that changes
// (size, modification time, or why it stays) is told about again. Dropped whole at
// kMaxRememberedNames names.
class stuckFiles {
public:
    enum class Reason { Oversize, NotRegular, TakeFailed, ReadFailed };

    // True when `entry` stays for `reason` and has not changed since.
    bool same(const ScanEntry &entry, Reason reason) const;
    // True when `entry` stays, for whatever reason, and has not changed since.
    bool unchanged(const ScanEntry &entry) const;
    void keep(const ScanEntry &entry, Reason reason);
    void forget(const std::string &name) { files_.erase(name); }
    // Forgets the files that are gone or changed; `entries` holds every entry of the pass that
    // could be a receipt file, in name order.
    void prune(const std::vector<ScanEntry> &entries);

private:
    struct State {
        int64_t size;
        std::chrono::nanoseconds modified;
        Reason reason;
    };
    const State *find(const ScanEntry &entry) const;
    std::map<std::string, State> files_;
};

class ScanLoop {
public:
    ScanLoop(ScanSettings settings, ReceiptProcessing run, CloudCommandSlot &slot, Logger logger,
             Clock &clock = RealClock());

    // Runs a pass at every tick until `stop` ends; stops the ticker.
    void Run(const Context &stop, Ticker &ticker);
    // One pass over the scan directory.
    void RunPass(const Context &stop);

    // The absolute scan directory ("" when the working directory is unknown).
    const std::string &scanDir() const { return scanDir_; }
    // How many times the folder was listed.
    size_t listings() const { return listings_; }

private:
    struct Attempt;
    // What a pass lists: the entries whose names could be receipt files, with their
    // information, and the other names, whose information is read only when a failed receipt
    // asks whether anything of the pass comes after it.
    struct PassList {
        std::vector<ScanEntry> receipts;
        // The other names, one after the other, each ending at its offset in `otherEnds`.
        std::string otherNames;
        std::vector<size_t> otherEnds;
        void clear() {
            receipts.clear();
            otherNames.clear();
            otherEnds.clear();
        }
    };
    bool settleWaiting();
    bool folderUnchanged();
    bool listEntries();
    bool isLastOfPass(size_t index);
    bool sizeFits(const ScanEntry &entry);
    bool isReceiptFile(const ScanEntry &entry);
    // False when a receipt whose outcome is unknown still waits: the pass ends.
    bool printScannedReceiptFile(const Context &stop, Attempt &attempt);
    std::optional<std::string> takeFile(Attempt &attempt);
    bool printTaken(const Context &stop, Attempt &attempt, const std::string &workingPath,
                    const std::string &stamp);
    void putBack(const Attempt &attempt, const std::string &workingPath);

    ScanSettings settings_;
    ReceiptProcessing run_;
    CloudCommandSlot &slot_;
    Logger logger_;
    Clock &clock_;
    std::string scanDir_;
    LockFile lock_;
    ScanBusyLog busy_;
    ReceiptTakeLog takeLog_;
    // Repeated failures said at most once a minute.
    RepeatLimiter failures_{kRepeatedLogInterval};
    stuckFiles stuck_;
    // Kept from pass to pass so that a pass reuses its memory.
    PassList pass_;
    // The folder as it was before the last listing, when that listing found nothing that
    // could be printed and the folder's times had settled; none otherwise.
    std::optional<DirectoryStamp> idleStamp_;
    Clock::SteadyTime lastListing_{};
    size_t listings_ = 0;
    bool settleTried_ = false;
    Clock::SteadyTime lastSettleTry_{};
    // After a receipt whose record could not be written, no file is taken before this.
    std::optional<Clock::SteadyTime> recordRetryAt_;
};

// The task body: the scan loop on a 300 ms ticker until `stop` ends.
void printRezidentReceiptFiles(const Context &stop, ScanSettings settings, ReceiptProcessing run,
                               CloudCommandSlot &slot, const Logger &logger,
                               Clock &clock = RealClock());

} // namespace morvane::intake
