#include "morvane/intake/scan_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "file_moves.h"
#include "morvane/core/text.h"
#include "morvane/device/cloud_files.h"
#include "morvane/util/dates.h"
#include "morvane/util/files.h"
#include "morvane/util/receipt_checks.h"
#include "morvane/util/retry.h"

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

std::string absoluteClean(const std::string &dir) {
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    if (ec)
        return {};
    std::string clean = absolute.lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    return clean;
}

// The names in a folder, in name order.
Result<std::vector<std::string>> listNames(const std::string &dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return systemError("open", dir, ec.value());
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return systemError("readdirent", dir, ec.value());
        names.push_back(it->path().filename().string());
    }
    if (ec)
        return systemError("readdirent", dir, ec.value());
    std::sort(names.begin(), names.end());
    return names;
}

Result<ScanEntry> entryInfo(const std::string &dir, const std::string &name) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return systemError("stat", path, errno);
    return ScanEntry{name, static_cast<int64_t>(st.st_size),
                     std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec),
                     S_ISDIR(st.st_mode)};
}

bool isGone(const Error &err) {
    const auto *detail = err.as<SystemDetail>();
    return detail && detail->code == ENOENT;
}

} // namespace

size_t getTotalValidFiles(const std::vector<ScanEntry> &entries,
                          const std::vector<std::string> &extensions, const std::string &slotText) {
    size_t count = 0;
    for (const auto &e : entries) {
        if (e.isDir || !IsPermittedExtension(extensions, e.name))
            continue;
        if (device::IsCommandFile(e.name) && slotText != e.name &&
            slotText != CloudCommandSlot::RunningMark(e.name))
            continue;
        ++count;
    }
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

void removeLeftoverCloudFiles(const std::string &scanDir, const Logger &logger) {
    auto removed = device::RemoveCommandFiles(scanDir);
    for (const auto &name : removed.names)
        logger.warn().msg(
            fmt::format("Cloud: fisierul de comanda {} ramas de la rularea anterioara a fost sters "
                        "fara executie; serverul retrimite comanda daca nu a primit rezultatul",
                        name));
    if (removed.error)
        logger.error()
            .err(*removed.error)
            .msg("Cloud: fisierele de comanda ramase nu au putut fi sterse");
}

void reportTakenReceipts(const std::string &scanDir, const Logger &logger) {
    auto names = listNames(scanDir);
    if (!names.ok())
        return;
    for (const auto &name : *names) {
        if (!endsWith(name, kTakenSuffix))
            continue;
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(scanDir + "/" + name, ec)))
            continue;
        std::string receipt = name.substr(0, name.size() - kTakenSuffix.size());
        if (receipt.size() > kStampTail && receipt[receipt.size() - kStampTail] == '_')
            receipt.resize(receipt.size() - kStampTail);
        logger.error().msg(fmt::format("Bonul {} a fost preluat de o rulare anterioara si nu se "
                                       "tipareste din nou automat: driverul s-a oprit "
                                       "in timpul tiparirii sau bonul nu a putut fi mutat in "
                                       "executate. Verificati pe casa daca s-a tiparit; "
                                       "daca nu, redenumiti fisierul {} ca sa fie tiparit.",
                                       name, receipt));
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

void scanBusyLog::waiting(Clock::SteadyTime now, size_t count, const Logger &logger) {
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

void scanBusyLog::acquired(Clock::SteadyTime now, const Logger &logger) {
    if (!since_)
        return;
    if (lastLog_ > *since_)
        logger.info().msg(fmt::format("Casa a fost eliberata dupa {}, se reia tiparirea bonurilor",
                                      wholeSeconds(now - *since_)));
    since_.reset();
    lastLog_ = {};
}

void receiptTakeLog::failed(const std::string &name, Clock::SteadyTime now, const Error &err,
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
      clock_(clock), scanDir_(absoluteClean(settings_.scanDir)), lock_(settings_.lockPath) {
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

// Steps 1 and 2 of a pass: the entries in name order, those whose information cannot be read
// left out.
std::optional<std::vector<ScanEntry>> ScanLoop::listEntries() {
    auto names = listNames(scanDir_);
    auto now = clock_.steadyNow();
    if (!names.ok()) {
        if (failures_.allow("\x01list", now))
            logger_.error()
                .err(names.error())
                .msg("Nu s-a putut citi directorul de bonuri. Se reincearca...");
        return std::nullopt;
    }
    std::vector<ScanEntry> entries;
    for (const auto &name : *names) {
        auto info = entryInfo(scanDir_, name);
        if (info.ok()) {
            entries.push_back(std::move(*info));
        } else if (failures_.allow("\x01info " + name, now)) {
            logger_.error()
                .err(info.error())
                .msg("Nu s-au putut citi informatiile de fisier. Se reincearca...");
        }
    }
    return entries;
}

// The size check; an oversize file is reported once for as long as it stays as it is.
bool ScanLoop::sizeFits(const ScanEntry &entry) {
    Status fits = VerificaMarimeFisierBon(scanDir_ + "/" + entry.name, entry.size);
    if (fits.ok())
        return true;
    if (oversize_.emplace(entry.name, entry).second)
        logger_.error().err(fits.error()).msg("Probleme la verificarea marimii de fisier bon");
    return false;
}

// Forgets the oversize files that are gone or changed, so a new one is reported again.
void ScanLoop::pruneOversize(const std::vector<ScanEntry> &entries) {
    std::map<std::string, const ScanEntry *> byName;
    for (const auto &e : entries)
        byName.emplace(e.name, &e);
    for (auto it = oversize_.begin(); it != oversize_.end();) {
        auto found = byName.find(it->first);
        bool same = found != byName.end() && found->second->size == it->second.size &&
                    found->second->modified == it->second.modified;
        it = same ? std::next(it) : oversize_.erase(it);
    }
}

void ScanLoop::RunPass(const Context &stop) {
    auto listed = listEntries();
    if (!listed)
        return;
    std::vector<ScanEntry> entries = std::move(*listed);
    pruneOversize(entries);
    size_t count = getTotalValidFiles(entries, settings_.extensions, slot_.load());
    if (count == 0)
        return;
    if (!busy_.active())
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
        if (!sizeFits(entry))
            continue;
        if (device::IsCommandFile(entry.name) && slot_.load() != entry.name)
            continue;
        std::string receiptId = RandomString(kReceiptIdLength);
        if (!busy_.active())
            logger_.info().msg(
                fmt::format("Receipt [{}] - Trying to lock file for printing...", receiptId));
        auto locked = lock_.tryLock();
        if (!locked.ok()) {
            if (failures_.allow("\x01lock", clock_.steadyNow()))
                logger_.error()
                    .err(locked.error())
                    .msg(fmt::format("Receipt [{}] - Eroare locking fisier bon", receiptId));
            clock_.sleepFor(kLockErrorPause, &stop);
            continue;
        }
        if (!*locked) {
            busy_.waiting(clock_.steadyNow(), count, logger_);
            break;
        }
        busy_.acquired(clock_.steadyNow(), logger_);
        printScannedReceiptFile(stop, entry, receiptId, i, entries.size());
    }
}

void ScanLoop::printScannedReceiptFile(const Context &stop, const ScanEntry &entry,
                                       const std::string &receiptId, size_t position,
                                       size_t passLength) {
    struct Release {
        ScanLoop &loop;
        std::string runningMark;
        ~Release() {
            if (!runningMark.empty())
                loop.slot_.compareAndSwap(runningMark, "");
            UnlockFile(loop.lock_, loop.logger_);
        }
    } release{*this, {}};

    bool cloud = device::IsCommandFile(entry.name);
    if (cloud) {
        std::string mark = CloudCommandSlot::RunningMark(entry.name);
        if (!slot_.compareAndSwap(entry.name, mark))
            return;
        release.runningMark = mark;
    }
    logger_.info().msg(
        fmt::format("Receipt [{}] - Locked acquired for file {}.", receiptId, entry.name));
    auto working = takeFile(entry, cloud);
    if (!working)
        return;
    printTaken(stop, entry, *working, receiptId, position, passLength);
}

// Step 4: the working path (the taken name, or a cloud command file's own).
std::optional<std::string> ScanLoop::takeFile(const ScanEntry &entry, bool cloud) {
    std::string listedPath = scanDir_ + "/" + entry.name;
    if (cloud)
        return listedPath;
    auto taken = takeReceiptFile(scanDir_, entry.name, clock_);
    if (!taken.ok()) {
        takeLog_.failed(entry.name, clock_.steadyNow(), taken.error(), logger_);
        return std::nullopt;
    }
    takeLog_.taken(entry.name);
    return *taken;
}

// Steps 5 to 7 on the taken file.
void ScanLoop::printTaken(const Context &stop, const ScanEntry &entry,
                          const std::string &workingPath, const std::string &receiptId,
                          size_t position, size_t passLength) {
    std::string listedPath = scanDir_ + "/" + entry.name;
    auto text = ReadContentFromFile(workingPath);
    if (!text.ok()) {
        if (failures_.allow("\x01read " + entry.name, clock_.steadyNow()))
            logger_.error()
                .err(text.error())
                .msg(fmt::format("Receipt [{}] - Nu s-a putut citi fisierul {}", receiptId,
                                 entry.name));
        // Back under its own name, unless a new file of that name arrived meanwhile.
        int back = workingPath == listedPath ? 0 : RenameNoReplace(workingPath, listedPath);
        if (back != 0) {
            Error err =
                systemError("rename", workingPath + " " + listedPath, back > 0 ? EEXIST : errno);
            logger_.error().err(err).msg(fmt::format(
                "Receipt [{}] - Bonul netiparit a ramas la {}; redenumiti-l {} ca sa fie tiparit",
                receiptId, workingPath, entry.name));
        }
        return;
    }
    if (trimSpace(*text).empty()) {
        logger_.info().msg(fmt::format(
            "Receipt [{}] - Fisierul de bon {} nu contine nicio comanda.", receiptId, entry.name));
        if (Status moved = moveReceiptToExecutedFolder(workingPath, settings_.executedDir,
                                                       entry.name, DateTimeNowInFileFormat(clock_));
            !moved.ok())
            logger_.error()
                .err(moved.error())
                .msg(fmt::format("Receipt [{}] - Fisierul gol {} nu a putut fi mutat in executate "
                                 "si a ramas la {}",
                                 receiptId, entry.name, workingPath));
        return;
    }
    bool printed = procesareFisierBon(run_, *text, workingPath, settings_.executedDir, entry.name,
                                      settings_.responseDir, receiptId, logger_);
    if (!printed && position + 1 < passLength) {
        logger_.warn().msg(fmt::format(
            "Receipt [{}] - Bonul nu s-a putut tipari. Se asteapta 5 secunde inainte de a "
            "procesa urmatorul fisier din coada...",
            receiptId));
        clock_.sleepFor(kFailedReceiptPause, &stop);
    }
}

void printRezidentReceiptFiles(const Context &stop, ScanSettings settings, ReceiptProcessing run,
                               CloudCommandSlot &slot, const Logger &logger, Clock &clock) {
    ScanLoop loop(std::move(settings), std::move(run), slot, logger, clock);
    IntervalTicker ticker(kScanPeriod, clock);
    loop.Run(stop, ticker);
}

} // namespace morvane::intake
