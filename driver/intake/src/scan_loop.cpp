#include "morvane/intake/scan_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "file_moves.h"
#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/device/cloud_files.h"
#include "morvane/intake/unfinished_receipts.h"
#include "morvane/util/dates.h"
#include "morvane/util/files.h"
#include "morvane/util/receipt_checks.h"
#include "morvane/util/retry.h"
#include "receipt_io.h"

namespace morvane::intake {

namespace fs = std::filesystem;

namespace {

constexpr int kReceiptIdLength = 9;
constexpr std::string_view kTakenSuffix = ".preluat";
// "_" and a file-name time stamp.
constexpr size_t kStampTail = 24;

// Whole seconds with unit letters: 45s, 1m0s, 1h2m3s.
std::string wholeSeconds(Clock::Duration d) {
    return durationText(std::chrono::round<std::chrono::seconds>(d));
}

std::chrono::nanoseconds sinceEpoch(const timespec &t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

ScanEntry entryOf(const std::string &name, const struct stat &st) {
    return ScanEntry{name, static_cast<int64_t>(st.st_size), sinceEpoch(st.st_mtim),
                     S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

Result<ScanEntry> entryInfo(const std::string &dir, const std::string &name) {
    std::string path = dir + "/" + name;
    struct stat st {};
    // The entry itself: a link is not a receipt file, whatever it points at.
    if (::lstat(path.c_str(), &st) != 0)
        return systemError("lstat", path, errno);
    return entryOf(name, st);
}

bool isGone(const Error &err) {
    const auto *detail = err.as<SystemDetail>();
    return detail && detail->code == ENOENT;
}

// Times read at `now` that no later change can carry again: older than any tick of the file
// system's clock.
bool settled(const DirectoryStamp &stamp, Clock::SysTime now) {
    auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    auto latest = std::max(stamp.modified, stamp.changed);
    return at - latest >= kSettledStampAge;
}

} // namespace

std::optional<DirectoryStamp> ReadDirectoryStamp(const std::string &dir) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0)
        return std::nullopt;
    return DirectoryStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                          sinceEpoch(st.st_mtim), sinceEpoch(st.st_ctim)};
}

bool countsAsValidFile(const ScanEntry &e, const std::vector<std::string> &extensions,
                       const std::string &slotText) {
    if (e.isDir || !e.isRegular || !IsPermittedExtension(extensions, e.name))
        return false;
    return !device::IsCommandFile(e.name) || slotText == e.name ||
           slotText == CloudCommandSlot::RunningMark(e.name);
}

size_t getTotalValidFiles(const std::vector<ScanEntry> &entries,
                          const std::vector<std::string> &extensions, const std::string &slotText) {
    size_t count = 0;
    for (const auto &e : entries)
        count += countsAsValidFile(e, extensions, slotText);
    return count;
}

Result<std::string> takeReceiptFile(const std::string &scanDir, const std::string &name,
                                    Clock &clock) {
    std::string listed = scanDir + "/" + name;
    std::string taken = listed + "_" + DateTimeNowInFileFormat(clock) + std::string(kTakenSuffix);
    if (::rename(listed.c_str(), taken.c_str()) != 0)
        return systemError("rename", listed + " " + taken, errno);
    return taken;
}

void removeLeftoverCloudFiles(const std::string &scanDir, const Logger &logger,
                              const std::function<bool(const std::string &name)> &reachedDevice) {
    auto removed = device::RemoveCommandFiles(scanDir);
    for (const auto &name : removed.names)
        if (reachedDevice && reachedDevice(name))
            logger.info().msg(fmt::format("Cloud: fisierul de comanda {} ramas de la rularea "
                                          "anterioara a fost sters; comanda a ajuns la casa, iar "
                                          "rezultatul ei il da jurnalul local al comenzilor",
                                          name));
        else
            logger.warn().msg(fmt::format(
                "Cloud: fisierul de comanda {} ramas de la rularea anterioara a fost sters "
                "fara executie; serverul retrimite comanda daca nu a primit rezultatul",
                name));
    if (removed.error)
        logger.error()
            .err(*removed.error)
            .msg("Cloud: fisierele de comanda ramase nu au putut fi sterse");
}

std::optional<TakenName> ParseTakenName(std::string_view name) {
    if (!endsWith(name, kTakenSuffix))
        return std::nullopt;
    TakenName taken{std::string(name.substr(0, name.size() - kTakenSuffix.size())), {}};
    std::string &receipt = taken.receipt;
    if (receipt.size() > kStampTail && receipt[receipt.size() - kStampTail] == '_') {
        taken.stamp = receipt.substr(receipt.size() - kStampTail + 1);
        receipt.resize(receipt.size() - kStampTail);
    }
    return taken;
}

namespace {

constexpr std::string_view kReportedSuffix = ".raportat";

// The taken files whose outcome a record still waits to learn.
std::vector<std::string> takenFilesOfRecords(const std::string &recordsDir) {
    std::vector<std::string> out;
    auto names = ListNames(recordsDir, [](std::string_view name) {
        return name.ends_with(".json") && !name.starts_with(".");
    });
    if (!names.ok())
        return out;
    for (const auto &name : *names) {
        auto text = ReadContentFromFile(JoinPath(recordsDir, name));
        auto record =
            text.ok() ? ParseUnfinishedReceipt(*text) : Result<UnfinishedReceipt>(Error(""));
        if (record.ok() && record->road == kRoadReceiptFile)
            out.push_back(fs::path(record->workingPath).filename().string());
    }
    return out;
}

} // namespace

void reportTakenReceipts(const std::string &scanDir, const Logger &logger,
                         const std::string &recordsDir) {
    auto names =
        ListNames(scanDir, [](std::string_view name) { return endsWith(name, kTakenSuffix); });
    if (!names.ok())
        return;
    std::vector<std::string> waiting = takenFilesOfRecords(recordsDir);
    // The marks of files told about before; those of files that are gone go.
    std::vector<std::string> marks;
    if (auto listed = ListNames(
            recordsDir, [](std::string_view name) { return endsWith(name, kReportedSuffix); });
        listed.ok())
        marks = std::move(*listed);
    for (const auto &mark : marks) {
        std::string name = mark.substr(0, mark.size() - kReportedSuffix.size());
        if (std::find(names->begin(), names->end(), name) == names->end())
            ::unlink(JoinPath(recordsDir, mark).c_str());
    }
    for (const auto &name : *names) {
        auto taken = ParseTakenName(name);
        if (!taken)
            continue;
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(scanDir + "/" + name, ec)))
            continue;
        // Settled once the device answers; told about then.
        if (std::find(waiting.begin(), waiting.end(), name) != waiting.end())
            continue;
        std::string mark = name + std::string(kReportedSuffix);
        if (std::find(marks.begin(), marks.end(), mark) != marks.end())
            continue;
        const std::string &receipt = taken->receipt;
        logger.error().msg(fmt::format("Bonul {} a fost preluat de o rulare anterioara si nu se "
                                       "tipareste din nou automat: driverul s-a oprit "
                                       "in timpul tiparirii sau bonul nu a putut fi mutat in "
                                       "executate. Verificati pe casa daca s-a tiparit; "
                                       "daca nu, redenumiti fisierul {} ca sa fie tiparit.",
                                       name, receipt));
        // Told once: a mark that cannot be written only means it is told again next time.
        if (CreateDirIfNotExist(recordsDir).ok())
            Discard(WriteContentOnFile(JoinPath(recordsDir, mark), ""),
                    "the file is told about again at the next start");
    }
}

bool RepeatLimiter::allow(const std::string &key, Clock::SteadyTime now) {
    if (!said_ || said_->size() >= kMaxRememberedNames)
        said_.emplace();
    auto it = said_->find(key);
    if (it != said_->end() && now - it->second < interval_)
        return false;
    (*said_)[key] = now;
    return true;
}

void RepeatLimiter::forget(const std::string &key) {
    if (said_)
        said_->erase(key);
}

const stuckFiles::State *stuckFiles::find(const ScanEntry &entry) const {
    auto it = files_.find(entry.name);
    if (it == files_.end() || it->second.size != entry.size ||
        it->second.modified != entry.modified)
        return nullptr;
    return &it->second;
}

bool stuckFiles::same(const ScanEntry &entry, Reason reason) const {
    const State *state = find(entry);
    return state && state->reason == reason;
}

bool stuckFiles::unchanged(const ScanEntry &entry) const { return find(entry) != nullptr; }

void stuckFiles::keep(const ScanEntry &entry, Reason reason) {
    if (files_.size() >= kMaxRememberedNames && !files_.count(entry.name))
        files_.clear();
    files_[entry.name] = State{entry.size, entry.modified, reason};
}

void stuckFiles::prune(const std::vector<ScanEntry> &entries) {
    for (auto it = files_.begin(); it != files_.end();) {
        auto found = std::lower_bound(
            entries.begin(), entries.end(), it->first,
            [](const ScanEntry &e, const std::string &name) { return e.name < name; });
        bool stays = found != entries.end() && found->name == it->first && find(*found);
        it = stays ? std::next(it) : files_.erase(it);
    }
}

void ScanBusyLog::waiting(Clock::SteadyTime now, size_t count, const Logger &logger) {
    if (!since_) {
        since_ = now;
        lastLog_ = now;
        logger.info().msg(fmt::format("Casa este ocupata, {} bonuri asteapta in director", count));
        return;
    }
    if (now - lastLog_ < kRepeatedLogInterval)
        return;
    lastLog_ = now;
    logger.warn().msg(fmt::format("Casa este ocupata de {}, {} bonuri asteapta in director",
                                  wholeSeconds(now - *since_), count));
}

void ScanBusyLog::acquired(Clock::SteadyTime now, const Logger &logger) {
    if (!since_)
        return;
    if (lastLog_ > *since_)
        logger.info().msg(fmt::format("Casa a fost eliberata dupa {}, se reia tiparirea bonurilor",
                                      wholeSeconds(now - *since_)));
    since_.reset();
    lastLog_ = {};
}

void ReceiptTakeLog::failed(const std::string &name, Clock::SteadyTime now, const Error &err,
                            const Logger &logger) {
    if (isGone(err))
        return;
    if (!limiter_.allow(name, now))
        return;
    logger.warn().err(err).msg(
        fmt::format("Bonul {} nu poate fi preluat pentru tiparire si se reincearca. Daca mesajul "
                    "se repeta, verificati ca "
                    "fisierul nu e tinut deschis de alt program si ca driverul poate redenumi "
                    "fisiere in directorul de bonuri.",
                    name));
}

ScanLoop::ScanLoop(ScanSettings settings, ReceiptProcessing run, CloudCommandSlot &slot,
                   Logger logger, Clock &clock)
    : settings_(std::move(settings)), run_(std::move(run)), slot_(slot), logger_(std::move(logger)),
      clock_(clock), scanDir_(AbsoluteCleanDir(settings_.scanDir)), lock_(settings_.lockPath) {
    if (settings_.extensions.empty())
        settings_.extensions = {".inp"};
    if (!run_.clock)
        run_.clock = &clock_;
}

void ScanLoop::Run(const Context &stop, Ticker &ticker) {
    while (ticker.Wait(stop))
        RunPass(stop);
    ticker.Stop();
}

// Steps 1 and 2 of a pass into `pass_`: the entries that could be receipt files in name order,
// those whose information cannot be read left out. Only a name with a permitted extension can
// be printed, so a folder of many other files costs a pass one look at each name: the
// information of the others is read only when a failed receipt asks what comes after it.
bool ScanLoop::listEntries() {
    PassList &pass = pass_;
    pass.clear();
    // Read before the listing: a change made while it runs moves the times away from these.
    std::optional<DirectoryStamp> stamp = settings_.directoryStamp(scanDir_);
    Clock::SysTime stampedAt = clock_.systemNow();
    idleStamp_.reset();
    auto now = clock_.steadyNow();
    lastListing_ = now;
    ++listings_;
    Status listed =
        ForEachName(scanDir_, [&](std::string_view name, unsigned char type, int dirFd) {
            if (type == DT_DIR || !IsPermittedExtension(settings_.extensions, name)) {
                pass.otherNames.append(name);
                pass.otherEnds.push_back(pass.otherNames.size());
                return;
            }
            struct stat st {};
            if (int code = StatEntryAt(dirFd, name.data(), st); code != 0) {
                std::string text(name);
                if (failures_.allow("\x01info " + text, now))
                    logger_.error()
                        .err(systemError("lstat", scanDir_ + "/" + text, code))
                        .msg("Nu s-au putut citi informatiile de fisier. Se reincearca...");
                return;
            }
            pass.receipts.push_back(entryOf(std::string(name), st));
        });
    if (!listed.ok()) {
        if (failures_.allow("\x01list", now))
            logger_.error()
                .err(listed.error())
                .msg("Nu s-a putut citi directorul de bonuri. Se reincearca...");
        return false;
    }
    std::sort(pass.receipts.begin(), pass.receipts.end(),
              [](const ScanEntry &a, const ScanEntry &b) { return a.name < b.name; });
    // Files that wait (a busy device, a file that cannot be taken, a cloud command file not
    // yet awaited) are looked at again at every pass, whatever the folder says.
    if (pass.receipts.empty() && stamp && settled(*stamp, stampedAt))
        idleStamp_ = stamp;
    return true;
}

// Whether the pass may skip the listing: the last listing found nothing that could print, the
// folder says it has not changed since, and the last full listing is recent.
bool ScanLoop::folderUnchanged() {
    if (!idleStamp_ || clock_.steadyNow() - lastListing_ >= kFullListingInterval)
        return false;
    std::optional<DirectoryStamp> now = settings_.directoryStamp(scanDir_);
    return now && *now == *idleStamp_;
}

// Whether the receipt at `index` of the ordered pass is the last entry of the pass list: no
// receipt comes after it, and no other entry of the listing is newer (or as new and later by
// name, the listing being in name order).
bool ScanLoop::isLastOfPass(size_t index) {
    const std::vector<ScanEntry> &receipts = pass_.receipts;
    if (index + 1 < receipts.size())
        return false;
    const ScanEntry &entry = receipts[index];
    size_t begin = 0;
    for (size_t end : pass_.otherEnds) {
        std::string name = pass_.otherNames.substr(begin, end - begin);
        begin = end;
        auto info = entryInfo(scanDir_, name);
        if (info.ok() && (info->modified > entry.modified ||
                          (info->modified == entry.modified && name > entry.name)))
            return false;
    }
    return true;
}

// One try on one file of a pass.
struct ScanLoop::Attempt {
    const ScanEntry &entry;
    std::string receiptId;
    // Its place in the ordered pass.
    size_t index;
    bool cloud;
    // The file stays as it was after an earlier try: the per-try lines are held back until
    // the file is taken and read.
    bool quiet;
    bool linesWritten = false;
};

// The size check; an oversize file is reported once for as long as it stays as it is.
bool ScanLoop::sizeFits(const ScanEntry &entry) {
    Status fits = VerificaMarimeFisierBon(scanDir_ + "/" + entry.name, entry.size);
    if (fits.ok())
        return true;
    if (!stuck_.same(entry, stuckFiles::Reason::Oversize)) {
        stuck_.keep(entry, stuckFiles::Reason::Oversize);
        logger_.error().err(fits.error()).msg("Probleme la verificarea marimii de fisier bon");
    }
    return false;
}

// Links, pipes, devices and sockets are never receipt files: told once, left where they are.
bool ScanLoop::isReceiptFile(const ScanEntry &entry) {
    if (entry.isRegular)
        return true;
    if (!stuck_.same(entry, stuckFiles::Reason::NotRegular)) {
        stuck_.keep(entry, stuckFiles::Reason::NotRegular);
        logger_.warn().msg(fmt::format("Fisierul {} din directorul de bonuri nu este un fisier "
                                       "obisnuit (este o legatura sau un fisier special) si nu "
                                       "se tipareste; a fost lasat unde este.",
                                       entry.name));
    }
    return false;
}

// A receipt whose outcome was left unknown is settled as soon as the device answers again,
// before anything else is taken: under the device lock, tried at most every
// kSettleRetryPause while the device does not answer. An answered receipt whose executed copy
// waits for space is retried as often, and other receipts go on meanwhile. True when nothing
// waits that keeps other receipts back.
bool ScanLoop::settleWaiting() {
    bool waiting = UnsettledReceiptsWaiting();
    if (!run_.settleFirst || (!waiting && !ExecutedCopiesWaiting()))
        return true;
    auto now = clock_.steadyNow();
    if (settleTried_ && now - lastSettleTry_ < kSettleRetryPause)
        return !waiting;
    auto locked = lock_.tryLock();
    if (!locked.ok() || !*locked)
        return !waiting;
    settleTried_ = true;
    lastSettleTry_ = now;
    bool settled = run_.settleFirst();
    if (Status unlocked = lock_.unlock(); !unlocked.ok())
        logger_.error().err(unlocked.error()).msg("Eroare unlock fisier lock");
    return settled;
}

void ScanLoop::RunPass(const Context &stop) {
    if (!settleWaiting())
        return;
    // A receipt not started for want of its record is tried again a little later.
    if (recordRetryAt_ && clock_.steadyNow() < *recordRetryAt_)
        return;
    recordRetryAt_.reset();
    if (folderUnchanged() || !listEntries())
        return;
    std::vector<ScanEntry> &entries = pass_.receipts;
    stuck_.prune(entries);
    std::string slotText = slot_.load();
    size_t count = getTotalValidFiles(entries, settings_.extensions, slotText);
    if (count == 0)
        return;
    // Files that stay as they were have been counted before: nothing new to say.
    size_t unchanged = 0;
    for (const auto &e : entries)
        unchanged += stuck_.unchanged(e) && countsAsValidFile(e, settings_.extensions, slotText);
    if (!busy_.active() && unchanged < count)
        logger_.info().msg(
            fmt::format("Numar total bonuri valide identificate in director: {}", count));
    std::stable_sort(entries.begin(), entries.end(), [](const ScanEntry &a, const ScanEntry &b) {
        return a.modified < b.modified;
    });
    for (size_t i = 0; i < entries.size(); ++i) {
        const ScanEntry &entry = entries[i];
        if (stop.done())
            break;
        if (entry.isDir || !IsPermittedExtension(settings_.extensions, entry.name))
            continue;
        if (!isReceiptFile(entry) || !sizeFits(entry))
            continue;
        bool cloud = device::IsCommandFile(entry.name);
        if (cloud && slot_.load() != entry.name)
            continue;
        Attempt attempt{entry, RandomString(kReceiptIdLength), i, cloud, stuck_.unchanged(entry)};
        if (!busy_.active() && !attempt.quiet)
            logger_.info().msg(fmt::format("Receipt [{}] - Trying to lock file for printing...",
                                           attempt.receiptId));
        auto locked = lock_.tryLock();
        if (!locked.ok()) {
            if (failures_.allow("\x01lock", clock_.steadyNow()))
                logger_.error()
                    .err(locked.error())
                    .msg(
                        fmt::format("Receipt [{}] - Eroare locking fisier bon", attempt.receiptId));
            clock_.sleepFor(kLockErrorPause, &stop);
            continue;
        }
        if (!*locked) {
            busy_.waiting(clock_.steadyNow(), count, logger_);
            break;
        }
        busy_.acquired(clock_.steadyNow(), logger_);
        if (!printScannedReceiptFile(stop, attempt))
            break;
    }
}

bool ScanLoop::printScannedReceiptFile(const Context &stop, Attempt &attempt) {
    struct Release {
        ScanLoop &loop;
        const Attempt &attempt;
        std::string runningMark;
        ~Release() {
            if (!runningMark.empty())
                loop.slot_.compareAndSwap(runningMark, "");
            if (!attempt.quiet || attempt.linesWritten) {
                UnlockFile(loop.lock_, loop.logger_);
            } else if (Status unlocked = loop.lock_.unlock(); !unlocked.ok()) {
                loop.logger_.error().err(unlocked.error()).msg("Eroare unlock fisier lock");
            }
        }
    } release{*this, attempt, {}};

    const ScanEntry &entry = attempt.entry;
    // A receipt of another road may have left its outcome unknown since the pass began.
    if (run_.settleFirst && UnsettledReceiptsWaiting() && !run_.settleFirst())
        return false;
    if (attempt.cloud) {
        std::string mark = CloudCommandSlot::RunningMark(entry.name);
        if (!slot_.compareAndSwap(entry.name, mark))
            return true;
        release.runningMark = mark;
    }
    if (!attempt.quiet)
        logger_.info().msg(fmt::format("Receipt [{}] - Locked acquired for file {}.",
                                       attempt.receiptId, entry.name));
    auto working = takeFile(attempt);
    if (!working)
        return true;
    // The taken name's stamp names the result files too, so that a restart finds which
    // result files belong to a taken file.
    std::string stamp;
    if (!attempt.cloud)
        stamp = ParseTakenName(fs::path(*working).filename().string())->stamp;
    return printTaken(stop, attempt, *working, stamp);
}

// Step 4: the working path (the taken name, or a cloud command file's own).
std::optional<std::string> ScanLoop::takeFile(Attempt &attempt) {
    const ScanEntry &entry = attempt.entry;
    std::string listedPath = scanDir_ + "/" + entry.name;
    if (attempt.cloud)
        return listedPath;
    auto taken = takeReceiptFile(scanDir_, entry.name, clock_);
    if (!taken.ok()) {
        takeLog_.failed(entry.name, clock_.steadyNow(), taken.error(), logger_);
        if (!isGone(taken.error()))
            stuck_.keep(entry, stuckFiles::Reason::TakeFailed);
        return std::nullopt;
    }
    takeLog_.taken(entry.name);
    return *taken;
}

// A file that cannot be printed goes back under its own name, unless a new file of that name
// arrived meanwhile.
void ScanLoop::putBack(const Attempt &attempt, const std::string &workingPath) {
    std::string listedPath = scanDir_ + "/" + attempt.entry.name;
    int back = workingPath == listedPath ? 0 : RenameNoReplace(workingPath, listedPath);
    if (back != 0) {
        Error err =
            systemError("rename", workingPath + " " + listedPath, back > 0 ? EEXIST : errno);
        logger_.error().err(err).msg(fmt::format(
            "Receipt [{}] - Bonul netiparit a ramas la {}; redenumiti-l {} ca sa fie tiparit",
            attempt.receiptId, workingPath, attempt.entry.name));
    }
}

// Steps 5 to 7 on the taken file; false when the pass ends.
bool ScanLoop::printTaken(const Context &stop, Attempt &attempt, const std::string &workingPath,
                          const std::string &stamp) {
    const ScanEntry &entry = attempt.entry;
    const std::string &receiptId = attempt.receiptId;
    auto read = ReadReceiptFile(workingPath, kMaxReceiptFileBytes);
    if (!read.ok()) {
        if (!stuck_.same(entry, stuckFiles::Reason::ReadFailed) &&
            failures_.allow("\x01read " + entry.name, clock_.steadyNow()))
            logger_.error()
                .err(read.error())
                .msg(fmt::format("Receipt [{}] - Nu s-a putut citi fisierul {}", receiptId,
                                 entry.name));
        stuck_.keep(entry, stuckFiles::Reason::ReadFailed);
        putBack(attempt, workingPath);
        return true;
    }
    if (read->oversize) {
        // It grew after the listing: the file as it is now is the one told about.
        ScanEntry now = entryOf(entry.name, read->st);
        now.size = read->size;
        if (!stuck_.same(now, stuckFiles::Reason::Oversize)) {
            Status fits = VerificaMarimeFisierBon(scanDir_ + "/" + entry.name, read->size);
            logger_.error().err(fits.error()).msg("Probleme la verificarea marimii de fisier bon");
        }
        stuck_.keep(now, stuckFiles::Reason::Oversize);
        putBack(attempt, workingPath);
        return true;
    }
    stuck_.forget(entry.name);
    if (attempt.quiet) {
        // The lines held back while the file stayed as it was.
        attempt.linesWritten = true;
        if (!busy_.active())
            logger_.info().msg(
                fmt::format("Receipt [{}] - Trying to lock file for printing...", receiptId));
        logger_.info().msg(
            fmt::format("Receipt [{}] - Locked acquired for file {}.", receiptId, entry.name));
    }
    const std::string &text = read->bytes;
    if (trimSpace(text).empty()) {
        logger_.info().msg(fmt::format(
            "Receipt [{}] - Fisierul de bon {} nu contine nicio comanda.", receiptId, entry.name));
        if (Status moved = moveReceiptToExecutedFolder(workingPath, text, settings_.executedDir,
                                                       entry.name, DateTimeNowInFileFormat(clock_));
            !moved.ok())
            logger_.error()
                .err(moved.error())
                .msg(fmt::format("Receipt [{}] - Fisierul gol {} nu a putut fi mutat in executate "
                                 "si a ramas la {}",
                                 receiptId, entry.name, workingPath));
        return true;
    }
    std::optional<Error> notStarted;
    bool printed = procesareFisierBon(run_, text,
                                      {.workingPath = workingPath,
                                       .listedName = entry.name,
                                       .executedDir = settings_.executedDir,
                                       .responseDir = settings_.responseDir,
                                       .receiptId = receiptId,
                                       .resultStamp = stamp},
                                      logger_, &notStarted);
    if (notStarted) {
        // Nothing reached the device: the file goes back, a later pass tries again.
        if (failures_.allow("\x01record", clock_.steadyNow()))
            logger_.error()
                .err(*notStarted)
                .msg(
                    fmt::format("Receipt [{}] - {}", receiptId, ReceiptNotStartedText(entry.name)));
        putBack(attempt, workingPath);
        recordRetryAt_ = clock_.steadyNow() + kSettleRetryPause;
        return false;
    }
    // A receipt whose outcome is unknown is settled before the next file: no pause for it.
    if (!printed && !UnsettledReceiptsWaiting() && !isLastOfPass(attempt.index)) {
        logger_.warn().msg(fmt::format(
            "Receipt [{}] - Bonul nu s-a putut tipari. Se asteapta 5 secunde inainte de a "
            "procesa urmatorul fisier din coada...",
            receiptId));
        clock_.sleepFor(kFailedReceiptPause, &stop);
    }
    return true;
}

void printRezidentReceiptFiles(const Context &stop, ScanSettings settings, ReceiptProcessing run,
                               CloudCommandSlot &slot, const Logger &logger, Clock &clock) {
    ScanLoop loop(std::move(settings), std::move(run), slot, logger, clock);
    IntervalTicker ticker(kScanPeriod, clock);
    loop.Run(stop, ticker);
}

} // namespace morvane::intake
