#include "morvane/intake/unfinished_receipts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "file_moves.h"
#include "morvane/core/discard.h"
#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/device/device_information.h"
#include "morvane/intake/result_files.h"
#include "morvane/receipt/web_receipt.h"
#include "morvane/receipt/web_response.h"
#include "morvane/util/files.h"
#include "morvane/util/receipt_checks.h"
#include "morvane/util/retry.h"
#include "receipt_io.h"

namespace morvane::intake {

namespace {

constexpr std::string_view kRecordExtension = ".json";

constexpr const char *kNotPrintedRemark =
    "Bonul nu a fost tiparit: driverul s-a oprit inainte ca bonul sa fie inchis pe casa. "
    "Trimiteti bonul din nou.";
constexpr const char *kCancelledAtStart = " Bonul ramas deschis pe casa a fost anulat.";

// ---- the record's text ----------------------------------------------------------------------

Json textList(const std::vector<std::string> &lines) {
    Json out = Json::array();
    for (const auto &l : lines)
        out.push(l);
    return out;
}

const JsonNode *need(const JsonNode &root, std::string_view key) { return root.exactMember(key); }

Status readText(const JsonNode &root, std::string_view key, std::string &out, bool required) {
    const JsonNode *n = need(root, key);
    if (!n) {
        if (required)
            return Error(fmt::format("inregistrarea nu are \"{}\"", key));
        return okStatus();
    }
    out = TRY(JsonToString(*n));
    return okStatus();
}

Status readBool(const JsonNode &root, std::string_view key, bool &out) {
    if (const JsonNode *n = need(root, key))
        out = TRY(JsonToBool(*n));
    return okStatus();
}

Status readCount(const JsonNode &root, std::string_view key, int64_t &out) {
    const JsonNode *n = need(root, key);
    if (!n)
        return Error(fmt::format("inregistrarea nu are \"{}\"", key));
    out = TRY(JsonToInt(*n, 0, INT64_MAX, "int64"));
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
    o.set("raportZ", r.counters.zNumber);
    o.set("bonuriInRaportZ", r.counters.receiptsInZ);
    o.set("deschis", r.opened);
    o.set("numarBon", r.receiptNumber);
    if (r.road == kRoadReceiptFile) {
        o.set("fisierBon", r.workingPath);
        o.set("numeBon", r.listedName);
        o.set("marcaTimp", r.stamp);
        o.set("directorExecutate", r.executedDir);
        o.set("directorRaspuns", r.responseDir);
        o.set("fisierNrb", r.numberFile);
        o.set("liniiRaspuns", textList(r.responseLines));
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
    TRY(readCount(root, "raportZ", r.counters.zNumber));
    TRY(readCount(root, "bonuriInRaportZ", r.counters.receiptsInZ));
    TRY(readBool(root, "deschis", r.opened));
    TRY(readText(root, "numarBon", r.receiptNumber, false));
    if (r.road == kRoadReceiptFile) {
        TRY(readText(root, "fisierBon", r.workingPath, true));
        TRY(readText(root, "numeBon", r.listedName, true));
        TRY(readText(root, "marcaTimp", r.stamp, true));
        TRY(readText(root, "directorExecutate", r.executedDir, true));
        TRY(readText(root, "directorRaspuns", r.responseDir, true));
        TRY(readBool(root, "fisierNrb", r.numberFile));
        const JsonNode *lines = need(root, "liniiRaspuns");
        if (!lines || lines->kind != JsonKind::Array)
            return Error("inregistrarea nu are \"liniiRaspuns\"");
        for (const auto &l : lines->items)
            r.responseLines.push_back(TRY(JsonToString(l)));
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
    if (!written_ || left_)
        return;
    // However the step ended: a record left behind while this driver goes on printing would
    // be settled against counters that later receipts moved.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        log_.error()
            .err(systemError("remove", path_, errno))
            .msg("Inregistrarea bonului in curs nu a putut fi stearsa");
}

Status UnfinishedReceiptRecord::beforeFirstCommand(device::ReadWriteCloserConn &link,
                                                   const device::DeviceWorkStart &start) {
    return work_ ? work_->begins(link, start) : okStatus();
}

void UnfinishedReceiptRecord::beforeOpen(const receipt::ReceiptOpening &opening) {
    r_.counters = opening.counters;
    r_.serialNumber = opening.serialNumber;
    r_.normalMode = opening.normalMode;
    if (r_.road == kRoadReceiptFile)
        r_.responseLines = opening.responseLines;
    r_.startedAt = rfc3339Local(clock_.systemNow());
    write();
}

void UnfinishedReceiptRecord::opened(std::string_view firstField) {
    if (!written_)
        return;
    r_.opened = true;
    r_.receiptNumber = std::string(firstField);
    write();
}

void UnfinishedReceiptRecord::write() {
    if (path_.empty())
        return;
    Status made = CreateDirIfNotExist(dir_);
    if (made.ok())
        made = WriteFileAtomically(path_, UnfinishedReceiptJson(r_), 0600);
    if (!made.ok()) {
        log_.error()
            .err(made.error())
            .str("file", path_)
            .msg("Inregistrarea bonului in curs nu a putut fi scrisa; daca driverul se opreste in "
                 "timpul bonului, rezultatul lui nu se poate stabili la pornirea urmatoare");
        return;
    }
    written_ = true;
}

// ---- settling at a start --------------------------------------------------------------------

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
    case SettledOutcome::Unknown:
        break;
    }
    return "unknown";
}

// What the device proves of one record.
struct Verdict {
    SettledOutcome outcome = SettledOutcome::Unknown;
    std::string reason;     // why nothing is proven
    bool cancelled = false; // the receipt left open was cancelled now
    device::ReceiptCounters now;
};

Verdict judge(device::ReadWriteCloserConn &link, const device::DeviceInformation &info,
              const UnfinishedReceipt &r) {
    Verdict v;
    if (r.serialNumber != info.SerialNumber) {
        v.reason = "casa conectata are alta serie (" + info.SerialNumber +
                   ") decat cea a bonului (" + r.serialNumber + ")";
        return v;
    }
    auto open = device::ReceiptOpenOnDevice(link);
    auto now = open.ok() ? device::ReadReceiptCounters(link)
                         : Result<device::ReceiptCounters>(open.error());
    if (!now.ok()) {
        v.reason = "casa nu a raspuns la citirea starii bonului: " + now.error().text();
        return v;
    }
    v.now = *now;
    if (*open) {
        if (v.now != r.counters) {
            v.reason = "pe casa este un bon deschis, dar contoarele de bonuri s-au schimbat de la "
                       "deschiderea bonului";
            return v;
        }
        // The receipt is still open: it was never closed, and nothing of it may stay open.
        bool cancelled = device::closeReceiptLeftOpen(link);
        auto still = device::ReceiptOpenOnDevice(link);
        if (!cancelled || !still.ok() || *still) {
            v.reason = "bonul ramas deschis pe casa nu s-a putut anula";
            return v;
        }
        v.outcome = SettledOutcome::NotPrinted;
        v.cancelled = true;
        return v;
    }
    if (v.now.zNumber != r.counters.zNumber) {
        v.reason = fmt::format("casa a trecut de la raportul Z {} la {}", r.counters.zNumber,
                               v.now.zNumber);
        return v;
    }
    if (v.now.receiptsInZ == r.counters.receiptsInZ + 1) {
        v.outcome = SettledOutcome::Printed;
        return v;
    }
    if (v.now.receiptsInZ == r.counters.receiptsInZ) {
        v.outcome = SettledOutcome::NotPrinted;
        return v;
    }
    v.reason = fmt::format("casa arata {} bonuri in raportul Z, iar inainte de bon erau {}",
                           v.now.receiptsInZ, r.counters.receiptsInZ);
    return v;
}

receipt::InformatiiNumarBon closedNumbers(device::ReadWriteCloserConn &link,
                                          const UnfinishedReceipt &r,
                                          const device::ReceiptCounters &now) {
    auto n = device::NumbersOfClosedReceipt(link.family(), r.receiptNumber, now, r.normalMode);
    receipt::InformatiiNumarBon out;
    out.NumarBonCurent = n.receipt;
    out.NumarRaportZ = n.zReport;
    out.NumarTotaleBonuriZ = n.receiptsInZ;
    return out;
}

// The JSON receipt's response file, as its handler would have written it.
bool answerJsonReceipt(const UnfinishedReceipt &r, const Verdict &v,
                       device::ReadWriteCloserConn &link, const Logger &log) {
    receipt::WebResponse reply;
    if (v.outcome == SettledOutcome::Printed) {
        reply.StatusCode = 200;
        reply.Success = true;
        reply.Content = receipt::InformatiiNumarBonToJson(closedNumbers(link, r, v.now));
    } else {
        std::string remark = kNotPrintedRemark;
        if (v.cancelled)
            remark += kCancelledAtStart;
        reply = receipt::NewWebResponseFromErrorMessages(400, {receipt::ErrorMessage{remark, ""}});
    }
    if (auto written = WriteContentOnFile(r.responseFile, reply.ToJsonByte()); !written.ok()) {
        log.error().err(written.error()).msg("problema la generare fisier raspuns");
        return false;
    }
    return true;
}

// The receipt file's results, as its step would have written them.
bool answerReceiptFile(const UnfinishedReceipt &r, const Verdict &v,
                       device::ReadWriteCloserConn &link, const Logger &log, Clock &clock) {
    ReceiptRunResult result;
    result.ListaComenzi = r.responseLines;
    result.BonVanzare = true;
    if (v.outcome == SettledOutcome::Printed) {
        result.BonExecutatCuSucces = true;
        auto n = closedNumbers(link, r, v.now);
        result.InformatiiNumarBon =
            ReceiptNumbers{n.NumarBonCurent, n.NumarRaportZ, n.NumarTotaleBonuriZ};
    } else {
        result.Observatii = kNotPrintedRemark;
        if (v.cancelled)
            result.Observatii += kCancelledAtStart;
    }
    auto read = ReadReceiptFile(r.workingPath, kMaxReceiptFileBytes);
    bool readable = read.ok() && !read->oversize;
    ReceiptFileStep step{.workingPath = r.workingPath,
                         .listedName = r.listedName,
                         .executedDir = r.executedDir,
                         .responseDir = r.responseDir,
                         .receiptId = r.receiptId};
    return writeReceiptFileResults(result, readable ? &read->bytes : nullptr, step, r.stamp,
                                   r.numberFile, clock, log);
}

std::string settledText(const UnfinishedReceipt &r, const Verdict &v) {
    switch (v.outcome) {
    case SettledOutcome::Printed:
        return fmt::format("Bonul {}, intrerupt de oprirea driverului, a fost inchis pe casa: "
                           "raspunsul lui s-a scris ca tiparit",
                           r.receipt);
    case SettledOutcome::NotPrinted:
        return fmt::format("Bonul {}, intrerupt de oprirea driverului, nu a fost inchis pe "
                           "casa{}: raspunsul lui s-a scris ca netiparit, bonul poate fi trimis "
                           "din nou",
                           r.receipt, v.cancelled ? " (bonul ramas deschis a fost anulat)" : "");
    default:
        return fmt::format("Bonul {}, intrerupt de oprirea driverului: nu se poate stabili daca "
                           "a fost tiparit ({}). Nu se tipareste din nou automat; verificati pe "
                           "casa daca s-a tiparit.",
                           r.receipt, v.reason);
    }
}

void tell(const UnfinishedReceipt &r, const Verdict &v, const Logger &log,
          events::EventLines &events) {
    std::string text = settledText(r, v);
    auto record = v.outcome == SettledOutcome::Printed      ? log.info()
                  : v.outcome == SettledOutcome::NotPrinted ? log.warn()
                                                            : log.error();
    record.str("file", r.responseFile)
        .i64("raportZ", r.counters.zNumber)
        .i64("bonuriInRaportZ", r.counters.receiptsInZ)
        .i64("raportZAcum", v.now.zNumber)
        .i64("bonuriInRaportZAcum", v.now.receiptsInZ)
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
                .msg("Inregistrarea unui bon intrerupt de oprirea driverului nu poate fi citita; "
                     "ramane in folder pentru verificare");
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

} // namespace

std::vector<SettledReceipt> SettleUnfinishedReceipts(device::ReadWriteCloserConn &link,
                                                     const device::DeviceInformation &info,
                                                     const Logger &log, events::EventLines &events,
                                                     Clock &clock, const std::string &dir) {
    std::vector<SettledReceipt> settled;
    std::vector<Found> open;
    for (auto &f : loadRecords(dir, log)) {
        if (!answered(f.record)) {
            open.push_back(std::move(f));
            continue;
        }
        // Its step wrote the answer and was stopped just before it removed the record.
        log.info()
            .str("file", f.record.responseFile)
            .msg(fmt::format("Bonul {} intrerupt de oprirea driverului avea deja raspunsul scris",
                             f.record.receipt));
        dropRecord(f.path, log);
        settled.push_back({f.record.receipt, SettledOutcome::Answered});
    }
    // One receipt holds the device lock at a time, so only the newest record can stand for
    // the receipt the counters last moved for; an older one (left by a removal that failed)
    // proves nothing.
    std::sort(open.begin(), open.end(),
              [](const Found &a, const Found &b) { return newer(b.written, a.written); });
    for (size_t i = 0; i < open.size(); ++i) {
        const UnfinishedReceipt &r = open[i].record;
        Verdict v;
        if (i + 1 < open.size())
            v.reason = "a ramas de la o rulare mai veche decat alt bon intrerupt";
        else
            v = judge(link, info, r);
        tell(r, v, log, events);
        // An answer that cannot be written is logged where it fails; the record goes all the
        // same, since the receipts printed after this start would move the counters it holds.
        if (v.outcome != SettledOutcome::Unknown)
            Discard(r.road == kRoadJsonReceipt ? answerJsonReceipt(r, v, link, log)
                                               : answerReceiptFile(r, v, link, log, clock),
                    "logged where it fails");
        dropRecord(open[i].path, log);
        settled.push_back({r.receipt, v.outcome});
    }
    return settled;
}

} // namespace morvane::intake
