#include "morvane/intake/unfinished_receipts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "file_moves.h"
#include "morvane/core/discard.h"
#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/device/device_information.h"
#include "morvane/intake/device_receipt_run.h"
#include "morvane/intake/result_files.h"
#include "morvane/intake/scan_loop.h"
#include "morvane/intake/waiting_receipts.h"
#include "morvane/receipt/receipt_file.h"
#include "morvane/receipt/web_receipt.h"
#include "morvane/util/files.h"
#include "morvane/util/receipt_checks.h"
#include "receipt_io.h"

namespace morvane::intake {

namespace {

constexpr std::string_view kRecordExtension = ".json";

constexpr const char *kNotPrintedAfterStop =
    "Bonul nu a fost tiparit: driverul s-a oprit inainte ca bonul sa fie inchis pe casa. "
    "Trimiteti bonul din nou.";
constexpr const char *kNotPrintedAfterSilence =
    "Bonul nu a fost tiparit: casa nu a raspuns in timpul bonului, iar la verificare bonul nu "
    "era inchis pe casa. Trimiteti bonul din nou.";
constexpr const char *kCancelledNow = " Bonul ramas deschis pe casa a fost anulat.";
constexpr const char *kNonFiscalClosedNow = " Bonul nefiscal ramas deschis pe casa a fost inchis.";

// Whether a record waits for a settling in this process.
std::atomic<bool> gWaiting{false};
// Whether a record of an answered receipt file waits for its executed copy.
std::atomic<bool> gCopiesWaiting{false};

// The result files a settling wrote for a record it could not rewrite: not written again.
struct Progress {
    std::mutex lock;
    std::map<std::string, WrittenResults> records;
};
Progress &progress() {
    static Progress p;
    return p;
}

// The lines said about records that stay, at most once a minute each.
RepeatLimiter &pendingLog() {
    static RepeatLimiter limiter{kRepeatedLogInterval};
    return limiter;
}
std::mutex &pendingLogLock() {
    static std::mutex m;
    return m;
}

// ---- the record's text ----------------------------------------------------------------------

Json textList(const std::vector<std::string> &lines) {
    Json out = Json::array();
    for (const auto &l : lines)
        out.push(l);
    return out;
}

Status readText(const JsonNode &root, std::string_view key, std::string &out, bool required) {
    const JsonNode *n = root.exactMember(key);
    if (!n) {
        if (required)
            return Error(fmt::format("inregistrarea nu are \"{}\"", key));
        return okStatus();
    }
    out = TRY(JsonToString(*n));
    return okStatus();
}

Status readBool(const JsonNode &root, std::string_view key, bool &out) {
    if (const JsonNode *n = root.exactMember(key))
        out = TRY(JsonToBool(*n));
    return okStatus();
}

Status readCount(const JsonNode &root, std::string_view key, std::optional<int64_t> &out) {
    if (const JsonNode *n = root.exactMember(key))
        out = TRY(JsonToInt(*n, 0, INT64_MAX, "int64"));
    return okStatus();
}

bool knownKind(std::string_view kind) {
    return kind.empty() || kind == kKindFiscal || kind == kKindNonFiscal || kind == kKindStandAlone;
}

bool knownPhase(std::string_view phase) {
    return phase == kPhaseTaken || phase == kPhaseOpened || phase == kPhaseFailing ||
           phase == kPhaseSent || phase == kPhaseLastLine || phase == kPhaseClosing ||
           phase == kPhaseAnswerWaits;
}

Json outcomeJson(const ReceiptRunResult &o) {
    Json out = Json::object();
    out.set("tiparit", o.BonExecutatCuSucces);
    out.set("bonVanzare", o.BonVanzare);
    out.set("observatii", o.Observatii);
    if (o.InformatiiNumarBon) {
        Json n = Json::object();
        n.set("numarBon", o.InformatiiNumarBon->NumarBonCurent);
        n.set("raportZ", o.InformatiiNumarBon->NumarRaportZ);
        n.set("bonuriInRaportZ", o.InformatiiNumarBon->NumarTotaleBonuriZ);
        out.set("numere", std::move(n));
    }
    return out;
}

// The record of a receipt file that ran to its end holds its outcome from now on, and which
// of its result files are in place.
void holdOutcome(UnfinishedReceipt &r, const ReceiptRunResult &result,
                 const WrittenResults &written) {
    r.phase = std::string(kPhaseAnswerWaits);
    r.responseLines = result.ListaComenzi;
    r.outcome = result;
    r.written = written;
}

void setWritten(Json &outcome, const WrittenResults &w) {
    outcome.set("copieScrisa", w.executedCopy);
    outcome.set("nrbScris", w.numberFile);
    outcome.set("raspunsScris", w.response);
}

Result<ReceiptRunResult> readOutcome(const JsonNode &root) {
    const JsonNode *n = root.exactMember("rezultat");
    if (!n || n->kind != JsonKind::Object)
        return Error("inregistrarea nu are \"rezultat\"");
    ReceiptRunResult o;
    TRY(readBool(*n, "tiparit", o.BonExecutatCuSucces));
    TRY(readBool(*n, "bonVanzare", o.BonVanzare));
    TRY(readText(*n, "observatii", o.Observatii, false));
    if (const JsonNode *numbers = n->exactMember("numere")) {
        ReceiptNumbers got;
        TRY(readText(*numbers, "numarBon", got.NumarBonCurent, false));
        TRY(readText(*numbers, "raportZ", got.NumarRaportZ, false));
        TRY(readText(*numbers, "bonuriInRaportZ", got.NumarTotaleBonuriZ, false));
        o.InformatiiNumarBon = std::move(got);
    }
    return o;
}

// A record of an earlier driver has none: every result file is written.
Status readWritten(const JsonNode &root, WrittenResults &w) {
    const JsonNode *n = root.exactMember("rezultat");
    if (!n)
        return okStatus();
    TRY(readBool(*n, "copieScrisa", w.executedCopy));
    TRY(readBool(*n, "nrbScris", w.numberFile));
    TRY(readBool(*n, "raspunsScris", w.response));
    return okStatus();
}

} // namespace

std::string UnfinishedReceiptJson(const UnfinishedReceipt &r) {
    Json o = Json::object();
    o.set("drum", r.road);
    o.set("sursa", r.source);
    o.set("bon", r.receipt);
    o.set("id", r.receiptId);
    o.set("fisierRaspuns", r.responseFile);
    o.set("inceput", r.startedAt);
    o.set("serieCasa", r.serialNumber);
    o.set("modNormal", r.normalMode);
    o.set("tip", r.kind);
    o.set("faza", r.phase);
    if (r.basis.zNumber)
        o.set("raportZ", *r.basis.zNumber);
    if (r.basis.receiptsInZ)
        o.set("bonuriInRaportZ", *r.basis.receiptsInZ);
    if (r.basis.lastReceipt)
        o.set("ultimulBon", *r.basis.lastReceipt);
    o.set("numarBon", r.receiptNumber);
    if (r.road == kRoadReceiptFile) {
        o.set("fisierBon", r.workingPath);
        o.set("numeBon", r.listedName);
        o.set("marcaTimp", r.stamp);
        o.set("directorExecutate", r.executedDir);
        o.set("directorRaspuns", r.responseDir);
        o.set("fisierNrb", r.numberFile);
        o.set("liniiRaspuns", textList(r.responseLines));
        if (r.outcome) {
            Json outcome = outcomeJson(*r.outcome);
            setWritten(outcome, r.written);
            o.set("rezultat", std::move(outcome));
        }
    }
    return WriteJson(o).valueOr("{}");
}

Result<UnfinishedReceipt> ParseUnfinishedReceipt(std::string_view text) {
    auto root = TRY(ParseJson(text));
    if (root.kind != JsonKind::Object)
        return Error("inregistrarea nu este un obiect JSON");
    UnfinishedReceipt r;
    TRY(readText(root, "drum", r.road, true));
    if (r.road != kRoadJsonReceipt && r.road != kRoadReceiptFile)
        return Error("inregistrarea are un drum necunoscut: " + r.road);
    TRY(readText(root, "sursa", r.source, false));
    TRY(readText(root, "bon", r.receipt, true));
    TRY(readText(root, "id", r.receiptId, false));
    TRY(readText(root, "fisierRaspuns", r.responseFile, true));
    TRY(readText(root, "inceput", r.startedAt, false));
    TRY(readText(root, "serieCasa", r.serialNumber, true));
    TRY(readBool(root, "modNormal", r.normalMode));
    TRY(readCount(root, "raportZ", r.basis.zNumber));
    TRY(readCount(root, "bonuriInRaportZ", r.basis.receiptsInZ));
    TRY(readCount(root, "ultimulBon", r.basis.lastReceipt));
    TRY(readText(root, "numarBon", r.receiptNumber, false));
    if (root.exactMember("faza")) {
        TRY(readText(root, "tip", r.kind, false));
        TRY(readText(root, "faza", r.phase, true));
    } else {
        // A record of an earlier driver: a fiscal receipt, written just before its open with
        // both counters, "deschis" once the open was accepted.
        bool opened = false;
        TRY(readBool(root, "deschis", opened));
        if (!r.basis.zNumber || !r.basis.receiptsInZ)
            return Error("inregistrarea nu are contoarele de dinainte de bon");
        r.kind = std::string(kKindFiscal);
        r.phase = std::string(opened ? kPhaseOpened : kPhaseTaken);
    }
    if (!knownKind(r.kind) || !knownPhase(r.phase))
        return Error("inregistrarea are un tip sau o faza necunoscuta: " + r.kind + ", " + r.phase);
    if (r.road == kRoadReceiptFile) {
        TRY(readText(root, "fisierBon", r.workingPath, true));
        TRY(readText(root, "numeBon", r.listedName, true));
        TRY(readText(root, "marcaTimp", r.stamp, true));
        TRY(readText(root, "directorExecutate", r.executedDir, true));
        TRY(readText(root, "directorRaspuns", r.responseDir, true));
        TRY(readBool(root, "fisierNrb", r.numberFile));
        const JsonNode *lines = root.exactMember("liniiRaspuns");
        if (!lines || lines->kind != JsonKind::Array)
            return Error("inregistrarea nu are \"liniiRaspuns\"");
        for (const auto &l : lines->items)
            r.responseLines.push_back(TRY(JsonToString(l)));
        if (r.phase == kPhaseAnswerWaits) {
            r.outcome = TRY(readOutcome(root));
            r.outcome->ListaComenzi = r.responseLines;
            TRY(readWritten(root, r.written));
        }
    } else if (r.phase == kPhaseAnswerWaits) {
        return Error("inregistrarea unui bon JSON nu poate avea faza " + r.phase);
    }
    if (r.responseFile.empty())
        return Error("inregistrarea nu are fisierul de raspuns");
    return r;
}

// ---- the record of a receipt in progress ----------------------------------------------------

UnfinishedReceiptRecord::UnfinishedReceiptRecord(UnfinishedReceipt receipt, Logger log,
                                                 Clock &clock, std::string dir)
    : r_(std::move(receipt)), log_(std::move(log)), clock_(clock), dir_(std::move(dir)) {
    std::string name = r_.responseFile.substr(r_.responseFile.find_last_of('/') + 1);
    path_ = dir_.empty() ? std::string() : JoinPath(dir_, name + std::string(kRecordExtension));
}

UnfinishedReceiptRecord::~UnfinishedReceiptRecord() {
    if (written_ && !kept_)
        remove();
    else
        onDisk();
}

void UnfinishedReceiptRecord::keep() {
    leaveForNextStart();
    if (kept_)
        gWaiting = true;
}

void UnfinishedReceiptRecord::leaveForNextStart() {
    if (!written_)
        return;
    onDisk();
    kept_ = true;
}

void UnfinishedReceiptRecord::onDisk() {
    syncing_.join();
    if (synced_ && !synced_->ok())
        log_.error()
            .err(synced_->error())
            .str("file", path_)
            .msg("Inregistrarea bonului in curs nu a putut fi salvata pe disc; la o cadere de "
                 "curent, rezultatul bonului nu se poate stabili la pornirea urmatoare");
    synced_.reset();
}

void UnfinishedReceiptRecord::remove() {
    onDisk();
    // A record left behind while this driver goes on printing would be settled against
    // counters that later receipts moved.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        log_.error()
            .err(systemError("remove", path_, errno))
            .msg("Inregistrarea bonului in curs nu a putut fi stearsa");
    written_ = false;
}

Status UnfinishedReceiptRecord::taken() {
    r_.phase = std::string(kPhaseTaken);
    r_.startedAt = rfc3339Local(clock_.systemNow());
    return write(false, false);
}

Status UnfinishedReceiptRecord::answerWaits(const ReceiptRunResult &result,
                                            const WrittenResults &written) {
    if (!written_)
        return Error("inregistrarea bonului nu a fost scrisa");
    UnfinishedReceipt was = r_;
    holdOutcome(r_, result, written);
    Status w = write(true, true);
    if (!w.ok()) {
        r_ = std::move(was);
        keep();
        return w;
    }
    kept_ = true;
    (written.answered() ? gCopiesWaiting : gWaiting) = true;
    return okStatus();
}

Status UnfinishedReceiptRecord::beforeFirstCommand(device::ReadWriteCloserConn &link,
                                                   const device::DeviceWorkStart &start) {
    // Kept for the next write: a receipt whose record has no lines yet is validated again by
    // the settling.
    r_.serialNumber = start.serialNumber;
    r_.normalMode = start.normalMode;
    if (r_.road == kRoadReceiptFile)
        r_.responseLines = start.responseLines;
    return work_ ? work_->begins(link, start) : okStatus();
}

void UnfinishedReceiptRecord::standAloneStarts(const std::vector<std::string> &responseLines) {
    r_.kind = std::string(kKindStandAlone);
    r_.phase = std::string(kPhaseSent);
    if (r_.road == kRoadReceiptFile)
        r_.responseLines = responseLines;
    update(true);
}

void UnfinishedReceiptRecord::opened(const receipt::ReceiptOpened &opened) {
    r_.kind = std::string(opened.fiscal ? kKindFiscal : kKindNonFiscal);
    r_.phase = std::string(kPhaseOpened);
    r_.receiptNumber = opened.receiptNumber;
    r_.basis = opened.basis;
    if (r_.road == kRoadReceiptFile && !opened.responseLines.empty())
        r_.responseLines = opened.responseLines;
    update(false);
}

void UnfinishedReceiptRecord::failing() {
    r_.phase = std::string(kPhaseFailing);
    update(true);
}

void UnfinishedReceiptRecord::lastLine() {
    r_.phase = std::string(kPhaseLastLine);
    update(true);
}

void UnfinishedReceiptRecord::closing() {
    r_.phase = std::string(kPhaseClosing);
    update(false);
}

// A record that says less than happened would settle the receipt wrongly: one that cannot be
// rewritten goes, and the receipt is told about as a taken file without a record.
void UnfinishedReceiptRecord::update(bool synced) {
    if (!written_)
        return;
    if (!write(synced, true).ok())
        remove();
}

Status UnfinishedReceiptRecord::write(bool synced, bool tell) {
    if (path_.empty())
        return okStatus();
    // One write at a time reaches the disk, in order.
    onDisk();
    Status made = CreateDirIfNotExist(dir_);
    if (made.ok())
        made = WriteFileAtomicallyUnsynced(path_, UnfinishedReceiptJson(r_), 0600);
    if (!made.ok()) {
        if (!tell)
            return made;
        log_.error()
            .err(made.error())
            .str("file", path_)
            .msg("Inregistrarea bonului in curs nu a putut fi scrisa; daca driverul se opreste in "
                 "timpul bonului, rezultatul lui nu se poate stabili la pornirea urmatoare");
        return made;
    }
    written_ = true;
    synced_ = std::make_shared<Status>(okStatus());
    if (synced) {
        *synced_ = SyncFileAndFolder(path_);
        onDisk();
    } else {
        syncing_ = SafeGo(
            "sincronizare-bon-in-curs",
            [path = path_, out = synced_] { *out = SyncFileAndFolder(path); }, log_);
    }
    return okStatus();
}

// ---- settling -------------------------------------------------------------------------------

namespace {

struct Found {
    std::string path;
    UnfinishedReceipt record;
    struct timespec written {};
};

// A response file is the receipt's answer only when it can be read and holds one: an empty or
// cut file (what a full disk left before result files were written whole) is none, and the
// receipt is settled against the device like one without a response file.
bool answered(const UnfinishedReceipt &r) {
    auto text = ReadContentFromFile(r.responseFile);
    if (!text.ok() || trimSpace(*text).empty())
        return false;
    return r.road != kRoadJsonReceipt || ParseJson(*text).ok();
}

bool newer(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

const char *outcomeName(SettledOutcome o) {
    switch (o) {
    case SettledOutcome::Printed:
        return "printed";
    case SettledOutcome::NotPrinted:
        return "not_printed";
    case SettledOutcome::Answered:
        return "answered";
    case SettledOutcome::Pending:
        return "pending";
    case SettledOutcome::Unknown:
        break;
    }
    return "unknown";
}

// What the device proves of one record.
struct Verdict {
    SettledOutcome outcome = SettledOutcome::Unknown;
    std::string reason; // why nothing is proven, or why the settling waits
    std::string ended;  // what was done now to the receipt left open (a remark)
    bool endedAtStart = false;
    device::ReceiptsNow now;
    ReceiptNumbers numbers; // of a printed receipt
};

Verdict pending(std::string reason) {
    return Verdict{.outcome = SettledOutcome::Pending, .reason = std::move(reason)};
}
Verdict unknown(std::string reason) {
    return Verdict{.outcome = SettledOutcome::Unknown, .reason = std::move(reason)};
}

bool fiscal(const UnfinishedReceipt &r) { return r.kind == kKindFiscal; }

// The counters the record holds, where the device shows the same.
bool sameCounters(const device::ReceiptBasis &was, const device::ReceiptBasis &now) {
    auto same = [](const std::optional<int64_t> &a, const std::optional<int64_t> &b) {
        return !a || a == b;
    };
    return was.known() && same(was.zNumber, now.zNumber) &&
           same(was.receiptsInZ, now.receiptsInZ) && same(was.lastReceipt, now.lastReceipt);
}

// Ends the receipt left open on the device (a fiscal one cancelled, a non-fiscal one closed);
// a device that does not answer leaves the settling for later.
std::optional<Verdict> endLeftOpen(device::ReadWriteCloserConn &link, Verdict &v, bool isFiscal) {
    bool ended = device::closeReceiptLeftOpen(link);
    auto still = device::ReceiptOpenOnDevice(link);
    if (!still.ok())
        return pending("casa nu a raspuns la anularea bonului ramas deschis: " +
                       still.error().text());
    if (!ended || *still)
        return unknown("bonul ramas deschis pe casa nu s-a putut anula");
    v.ended = isFiscal ? kCancelledNow : kNonFiscalClosedNow;
    return std::nullopt;
}

std::string countersText(const device::ReceiptBasis &b) {
    std::vector<std::string> parts;
    if (b.zNumber)
        parts.push_back(fmt::format("raport Z {}", *b.zNumber));
    if (b.receiptsInZ)
        parts.push_back(fmt::format("{} bonuri in raportul Z", *b.receiptsInZ));
    if (b.lastReceipt)
        parts.push_back(fmt::format("ultimul bon {}", *b.lastReceipt));
    return parts.empty() ? "necunoscute" : joinText(parts, ", ");
}

// A fiscal receipt that was open and is no longer: closed or not, as the counters say.
Verdict judgeClosedFiscal(const Settling &s, const UnfinishedReceipt &r, Verdict v) {
    const device::ReceiptBasis &was = r.basis;
    const device::ReceiptBasis &now = v.now.counters;
    auto differ = [&] {
        return unknown(fmt::format("casa arata {}, iar inainte de bon: {}", countersText(now),
                                   countersText(was)));
    };
    const device::Family &family = s.link.family();
    if (family.hasNamedParameters()) {
        if (!was.zNumber || now.zNumber != was.zNumber)
            return differ();
        if (now.receiptsInZ == *was.receiptsInZ + 1) {
            v.outcome = SettledOutcome::Printed;
            auto n = device::NumbersOfClosedReceipt(
                family, r.receiptNumber, device::ReceiptCounters{*now.zNumber, *now.receiptsInZ},
                r.normalMode);
            v.numbers = {n.receipt, n.zReport, n.receiptsInZ};
        } else if (now.receiptsInZ == was.receiptsInZ) {
            v.outcome = SettledOutcome::NotPrinted;
        } else {
            return differ();
        }
        return v;
    }
    // Daisy: one receipt number more and one receipt more closed; a cancelled receipt with
    // sales takes a number but is not counted (a Z report since would show fewer receipts).
    if (!was.lastReceipt || !now.lastReceipt || !now.receiptsInZ)
        return differ();
    int64_t k = *now.receiptsInZ, kWas = *was.receiptsInZ;
    bool sameNumber = *now.lastReceipt == *was.lastReceipt;
    bool nextNumber = *now.lastReceipt == *was.lastReceipt + 1;
    if (nextNumber && k == kWas + 1) {
        v.outcome = SettledOutcome::Printed;
        auto n = device::NumbersOfClosedReceipt(family, std::to_string(*now.lastReceipt),
                                                device::ReceiptCounters{0, k}, r.normalMode);
        v.numbers = {n.receipt, n.zReport, n.receiptsInZ};
    } else if ((sameNumber && k == kWas) ||
               (nextNumber && k == kWas && (kWas > 0 || v.endedAtStart))) {
        // Nothing taken, or a number taken by a receipt cancelled with its sales.
        v.outcome = SettledOutcome::NotPrinted;
    } else {
        return differ();
    }
    return v;
}

// A found record written again, changed.
Status rewriteRecord(const Found &f, const UnfinishedReceipt &r) {
    return WriteFileAtomically(f.path, UnfinishedReceiptJson(r), 0600);
}

// The record says the run ended the receipt: a settling stopped while it cancels finds
// "esuat" next time, whatever the cancel did to the counters.
void markFailing(const Found &f, const Logger &log) {
    UnfinishedReceipt r = f.record;
    r.phase = std::string(kPhaseFailing);
    if (Status w = rewriteRecord(f, r); !w.ok())
        log.error()
            .err(w.error())
            .str("file", f.path)
            .msg("Inregistrarea bonului in curs nu a putut fi scrisa");
}

Verdict judge(const Settling &s, const Found &f) {
    const UnfinishedReceipt &r = f.record;
    device::ReadWriteCloserConn &link = s.link;
    if (!r.serialNumber.empty() && r.serialNumber != s.info.SerialNumber)
        return unknown("casa conectata are alta serie (" + s.info.SerialNumber +
                       ") decat cea a bonului (" + r.serialNumber + ")");
    if (r.phase == kPhaseSent)
        return unknown("operatiile fisierului au fost trimise la casa, iar casa nu arata daca "
                       "s-au executat");
    bool opened = r.phase == kPhaseOpened || r.phase == kPhaseLastLine || r.phase == kPhaseClosing;
    if (opened && fiscal(r) && !r.basis.known())
        return unknown("contoarele casei de dinainte de bon nu se cunosc");
    Verdict v;
    if (s.atStart) {
        auto left = s.info.LeftOpenAtStart;
        v.endedAtStart = left != device::ReceiptLeftOpen::None;
        if (left == device::ReceiptLeftOpen::FiscalCancelled)
            v.ended = kCancelledNow;
        else if (left == device::ReceiptLeftOpen::NonFiscalClosed)
            v.ended = kNonFiscalClosedNow;
    }
    if (opened && fiscal(r)) {
        auto now = device::ReadReceiptsNow(link);
        if (!now.ok())
            return pending("casa nu a raspuns la citirea starii bonului: " + now.error().text());
        v.now = *now;
    } else {
        auto open = device::ReceiptOpenOnDevice(link);
        if (!open.ok())
            return pending("casa nu a raspuns la citirea starii bonului: " + open.error().text());
        v.now.open = *open;
    }
    // Nothing of the receipt beyond its open can have printed: it was never opened, or the run
    // had decided to end it without printing.
    if (!opened) {
        if (v.now.open)
            if (auto stop = endLeftOpen(link, v, r.kind != kKindNonFiscal))
                return *stop;
        v.outcome = SettledOutcome::NotPrinted;
        return v;
    }
    if (!fiscal(r)) {
        // Every line was sent once the record says so: the receipt printed whole, closed by
        // its run, by the start or now. Before its last line went out it printed part of its
        // lines at most; whether the last line printed, the device does not tell. A receipt
        // left open is closed with what it printed: it cannot be cancelled.
        if (v.now.open)
            if (auto stop = endLeftOpen(link, v, false))
                return *stop;
        if (r.phase == kPhaseLastLine) {
            Verdict u = unknown("ultima linie a bonului nefiscal a fost trimisa la casa, iar casa "
                                "nu arata daca a tiparit-o");
            u.ended = v.ended;
            return u;
        }
        bool whole = r.phase == kPhaseClosing;
        v.outcome = whole ? SettledOutcome::Printed : SettledOutcome::NotPrinted;
        v.numbers.NumarBonCurent = r.receiptNumber;
        return v;
    }
    if (v.now.open) {
        if (!sameCounters(r.basis, v.now.counters))
            return unknown("pe casa este un bon deschis, dar contoarele de bonuri s-au schimbat "
                           "de la deschiderea bonului");
        markFailing(f, s.log);
        if (auto stop = endLeftOpen(link, v, true))
            return *stop;
        v.outcome = SettledOutcome::NotPrinted;
        return v;
    }
    return judgeClosedFiscal(s, r, std::move(v));
}

std::string notPrintedRemark(const Settling &s, const Verdict &v) {
    return std::string(s.atStart ? kNotPrintedAfterStop : kNotPrintedAfterSilence) + v.ended;
}

std::string unknownRemark(const Verdict &v) {
    return fmt::format("Rezultatul bonului nu se poate stabili: {}. Verificati pe casa daca bonul "
                       "a fost tiparit inainte de a-l trimite din nou.",
                       v.reason);
}

// The JSON receipt's response file, as its handler would have written it.
std::optional<receipt::WebResponse> answerJsonReceipt(const Settling &s, const UnfinishedReceipt &r,
                                                      const Verdict &v) {
    receipt::WebResponse reply;
    if (v.outcome == SettledOutcome::Printed) {
        reply.StatusCode = 200;
        reply.Success = true;
        reply.Content = receipt::InformatiiNumarBonToJson(receipt::InformatiiNumarBon{
            "", v.numbers.NumarBonCurent, v.numbers.NumarRaportZ, v.numbers.NumarTotaleBonuriZ});
    } else if (v.outcome == SettledOutcome::NotPrinted) {
        reply = receipt::NewWebResponseFromErrorMessages(
            400, {receipt::ErrorMessage{notPrintedRemark(s, v), ""}});
    } else {
        reply = receipt::NewWebResponseFromErrorMessages(
            400, {receipt::ErrorMessage{unknownRemark(v), std::string(kOutcomeUnknownCode)}});
    }
    if (auto written = WriteContentOnFile(r.responseFile, reply.ToJsonByte()); !written.ok()) {
        s.log.error().err(written.error()).msg("problema la generare fisier raspuns");
        return std::nullopt;
    }
    return reply;
}

// A receipt file validated again, as its run did before its first command, to learn its
// response lines when its record has none: the run's whole result when it sends nothing (an
// invalid line, nothing to print).
struct Revalidated {
    bool sends = false;
    ReceiptRunResult result;
};
std::optional<Revalidated> revalidated(const Settling &s, const std::string &text) {
    if (!s.cfg)
        return std::nullopt;
    auto run = receipt::NewReceipt(s.link, s.info, *s.cfg, text, s.log);
    auto validated = run.ValidateWithoutSending();
    Revalidated out{validated.sends, FromReceiptRun(validated.result)};
    out.result.BonVanzare = validated.kind == receipt::JobKind::Sale;
    return out;
}

// The receipt file's results, as its step would have written them, and which are in place.
// When they are not all, the record stays, holding from now on the outcome and what is in
// place, so that nothing in place is written again; when it cannot be rewritten so, it says
// nothing is (it is judged again from the device, before anything else prints).
WrittenResults answerReceiptFile(const Settling &s, const Found &f, const Verdict &v) {
    const UnfinishedReceipt &r = f.record;
    Clock &clock = s.clock ? *s.clock : RealClock();
    auto read = ReadReceiptFile(r.workingPath, kMaxReceiptFileBytes);
    bool readable = read.ok() && !read->oversize;
    ReceiptRunResult result;
    result.ListaComenzi = r.responseLines;
    result.BonVanzare = fiscal(r);
    std::optional<Revalidated> again;
    if (result.ListaComenzi.empty() && readable)
        again = revalidated(s, read->bytes);
    if (again && !again->sends) {
        result = std::move(again->result);
    } else {
        if (again) {
            result.ListaComenzi = std::move(again->result.ListaComenzi);
            result.BonVanzare = again->result.BonVanzare;
        }
        result.BonExecutatCuSucces = v.outcome == SettledOutcome::Printed;
        if (!result.BonExecutatCuSucces)
            result.Observatii = notPrintedRemark(s, v);
        else if (result.BonVanzare)
            result.InformatiiNumarBon = v.numbers;
    }
    if (result.ListaComenzi.empty()) {
        s.log.error()
            .str("file", r.workingPath)
            .msg(fmt::format("Bonul {} nu mai poate fi citit; raspunsul lui nu se poate scrie",
                             r.receipt));
        return WrittenResults::everything();
    }
    ReceiptFileStep step{.workingPath = r.workingPath,
                         .listedName = r.listedName,
                         .executedDir = r.executedDir,
                         .responseDir = r.responseDir,
                         .receiptId = r.receiptId};
    WrittenResults written = writeReceiptFileResults(result, readable ? &read->bytes : nullptr,
                                                     step, r.stamp, r.numberFile, clock, s.log);
    if (written.all())
        return written;
    UnfinishedReceipt waits = r;
    holdOutcome(waits, result, written);
    if (Status kept = rewriteRecord(f, waits); !kept.ok()) {
        s.log.error()
            .err(kept.error())
            .str("file", f.path)
            .msg(fmt::format("Rezultatul bonului {} nu a putut fi pastrat in inregistrarea lui; "
                             "se stabileste din nou de pe casa",
                             r.receipt));
        return {};
    }
    return written;
}

std::string settledText(const Settling &s, const UnfinishedReceipt &r, const Verdict &v) {
    std::string what = s.atStart
                           ? fmt::format("Bonul {}, intrerupt de oprirea driverului", r.receipt)
                           : fmt::format("Bonul {}, la care casa nu a raspuns", r.receipt);
    switch (v.outcome) {
    case SettledOutcome::Printed:
        return what + ", a fost inchis pe casa: raspunsul lui s-a scris ca tiparit";
    case SettledOutcome::NotPrinted:
        return fmt::format("{}, nu a fost inchis pe casa{}: raspunsul lui s-a scris ca "
                           "netiparit, bonul poate fi trimis din nou",
                           what, v.ended.empty() ? "" : " (" + trimSpaceCopy(v.ended) + ")");
    case SettledOutcome::Pending:
        return fmt::format("{}: rezultatul lui nu s-a putut stabili inca ({}); se verifica din "
                           "nou pe casa inainte de urmatorul bon",
                           what, v.reason);
    default:
        return fmt::format("{}: nu se poate stabili daca a fost tiparit ({}). Nu se tipareste "
                           "din nou automat; verificati pe casa daca s-a tiparit.",
                           what, v.reason);
    }
}

void tell(const Settling &s, const UnfinishedReceipt &r, const Verdict &v,
          events::EventLines &events) {
    std::string text = settledText(s, r, v);
    if (v.outcome == SettledOutcome::Pending) {
        Clock &clock = s.clock ? *s.clock : RealClock();
        std::lock_guard guard(pendingLogLock());
        if (pendingLog().allow(r.responseFile, clock.steadyNow()))
            s.log.warn().str("file", r.responseFile).msg(text);
        return;
    }
    auto record = v.outcome == SettledOutcome::Printed      ? s.log.info()
                  : v.outcome == SettledOutcome::NotPrinted ? s.log.warn()
                                                            : s.log.error();
    record.str("file", r.responseFile)
        .str("contoareInainte", countersText(r.basis))
        .str("contoareAcum", countersText(v.now.counters))
        .msg(text);
    if (events.enabled())
        events.emit("receipt_settled", text,
                    {{"source", Json(r.source)},
                     {"receipt", Json(r.receipt)},
                     {"outcome", Json(outcomeName(v.outcome))}});
}

std::vector<Found> loadRecords(const std::string &dir, const Logger &log) {
    std::vector<Found> out;
    auto names = ListNames(dir, [](std::string_view name) {
        return name.ends_with(kRecordExtension) && !name.starts_with(".");
    });
    if (!names.ok())
        return out; // no folder: nothing was left
    for (const auto &name : *names) {
        Found f;
        f.path = JoinPath(dir, name);
        struct stat st {};
        if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        f.written = st.st_mtim;
        auto text = ReadContentFromFile(f.path);
        auto parsed =
            text.ok() ? ParseUnfinishedReceipt(*text) : Result<UnfinishedReceipt>(text.error());
        if (!parsed.ok()) {
            log.error()
                .err(parsed.error())
                .str("file", f.path)
                .msg("Inregistrarea unui bon intrerupt nu poate fi citita; ramane in folder "
                     "pentru verificare");
            continue;
        }
        f.record = std::move(*parsed);
        out.push_back(std::move(f));
    }
    return out;
}

void dropRecord(const std::string &path, const Logger &log) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log.error()
            .err(systemError("remove", path, errno))
            .msg("Inregistrarea bonului in curs nu a putut fi stearsa");
}

// What a settling leaves of a record.
enum class Left {
    Nothing,
    // It waits for the device or for its answer to be written: no other receipt goes on.
    Record,
    // Its receipt is answered and waits only for its executed copy.
    ExecutedCopy,
};

// A receipt file that ran to its end and whose result files could not all be written: those
// missing are written from its record, the device is not asked.
Left answerWaiting(const Settling &s, const Found &f, std::vector<SettledReceipt> &settled) {
    const UnfinishedReceipt &r = f.record;
    Clock &clock = s.clock ? *s.clock : RealClock();
    bool printed = r.outcome->BonExecutatCuSucces;
    SettledReceipt out{r.receipt, printed ? SettledOutcome::Printed : SettledOutcome::NotPrinted,
                       r.responseFile, std::nullopt};
    WrittenResults was = r.written;
    {
        // What an earlier settling wrote without being able to rewrite the record.
        std::lock_guard guard(progress().lock);
        if (auto it = progress().records.find(f.path); it != progress().records.end())
            was |= it->second;
    }
    auto read = ReadReceiptFile(r.workingPath, kMaxReceiptFileBytes);
    bool readable = read.ok() && !read->oversize;
    ReceiptFileStep step{.workingPath = r.workingPath,
                         .listedName = r.listedName,
                         .executedDir = r.executedDir,
                         .responseDir = r.responseDir,
                         .receiptId = r.receiptId};
    // The full disk is told by its notice; each failure here at most once a minute.
    Logger quiet;
    bool say;
    {
        std::lock_guard guard(pendingLogLock());
        say = pendingLog().allow("\x01space " + r.responseFile, clock.steadyNow());
    }
    if (printed)
        NoteWaitingForSpace(r.receipt,
                            was.answered() ? WaitingFor::ExecutedCopy : WaitingFor::Writing);
    WrittenResults now =
        writeReceiptFileResults(*r.outcome, readable ? &read->bytes : nullptr, step, r.stamp,
                                r.numberFile, clock, say ? s.log : quiet, was);
    if (!now.all()) {
        if (printed)
            NoteWaitingForSpace(r.receipt, now.waitingFor());
        if (now.answered() && !was.answered())
            s.log.info()
                .str("file", r.responseFile)
                .msg(fmt::format("Bonul {} ({}) are acum raspunsul scris; copia lui in executate "
                                 "se scrie cand se poate",
                                 r.receipt, printed ? "tiparit" : "netiparit"));
        if (now != was) {
            // What is in place is never written again, also after a restart.
            UnfinishedReceipt updated = r;
            updated.written = now;
            Status kept = rewriteRecord(f, updated);
            std::lock_guard guard(progress().lock);
            if (kept.ok())
                progress().records.erase(f.path);
            else
                progress().records[f.path] = now;
        }
        out.outcome = SettledOutcome::Pending;
        settled.push_back(std::move(out));
        return now.answered() ? Left::ExecutedCopy : Left::Record;
    }
    ForgetWaitingForSpace(r.receipt);
    s.log.info()
        .str("file", r.responseFile)
        .msg(fmt::format("Bonul {} ({}) {}", r.receipt, printed ? "tiparit" : "netiparit",
                         was.answered() ? "a fost mutat acum in executate"
                                        : "are acum raspunsul scris"));
    dropRecord(f.path, s.log);
    {
        std::lock_guard guard(progress().lock);
        progress().records.erase(f.path);
    }
    settled.push_back(std::move(out));
    return Left::Nothing;
}

// Settles one record.
Left settleOne(const Settling &s, const Found &f, bool newest, events::EventLines &events,
               std::vector<SettledReceipt> &settled) {
    const UnfinishedReceipt &r = f.record;
    if (r.outcome)
        return answerWaiting(s, f, settled);
    Verdict v;
    if (!newest) {
        v = unknown("a ramas de la un bon mai vechi decat alt bon intrerupt");
    } else {
        v = judge(s, f);
    }
    tell(s, r, v, events);
    SettledReceipt out{r.receipt, v.outcome, r.responseFile, std::nullopt};
    if (v.outcome == SettledOutcome::Pending) {
        settled.push_back(std::move(out));
        return Left::Record;
    }
    WrittenResults written = WrittenResults::everything();
    if (r.road == kRoadJsonReceipt) {
        out.reply = answerJsonReceipt(s, r, v);
        written.response = out.reply.has_value();
    } else if (v.outcome != SettledOutcome::Unknown) {
        written = answerReceiptFile(s, f, v);
    }
    if (!written.all()) {
        // Its outcome is not all written yet: the record stays for the next settling.
        if (v.outcome == SettledOutcome::Printed)
            NoteWaitingForSpace(r.receipt, written.waitingFor());
        out.outcome = SettledOutcome::Pending;
        settled.push_back(std::move(out));
        return written.answered() ? Left::ExecutedCopy : Left::Record;
    }
    ForgetWaitingForSpace(r.receipt);
    dropRecord(f.path, s.log);
    settled.push_back(std::move(out));
    return Left::Nothing;
}

} // namespace

std::vector<SettledReceipt> SettleUnfinishedReceipts(const Settling &s) {
    events::EventLines &events = s.events ? *s.events : events::ProcessEventLines();
    std::vector<SettledReceipt> settled;
    std::vector<Found> open;
    for (auto &f : loadRecords(s.dir, s.log)) {
        // A record that holds its outcome writes every result file it misses.
        if (f.record.outcome || !answered(f.record)) {
            open.push_back(std::move(f));
            continue;
        }
        // Its step wrote the answer and was stopped just before it removed the record.
        s.log.info()
            .str("file", f.record.responseFile)
            .msg(fmt::format("Bonul {} intrerupt avea deja raspunsul scris", f.record.receipt));
        dropRecord(f.path, s.log);
        settled.push_back({f.record.receipt, SettledOutcome::Answered, f.record.responseFile, {}});
    }
    // One receipt holds the device lock at a time, so only the newest record can stand for
    // the receipt the device last worked on; an older one (left by a removal that failed)
    // proves nothing.
    std::sort(open.begin(), open.end(),
              [](const Found &a, const Found &b) { return newer(b.written, a.written); });
    bool waiting = false, copies = false;
    for (size_t i = 0; i < open.size(); ++i) {
        Left left = settleOne(s, open[i], i + 1 == open.size(), events, settled);
        waiting |= left == Left::Record;
        copies |= left == Left::ExecutedCopy;
    }
    gWaiting = waiting;
    gCopiesWaiting = copies;
    return settled;
}

bool UnsettledReceiptsWaiting() { return gWaiting; }

bool ExecutedCopiesWaiting() { return gCopiesWaiting; }

bool SettleBeforeReceipt(const Settling &settling) {
    if (!gWaiting && !gCopiesWaiting)
        return true;
    Discard(SettleUnfinishedReceipts(settling), "each outcome is in its response file and the log");
    return !gWaiting;
}

void NoteRecordsWaitingForSpace(const std::string &dir) {
    for (const auto &f : loadRecords(dir, Logger()))
        if (f.record.outcome && f.record.outcome->BonExecutatCuSucces)
            NoteWaitingForSpace(f.record.receipt, f.record.written.waitingFor());
}

const SettledReceipt *FindSettled(const std::vector<SettledReceipt> &settled,
                                  const std::string &responseFile) {
    for (const auto &s : settled)
        if (s.responseFile == responseFile)
            return &s;
    return nullptr;
}

} // namespace morvane::intake
