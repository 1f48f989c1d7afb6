// What a kill leaves of a cloud command that changes the device, and how the next start settles
// it. The journal entry keeps, besides the rule that a started command never runs again, a
// record of the command's work on the device: not reached while the command waits (for the
// device lock, or in the scan directory as a command file); reached, with the device's counters
// that its outcome moves, just before its first device command; finished once it is done with
// the device. A start reads the counters again and stores the result they prove.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "morvane/cloud/commands.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/device/cloud_files.h"
#include "morvane/receipt/receipt_device.h"
#include "morvane/receipt/web_receipt.h"
#include "morvane/receipt/web_response.h"
#include "morvane/util/files.h"

namespace morvane::cloud {

const char *const kCommandNotReachedResult =
    "Comanda nu s-a executat: driverul s-a oprit inainte ca ea sa ajunga la casa de marcat. "
    "Comanda nu se executa din nou automat; o puteti trimite din nou.";
const char *const kCommandNotRunResult =
    "Comanda nu s-a executat: driverul s-a oprit in timpul ei, iar casa de marcat arata ca nu "
    "s-a executat. Comanda nu se executa din nou automat; o puteti trimite din nou.";

// The files of this component are built together: its own helpers keep a name of their own.
namespace settling {

constexpr std::string_view kEntrySuffix = ".json";

bool cashCommand(std::string_view type) {
    return type == kDepunereNumerar || type == kRetragereNumerar;
}

// The commands whose outcome the device's counters prove: a fiscal receipt closed (one more in
// the Z period), a Z report (the next Z period), a cash move (the totals by its amount).
bool receiptCountersTell(std::string_view type, bool fiscalReceipt) {
    return (type == kBonFiscal && fiscalReceipt) || type == kRaportZ || cashCommand(type);
}

Error journalUnwritable(const Error &cause) {
    return Error("Comanda nu s-a executat: jurnalul local al comenzilor Cloud nu poate fi scris (" +
                     cause.text() + ").",
                 cause);
}

} // namespace settling

// ---- the record of a command's work --------------------------------------------------------

Status CommandDeviceWork::begins(device::ReadWriteCloserConn &link,
                                 const device::DeviceWorkStart &start) {
    using namespace settling;
    auto entry = journal_.Load(uuid_);
    if (!entry)
        return journalUnwritable(Error("cloud: comanda nu este in jurnal"));
    DeviceRecord d = entry->device.value_or(DeviceRecord{});
    d.reached = true;
    d.finished = false;
    d.fiscalReceipt = start.fiscalReceipt;
    d.serialNumber = start.serialNumber;
    d.normalMode = start.normalMode;
    d.responseFile = start.responseFile;
    d.responseLines = start.responseLines;
    if (receiptCountersTell(entry->type, start.fiscalReceipt)) {
        auto counters = device::ReadReceiptCounters(link);
        Result<device::CashTotals> cash = Error("");
        if (counters.ok() && cashCommand(entry->type))
            cash = device::ReadCashTotals(link);
        if (counters.ok() && (cash.ok() || !cashCommand(entry->type))) {
            d.counters = *counters;
            if (cash.ok())
                d.cash = *cash;
        } else {
            log_.warn()
                .err(counters.ok() ? cash.error() : counters.error())
                .msg("Cloud: contoarele casei nu s-au putut citi inainte de comanda " + uuid_ +
                     "; daca driverul se opreste in timpul ei, rezultatul ei nu se poate "
                     "stabili la pornirea urmatoare");
        }
    }
    if (Status written = journal_.SetDevice(uuid_, d); !written.ok()) {
        log_.error()
            .err(written.error())
            .msg("Cloud: comanda " + uuid_ +
                 " nu s-a executat, jurnalul local al comenzilor nu poate fi scris");
        return journalUnwritable(written.error());
    }
    begun_ = std::move(d);
    return okStatus();
}

void CommandDeviceWork::ended() {
    if (!begun_)
        return;
    begun_->finished = true;
    if (Status written = journal_.SetDevice(uuid_, *begun_); !written.ok())
        log_.error()
            .err(written.error())
            .msg("Cloud: sfarsitul comenzii " + uuid_ + " nu a putut fi scris in jurnalul local");
    begun_.reset();
}

void CommandDeviceWork::endedWith(const std::string &response) {
    std::optional<DeviceRecord> done;
    if (begun_) {
        done = std::move(*begun_);
        done->finished = true;
        begun_.reset();
    }
    // A run that never began (a line refused, the journal unwritable) did nothing on the
    // device: its record stays as it was.
    Status stored = journal_.Finish(uuid_, residentResult(response), done ? &*done : nullptr);
    if (!stored.ok())
        log_.error()
            .err(stored.error())
            .msg("Cloud: rezultatul comenzii " + uuid_ +
                 " nu a putut fi scris in jurnalul local; se pastreaza in memorie si se scrie "
                 "cand se poate");
}

namespace settling {

constexpr std::string_view kCommandFilePrefix = "cloud_";

std::string commandOfFile(std::string_view name) {
    return std::string(name.substr(kCommandFilePrefix.size(), 36));
}

} // namespace settling

std::unique_ptr<device::DeviceWork> CommandFileWork(const std::string &journalDir,
                                                    std::string_view name, const Logger &log) {
    if (!device::IsCommandFile(name))
        return nullptr;
    return std::make_unique<CommandDeviceWork>(journalDir, settling::commandOfFile(name), log);
}

bool CommandFileReachedDevice(const std::string &journalDir, std::string_view name) {
    if (!device::IsCommandFile(name))
        return false;
    auto entry = CommandJournal(journalDir).Load(settling::commandOfFile(name));
    return entry && entry->device && entry->device->reached;
}

// ---- settling at a start -------------------------------------------------------------------

namespace settling {

struct Verdict {
    SettledCommandOutcome outcome = SettledCommandOutcome::Unknown;
    std::string reason; // why nothing is proven
    std::optional<CommandResult> result;
};

const char *outcomeName(SettledCommandOutcome o) {
    switch (o) {
    case SettledCommandOutcome::NotReached:
        return "not_reached";
    case SettledCommandOutcome::NotRun:
        return "not_run";
    case SettledCommandOutcome::Ran:
        return "ran";
    case SettledCommandOutcome::Answered:
        return "answered";
    case SettledCommandOutcome::Unknown:
        break;
    }
    return "unknown";
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The result of a command the counters prove run: as its command file's response file or its
// handler's reply would have said.
CommandResult ranResult(const JournalEntry &e, device::ReadWriteCloserConn &link,
                        const device::ReceiptCounters &now,
                        const std::optional<device::CashTotals> &cash) {
    const DeviceRecord &d = *e.device;
    if (!e.residentFile.empty()) {
        std::string text;
        for (const auto &line : d.responseLines)
            text += line + "\r\n";
        CommandResult r;
        r.executed = r.success = true;
        r.response = std::move(text);
        return r;
    }
    receipt::WebResponse reply;
    reply.StatusCode = 200;
    reply.Success = true;
    if (e.type == kBonFiscal) {
        auto n = device::NumbersOfClosedReceipt(link.family(), "", now, d.normalMode);
        reply.Content = receipt::InformatiiNumarBonToJson(
            receipt::InformatiiNumarBon{"", n.receipt, n.zReport, n.receiptsInZ});
    } else if (cash) {
        reply.Content = receipt::MoneyInputOutputStatusToJson(
            {double(cash->sum) / 100, double(cash->in) / 100, double(cash->out) / 100});
    }
    return embeddedResult(200, reply.ToJsonByte());
}

// What the device's counters prove of a command that reached it and was killed in its work.
Verdict judgeCounters(device::ReadWriteCloserConn &link, const device::DeviceInformation &info,
                      const JournalEntry &e) {
    const DeviceRecord &d = *e.device;
    Verdict v;
    if (d.serialNumber != info.SerialNumber) {
        v.reason = "casa conectata are alta serie (" + info.SerialNumber +
                   ") decat cea a comenzii (" + d.serialNumber + ")";
        return v;
    }
    auto open = device::ReceiptOpenOnDevice(link);
    auto now = open.ok() ? device::ReadReceiptCounters(link)
                         : Result<device::ReceiptCounters>(open.error());
    if (!now.ok()) {
        v.reason = "casa nu a raspuns la citirea contoarelor: " + now.error().text();
        return v;
    }
    if (*open) {
        v.reason = "pe casa este un bon deschis";
        return v;
    }
    const device::ReceiptCounters &was = *d.counters;
    std::optional<device::CashTotals> cash;
    if (e.type == kRaportZ) {
        if (now->zNumber == was.zNumber + 1)
            v.outcome = SettledCommandOutcome::Ran;
        else if (*now == was)
            v.outcome = SettledCommandOutcome::NotRun;
        else
            v.reason =
                fmt::format("casa a trecut de la raportul Z {} la {}", was.zNumber, now->zNumber);
    } else if (now->zNumber != was.zNumber) {
        v.reason =
            fmt::format("casa a trecut de la raportul Z {} la {}", was.zNumber, now->zNumber);
    } else if (e.type == kBonFiscal) {
        if (now->receiptsInZ == was.receiptsInZ + 1)
            v.outcome = SettledCommandOutcome::Ran;
        else if (now->receiptsInZ == was.receiptsInZ)
            v.outcome = SettledCommandOutcome::NotRun;
        else
            v.reason = fmt::format("casa arata {} bonuri in raportul Z, iar inainte de comanda "
                                   "erau {}",
                                   now->receiptsInZ, was.receiptsInZ);
    } else {
        auto totals = device::ReadCashTotals(link);
        auto amount = device::AmountInBani(d.amount);
        if (!totals.ok() || !d.cash || !amount) {
            v.reason = totals.ok()
                           ? "suma comenzii sau totalurile de dinainte lipsesc"
                           : "casa nu a raspuns la citirea numerarului: " + totals.error().text();
            return v;
        }
        bool in = e.type == kDepunereNumerar;
        device::CashTotals moved = *d.cash;
        (in ? moved.in : moved.out) += *amount;
        moved.sum += in ? *amount : -*amount;
        if (*totals == moved) {
            v.outcome = SettledCommandOutcome::Ran;
            cash = *totals;
        } else if (*totals == *d.cash) {
            v.outcome = SettledCommandOutcome::NotRun;
        } else {
            v.reason = "totalurile de numerar ale casei s-au schimbat altfel decat prin comanda";
        }
    }
    if (v.outcome == SettledCommandOutcome::Ran)
        v.result = ranResult(e, link, *now, cash);
    else if (v.outcome == SettledCommandOutcome::NotRun)
        v.result = FailedCommand(kCommandNotRunResult);
    return v;
}

Verdict judge(device::ReadWriteCloserConn &link, const device::DeviceInformation &info,
              const JournalEntry &e) {
    const DeviceRecord &d = *e.device;
    Verdict v;
    if (!d.reached) {
        v.outcome = SettledCommandOutcome::NotReached;
        v.result = FailedCommand(kCommandNotReachedResult);
        return v;
    }
    // Its handler kept the reply in its response file (a JSON receipt; the settling of the
    // receipt itself writes it too, once the device proves the receipt's outcome).
    if (!d.responseFile.empty() && exists(d.responseFile)) {
        auto body = ReadContentFromFile(d.responseFile);
        auto node = body.ok() ? ParseJson(*body) : Result<JsonNode>(body.error());
        const JsonNode *status = node.ok() ? node->member("statusCode") : nullptr;
        auto code = status ? JsonToInt(*status, 0, 999, "int") : Result<int64_t>(Error(""));
        if (code.ok()) {
            v.outcome = SettledCommandOutcome::Answered;
            v.result = embeddedResult(int(*code), *body);
            return v;
        }
    }
    if (d.finished) {
        v.reason = "comanda s-a incheiat pe casa, dar rezultatul ei nu a fost salvat";
        return v;
    }
    if (!d.counters) {
        v.reason = receiptCountersTell(e.type, d.fiscalReceipt)
                       ? "contoarele casei nu s-au putut citi inainte de comanda"
                       : "casa nu are contoare care sa arate rezultatul acestei comenzi";
        return v;
    }
    return judgeCounters(link, info, e);
}

std::string settledText(const JournalEntry &e, const Verdict &v) {
    std::string name = "Comanda Cloud " + e.uuid + " (" + e.type +
                       "), intrerupta de oprirea "
                       "driverului";
    switch (v.outcome) {
    case SettledCommandOutcome::NotReached:
        return name + ", nu ajunsese la casa: rezultatul ei spune ca nu s-a executat";
    case SettledCommandOutcome::NotRun:
        return name + ", nu s-a executat pe casa: rezultatul ei spune ca nu s-a executat";
    case SettledCommandOutcome::Ran:
        return name + ", s-a executat pe casa: rezultatul ei s-a refacut din datele casei";
    case SettledCommandOutcome::Answered:
        return name + ": rezultatul ei s-a luat din fisierul de raspuns";
    case SettledCommandOutcome::Unknown:
        break;
    }
    return name + ": nu se poate stabili daca s-a executat (" + v.reason +
           "). Nu se executa din nou; verificati pe casa daca s-a executat.";
}

void tell(const JournalEntry &e, const Verdict &v, const Logger &log, events::EventLines &events) {
    std::string text = settledText(e, v);
    auto record =
        v.outcome == SettledCommandOutcome::Unknown ? log.error()
        : v.outcome == SettledCommandOutcome::Ran || v.outcome == SettledCommandOutcome::Answered
            ? log.info()
            : log.warn();
    record.str("uuid", e.uuid).str("type", e.type).msg(text);
    if (events.enabled())
        events.emit("cloud_command_settled", text,
                    {{"command", Json(e.uuid)},
                     {"type", Json(e.type)},
                     {"outcome", Json(outcomeName(v.outcome))}});
}

std::vector<std::string> entryNames(const std::string &dir) {
    std::vector<std::string> out;
    DIR *folder = ::opendir(dir.c_str());
    if (!folder)
        return out;
    while (const dirent *e = ::readdir(folder)) {
        std::string_view name(e->d_name);
        if (endsWith(name, kEntrySuffix) &&
            ValidUUID(name.substr(0, name.size() - kEntrySuffix.size())))
            out.emplace_back(name.substr(0, name.size() - kEntrySuffix.size()));
    }
    ::closedir(folder);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace settling

std::vector<SettledCommand> SettleStartedCommands(device::ReadWriteCloserConn &link,
                                                  const device::DeviceInformation &info,
                                                  const std::string &responseDir, const Logger &log,
                                                  events::EventLines &events,
                                                  const std::string &journalDir) {
    using namespace settling;
    CommandJournal journal(journalDir);
    std::vector<SettledCommand> settled;
    for (const auto &uuid : entryNames(journalDir)) {
        auto entry = journal.Load(uuid);
        // Finished, of an earlier driver, unreadable, or answered by its command file's
        // response file: as it is.
        if (!entry || entry->result || !entry->device || entry->device->finished ||
            entry->StoredResult(responseDir).second)
            continue;
        Verdict v = judge(link, info, *entry);
        tell(*entry, v, log, events);
        Status stored = okStatus();
        if (v.result) {
            stored = journal.Finish(entry->uuid, *v.result);
        } else {
            // The lost-result text from now on, and never judged again: later work moves the
            // counters it holds.
            DeviceRecord d = *entry->device;
            d.finished = true;
            stored = journal.SetDevice(entry->uuid, d);
        }
        // An entry that cannot be written keeps what it holds on disk; the settled outcome is
        // kept in memory, answers the redeliveries and is written once it can be.
        if (!stored.ok())
            log.error()
                .err(stored.error())
                .msg("Cloud: rezultatul stabilit al comenzii " + entry->uuid +
                     " nu a putut fi scris in jurnalul local; se pastreaza in memorie si se "
                     "scrie cand se poate");
        settled.push_back({entry->uuid, entry->type, v.outcome});
    }
    return settled;
}

} // namespace morvane::cloud
