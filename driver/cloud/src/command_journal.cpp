// The command journal: one JSON file per command that changes the device, written before the
// command runs and completed with its result. An entry that exists means the command started
// on this computer; it is never run again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "morvane/cloud/commands.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/util/files.h"
#include "morvane/util/posix.h"
#include "record_fields.h"

namespace morvane::cloud {

namespace {

// Each change to an entry is a whole-file rewrite: SetDevice and Finish load the entry, alter it
// and write it back, so both fail unless Start has stored one first. A process-wide map lies over
// the files and holds changes that did not reach the disk. Load asks that map before the folder,
// and a later successful write empties its slot. Reading is lenient about damage: an entry that
// exists but cannot be decoded still counts as a started command. StoredResult turns an entry into
// the answer for its command, and old entries are dropped whenever a new one starts.
constexpr mode_t kEntryMode = 0600;
constexpr mode_t kFolderMode = 0700;
constexpr std::string_view kEntrySuffix = ".json";

// Creates the folder and its missing parents with mode 0700; each new folder's parent is
// synced so the folder itself survives a power loss.
Status makeFolder(const std::string &folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return okStatus();
        return systemError("mkdir", folder, ENOTDIR);
    }
    // The recursion climbs until it meets a folder that exists, or a path that is its own parent,
    // then creates downwards. With only /a present, /a/b/c makes /a/b first and then /a/b/c.
    std::string parent = util::DirName(folder);
    if (parent != folder)
        TRY(makeFolder(parent));
    // EEXIST is accepted because another thread or process may create the folder between the stat
    // above and this call.
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return systemError("mkdir", folder, errno);
    return util::SyncFolder(parent);
}

// RFC 3339 with the fraction of a second (trailing zeros dropped) and the local offset.
std::string rfc3339NanoLocal(SysTime t) {
    auto since = t.time_since_epoch();
    // Rounding down, not towards zero, keeps the fraction non-negative for times before the epoch
    // too: -0.25 s becomes -1 s plus 750000000 ns.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    long nanos = long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    std::time_t tt = std::time_t(secs.count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // The test for a non-zero fraction also guards the loop below, which then has to meet a digit
    // other than 0 before the dot. 120000000 ns gives ".120000000" and ends as ".12".
    if (nanos > 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%09ld", nanos);
        std::string f = frac;
        while (f.back() == '0')
            f.pop_back();
        out += f;
    }
    long offset = tm.tm_gmtoff;
    if (offset == 0)
        return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off before dividing so that hours and minutes both print as positive:
    // -12600 s gives "-", 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
    offset = offset < 0 ? -offset : offset;
    char zone[40];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    return out + zone;
}

// The entries whose last change could not be written (a full disk), by path: the entry as it
// must be on disk. Shared by the command task, the scan loop's command files and the settling
// at the start, which all run in this process.
struct KeptEntries {
    std::mutex mu;
    std::map<std::string, JournalEntry> entries;
};

// One map serves the whole process, because CommandJournal objects are created in several places
// and must see each other's unwritten changes. Hold mu for every access to entries.
KeptEntries &keptEntries() {
    static KeptEntries kept;
    return kept;
}

Json entryJson(const JournalEntry &e) {
    detail::ObjectWriter w;
    w.put("uuid", e.uuid)
        .put("type", e.type)
        .put("attemptUuid", e.attemptUuid)
        .put("startedAt", e.startedAt.empty() ? std::string("0001-01-01T00:00:00Z") : e.startedAt)
        .putUnlessEmpty("residentFile", e.residentFile);
    // Device and result are left out when unset, so that after reading back "no result yet" stays
    // distinct from an empty result.
    if (e.device)
        w.put("device", e.device->toJson());
    if (e.result)
        w.put("result", e.result->toJson());
    return w.done();
}

Result<JournalEntry> decodeEntry(std::string_view text) {
    auto node = TRY(ParseJson(text));
    if (node.kind != JsonKind::Object)
        return Error("cloud: journal entry is not an object");
    JournalEntry e;
    return detail::FieldReader(node, "cloud.JournalEntry")
        .text("uuid", e.uuid)
        .text("type", e.type)
        .text("attemptUuid", e.attemptUuid)
        .text("startedAt", e.startedAt)
        .text("residentFile", e.residentFile)
        .optionalRecord("device", e.device)
        .optionalRecord("result", e.result)
        .finish(e);
}

// Gives the device's counters a decode of their own; DeviceRecord::decode reads through this
// wrapper and copies c out. CashRecord does the same for the cash totals.
struct CountersRecord {
    device::ReceiptCounters c;
    static Result<CountersRecord> decode(const JsonNode &node) {
        CountersRecord r;
        return detail::FieldReader(node, "cloud.Counters")
            .i64("zNumber", r.c.zNumber)
            .i64("receiptsInZ", r.c.receiptsInZ)
            .finish(r);
    }
};

struct CashRecord {
    device::CashTotals c;
    static Result<CashRecord> decode(const JsonNode &node) {
        CashRecord r;
        return detail::FieldReader(node, "cloud.Cash")
            .i64("sum", r.c.sum)
            .i64("in", r.c.in)
            .i64("out", r.c.out)
            .finish(r);
    }
};

} // namespace

Json DeviceRecord::toJson() const {
    detail::ObjectWriter w;
    w.put("reached", reached).put("finished", finished);
    // Before the device is reached only the amount is known, so the remaining fields are not
    // written and a reader finds them absent.
    if (!reached)
        return w.putUnlessEmpty("amount", amount).done();
    w.put("fiscalReceipt", fiscalReceipt)
        .put("serialNumber", serialNumber)
        .put("normalMode", normalMode);
    // Absent counters mean they could not be read or do not apply. Settling relies on that
    // difference, so they must not be written as zeros.
    if (counters)
        w.put("counters", detail::ObjectWriter()
                              .put("zNumber", counters->zNumber)
                              .put("receiptsInZ", counters->receiptsInZ)
                              .done());
    if (cash)
        w.put("cash", detail::ObjectWriter()
                          .put("sum", cash->sum)
                          .put("in", cash->in)
                          .put("out", cash->out)
                          .done());
    w.putUnlessEmpty("amount", amount).putUnlessEmpty("responseFile", responseFile);
    if (!responseLines.empty()) {
        Json lines = Json::array();
        for (const auto &l : responseLines)
            lines.push(l);
        w.put("responseLines", std::move(lines));
    }
    return w.done();
}

Result<DeviceRecord> DeviceRecord::decode(const JsonNode &node) {
    DeviceRecord d;
    std::optional<CountersRecord> counters;
    std::optional<CashRecord> cash;
    auto read = detail::FieldReader(node, "cloud.DeviceRecord")
                    .flag("reached", d.reached)
                    .flag("finished", d.finished)
                    .flag("fiscalReceipt", d.fiscalReceipt)
                    .text("serialNumber", d.serialNumber)
                    .flag("normalMode", d.normalMode)
                    .optionalRecord("counters", counters)
                    .optionalRecord("cash", cash)
                    .text("amount", d.amount)
                    .text("responseFile", d.responseFile)
                    .finish(true);
    if (!read.ok())
        return read.error();
    if (counters)
        d.counters = counters->c;
    if (cash)
        d.cash = cash->c;
    // A missing or null list is simply empty; another kind of value, or an item JsonToString
    // refuses, fails the whole record.
    if (const JsonNode *lines = node.member("responseLines"); lines && !lines->isNull()) {
        if (lines->kind != JsonKind::Array)
            return Error("cloud: responseLines is not a list");
        for (const auto &l : lines->items)
            d.responseLines.push_back(TRY(JsonToString(l)));
    }
    return d;
}

const char *const kLostCommandResult =
    "Driverul a pornit comanda, dar rezultatul ei s-a pierdut (driverul s-a oprit in timpul "
    "executiei). Comanda nu se executa din nou; verificati pe casa daca s-a executat.";

// Syncing the file is not enough: its name lives in the folder, which has to reach the disk as
// well. An error from the folder sync is returned as a failed write, even if the file is already
// in place.
Status WriteFileDurably(const std::string &path, std::string_view data, mode_t mode) {
    TRY(WriteFileAtomically(path, data, mode));
    return util::SyncFolder(util::DirName(path));
}

// The journal sits beside the configuration file. A bare file name has an empty parent path, which
// gives a folder relative to the working directory.
std::string CommandJournalDir(const std::string &configPath) {
    std::filesystem::path p(configPath);
    return (p.parent_path() / kCommandJournalFolder).string();
}

std::string JournalEntry::startedText() const {
    std::string t = startedAt.empty() ? std::string("0001-01-01T00:00:00") : startedAt;
    // "YYYY-MM-DDTHH:MM:SS" has 19 characters with the T at index 10. Shorter text is returned as
    // it is, which keeps that index in range; the fraction and zone are cut off.
    if (t.size() < 19)
        return t;
    t = t.substr(0, 19);
    t[10] = ' ';
    return t;
}

// The flag tells whether a real result was found. The entry's own result wins, then the response
// file of a resident command; an error or no response there falls through to the lost-result text
// with false. Settling skips entries that give true.
std::pair<CommandResult, bool> JournalEntry::StoredResult(const std::string &responseDir) const {
    if (result)
        return {*result, true};
    if (!residentFile.empty() && !responseDir.empty()) {
        auto found = residentResponse(responseDir, residentFile, {});
        if (found.ok() && *found)
            return {**found, true};
    }
    return {FailedCommand(kLostCommandResult), false};
}

Result<std::string> CommandJournal::path(std::string_view uuid) const {
    if (!ValidUUID(uuid))
        return Error("cloud: identificator de comanda invalid");
    // Lower case makes one file, and one key in the map of kept entries, for a uuid that arrives
    // in different letter cases.
    return (std::filesystem::path(dir_) / (toLowerAscii(uuid) + std::string(kEntrySuffix)))
        .string();
}

// No value means "never started" or an invalid uuid. Callers may take it as leave to run the
// command, so doubt must not end here.
std::optional<JournalEntry> CommandJournal::Load(std::string_view uuid) const {
    auto p = path(uuid);
    if (!p.ok())
        return std::nullopt;
    {
        // The kept copy is newer than the file, whose last write failed, so it has to be asked
        // first. The block releases the lock before any disk access.
        KeptEntries &kept = keptEntries();
        std::lock_guard lock(kept.mu);
        if (auto it = kept.entries.find(*p); it != kept.entries.end())
            return it->second;
    }
    struct stat st {};
    // Only a path that certainly does not exist counts as no entry. Other errors, such as a denied
    // access, go on and yield an entry holding just the uuid.
    if (::lstat(p->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return std::nullopt;
    JournalEntry onlyUuid;
    onlyUuid.uuid = std::string(uuid);
    auto text = ReadContentFromFile(*p);
    if (!text.ok())
        return onlyUuid;
    auto entry = decodeEntry(*text);
    if (!entry.ok())
        return onlyUuid;
    return *entry;
}

Status CommandJournal::write(const JournalEntry &entry, bool keep) const {
    std::string p = TRY(path(entry.uuid));
    std::string text = TRY(EncodeRecord(entryJson(entry)));
    Status written = WriteFileDurably(p, text, kEntryMode);
    KeptEntries &kept = keptEntries();
    std::lock_guard lock(kept.mu);
    // On failure the error is still returned after the entry is kept, so the caller can log it.
    // Start passes keep as false, since an entry remembered for a command that did not run would
    // block it later.
    if (written.ok())
        kept.entries.erase(p);
    else if (keep)
        kept.entries[p] = entry;
    return written;
}

bool CommandJournal::Kept(std::string_view uuid) const {
    auto p = path(uuid);
    KeptEntries &kept = keptEntries();
    std::lock_guard lock(kept.mu);
    return p.ok() && kept.entries.count(*p) > 0;
}

void CommandJournal::WriteKept(const Logger &log) const {
    std::vector<std::string> uuids;
    {
        KeptEntries &kept = keptEntries();
        std::lock_guard lock(kept.mu);
        // The map is shared by journals of different folders, so only entries whose path matches
        // this journal's folder are taken. The uuids are copied out first because Kept, Load and
        // write lock the same non-recursive mutex.
        for (const auto &[p, entry] : kept.entries)
            if (path(entry.uuid).valueOr(std::string()) == p)
                uuids.push_back(entry.uuid);
    }
    for (const auto &uuid : uuids) {
        // The change as it stands now (another task may have written it meanwhile).
        auto entry = Kept(uuid) ? Load(uuid) : std::nullopt;
        if (entry && write(*entry).ok())
            log.info().msg("Cloud: intrarea comenzii " + uuid +
                           ", pastrata in memorie cat timp nu a putut fi scrisa, este acum in "
                           "jurnalul local");
    }
}

// An earlier entry for the same uuid is not looked for here, so the check against a second run
// belongs to the caller.
Status CommandJournal::Start(std::string_view uuid, std::string_view type,
                             std::string_view attemptUuid, SysTime startedAt,
                             std::string_view residentFile, SysTime now, std::string_view amount) {
    prune(now);
    TRY(makeFolder(dir_));
    if (startedAt == SysTime{})
        startedAt = now;
    JournalEntry e;
    e.uuid = std::string(uuid);
    e.type = std::string(type);
    e.attemptUuid = std::string(attemptUuid);
    e.startedAt = rfc3339NanoLocal(startedAt);
    e.residentFile = std::string(residentFile);
    // The record is set from the beginning, because settling passes over entries without one and
    // could not report that the command never got to the device.
    e.device = DeviceRecord{};
    e.device->amount = std::string(amount);
    // An entry that cannot be written is no entry: the command does not run.
    return write(e, false);
}

Status CommandJournal::SetDevice(std::string_view uuid, const DeviceRecord &device) const {
    auto entry = Load(uuid);
    if (!entry)
        return Error("cloud: comanda nu este in jurnal");
    // Load may return the uuid as the file's text has it, while write derives the path from it;
    // setting it again sends the entry back to the file it came from.
    entry->uuid = std::string(uuid);
    entry->device = device;
    return write(*entry);
}

// Result and device record go out in one write, so a kill cannot leave one without the other. A
// null device leaves the stored record untouched.
Status CommandJournal::Finish(std::string_view uuid, CommandResult result,
                              const DeviceRecord *device) {
    auto entry = Load(uuid);
    if (!entry)
        return Error("cloud: comanda nu este in jurnal");
    result = fitCommandResult(std::move(result));
    result.attemptUuid.clear();
    entry->uuid = std::string(uuid);
    entry->result = std::move(result);
    if (device)
        entry->device = *device;
    return write(*entry);
}

Status CommandJournal::Remove(std::string_view uuid) const {
    std::string p = TRY(path(uuid));
    {
        KeptEntries &kept = keptEntries();
        std::lock_guard lock(kept.mu);
        // Dropped from memory before the file goes; otherwise Load would still answer from it and
        // WriteKept would bring the file back.
        kept.entries.erase(p);
    }
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
        return systemError("remove", p, errno);
    return okStatus();
}

void CommandJournal::prune(SysTime now) const {
    DIR *folder = ::opendir(dir_.c_str());
    if (!folder)
        return;
    std::vector<std::string> old;
    while (const dirent *e = ::readdir(folder)) {
        std::string_view name(e->d_name);
        // Files not named as a uuid plus the suffix are left alone.
        if (!endsWith(name, kEntrySuffix) ||
            !ValidUUID(name.substr(0, name.size() - kEntrySuffix.size())))
            continue;
        std::string p = dir_ + "/" + std::string(name);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        auto written = SysTime(std::chrono::duration_cast<SysTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // Age counts from the file's last write, not from startedAt, so undecodable entries expire
        // too and each rewrite starts the count again. A modification time in the future gives a
        // negative age and the entry stays.
        if (now - written >= kJournalEntryAge)
            old.push_back(p);
    }
    ::closedir(folder);
    // Removal waits until the scan is closed, as deleting during readdir may affect what it
    // returns. Failures are ignored; the next Start tries again.
    for (const auto &p : old)
        ::unlink(p.c_str());
}

} // namespace morvane::cloud
