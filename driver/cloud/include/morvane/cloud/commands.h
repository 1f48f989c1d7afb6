// Remote commands: what the cloud service may ask of the device, and how the driver makes sure
// that each of them runs at most once.
//
// A claimed command is checked (its type, content version and content), then, when it changes
// the device, written to the command journal before it runs: an entry in "cloud-comenzi" that
// is made durable (file and folder synced) before the device sees anything, so that neither a
// crash nor a redelivery with a new attempt can run it a second time. It runs either in process
// (a request to the driver's own HTTP handlers) or, for the printing commands of a resident
// driver, as a command file that the scan loop prints like any receipt file. Its result goes
// back to the server, retried until the server confirms it or the command's window closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/cloud/client.h"
#include "morvane/cloud/device_adapter.h"
#include "morvane/cloud/messages.h"
#include "morvane/cloud/runtime.h"
#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/device/device_information.h"
#include "morvane/device/device_work.h"
#include "morvane/device/receipt_counters.h"
#include "morvane/events/cloud_command_slot.h"
#include "morvane/events/events.h"

namespace morvane::cloud {

// ---- Types and contents ----

inline constexpr std::string_view kRaportX = "raport_x";
inline constexpr std::string_view kRaportZ = "raport_z";
inline constexpr std::string_view kBonFiscal = "bon_fiscal";
inline constexpr std::string_view kDepunereNumerar = "depunere_numerar";
inline constexpr std::string_view kRetragereNumerar = "retragere_numerar";
inline constexpr std::string_view kCitireTva = "citire_tva";
inline constexpr std::string_view kModificareTva = "modificare_tva";
inline constexpr std::string_view kDeviceStatus = "device_status";
inline constexpr std::string_view kInformatiiRetea = "informatii_retea";
inline constexpr std::string_view kSincronizareData = "sincronizare_data";
inline constexpr std::string_view kUltimaSincronizareAnaf = "ultima_sincronizare_anaf";
inline constexpr std::string_view kDriverLogs = "driver_logs";

// The one content layout the driver understands.
inline constexpr int64_t kCommandContentVersion = 1;
// The largest receipt a command may carry.
inline constexpr size_t kCommandReceiptLimit = 16384;

// Nil when the command may run: one of the twelve types, content version 1 ("unsupported_command"
// otherwise), and the content its type needs.
Status ValidateCommand(const Command &command);
// The content check of a type; the amount text for the two cash types, else empty.
Result<std::string> commandAmount(std::string_view type, std::string_view content);
Status validateEmptyContent(std::string_view content);
Status validateFiscalReceiptContent(std::string_view content);
Status validateEmbeddedReceiptContent(std::string_view content);
// The amount of a cash object, as written.
Result<std::string> cashAmount(std::string_view content);
// The text of the command file a resident driver prints for the command (`logicalNumber`:
// the device's logical number, 1 to 999).
Result<std::string> ResidentCommandContent(std::string_view type, std::string_view content,
                                           int64_t logicalNumber);

// The seven types that change the device and are journaled.
bool ChangesDevice(std::string_view type);
// The types a resident driver also runs in process.
bool UsesLocalHandler(std::string_view type);
// False only for "sincronizare_data" outside resident mode.
bool CommandSupportedInRunMode(std::string_view type, std::string_view runMode);
// {executed false, success false, error `text`, no response}.
CommandResult FailedCommand(std::string text);

// ---- Claim and results ----

inline constexpr size_t kMaxClaimedCommands = 5;
inline constexpr size_t kResultErrorLimit = 500;
inline constexpr size_t kResultJsonLimit = 2097152;
inline constexpr std::chrono::seconds kResultRetryFirst{5};
inline constexpr std::chrono::seconds kResultRetryCap{60};

// Claims a batch: the valid commands in order, each stamped with the claim time; commands that
// fail their checks are answered at once, those with a bad identifier dropped.
Result<std::vector<Command>> PollCommands(const Context &ctx, Client &client, const Logger &logger,
                                          Clock &clock);
// Delivers a result, retrying 5 s, 10 s, ... 60 s apart until the server confirms or refuses it
// for good, `resultBy` comes or `ctx` ends.
void SendCommandResult(const Context &ctx, Client &client, const std::string &uuid,
                       SysTime resultBy, CommandResult result, const Logger &logger, Clock &clock);
// A verified 4xx answer other than 408 and 429.
bool finalResultError(const Error &err);
// The error text cut to 500 bytes; the response dropped when the whole JSON passes 2 MiB.
CommandResult fitCommandResult(CommandResult result);

// ---- Journal ----

inline constexpr const char *kCommandJournalFolder = "cloud-comenzi";
// Entries not written for this long are pruned.
inline constexpr std::chrono::seconds kJournalEntryAge{604800};

// The folder of `configPath` joined with "cloud-comenzi".
std::string CommandJournalDir(const std::string &configPath);

// What an entry knows of its command's work on the device, so that a start after a kill can
// settle it ("device" in the entry, before "result"; this driver's own addition). Written as
// not reached with the entry; just before the command's first device command (under the device
// lock) with the device's counters that its outcome moves; once the work is done with the
// device (before the lock goes) as finished, since later work moves the same counters.
struct DeviceRecord {
    bool reached = false;       // "reached"
    bool finished = false;      // "finished"
    bool fiscalReceipt = false; // "fiscalReceipt"
    std::string serialNumber;   // "serialNumber"
    bool normalMode = true;     // "normalMode"
    // "zNumber" and "receiptsInZ" in "counters"; left out when they could not be read.
    std::optional<device::ReceiptCounters> counters;
    // "sum", "in" and "out" (bani) in "cash", for a cash command.
    std::optional<device::CashTotals> cash;
    std::string amount;                     // "amount": a cash command's amount, as sent
    std::string responseFile;               // "responseFile": where the reply is kept as well
    std::vector<std::string> responseLines; // "responseLines": a command file's, validated

    Json toJson() const;
    static Result<DeviceRecord> decode(const JsonNode &node);
};

struct JournalEntry {
    std::string uuid;
    std::string type;
    std::string attemptUuid;
    // RFC 3339 with the fraction of a second and the local offset; empty for an unreadable file.
    std::string startedAt;
    std::string residentFile;
    // None in an entry of an earlier driver, or one that cannot be read: nothing can be proven.
    std::optional<DeviceRecord> device;
    std::optional<CommandResult> result;

    // The result to send again for this started command: the stored one, the one of its
    // command file's response file, or the lost-result text (false).
    std::pair<CommandResult, bool> StoredResult(const std::string &responseDir) const;
    // "2025-01-31 17:45:02".
    std::string startedText() const;
};

// The lost-result text of a command that started and whose outcome nobody knows.
extern const char *const kLostCommandResult;

class CommandJournal {
public:
    explicit CommandJournal(std::string dir) : dir_(std::move(dir)) {}

    Result<std::string> path(std::string_view uuid) const;
    std::optional<JournalEntry> Load(std::string_view uuid) const;
    // Writes the entry of a command about to run; the file and its folder are on disk when
    // this returns without an error. A zero `startedAt` means now.
    // The entry holds its device record, not reached (with `amount`, a cash command's).
    Status Start(std::string_view uuid, std::string_view type, std::string_view attemptUuid,
                 SysTime startedAt, std::string_view residentFile, SysTime now,
                 std::string_view amount = "");
    // Stores the result, and `device` as the entry's device record when given.
    Status Finish(std::string_view uuid, CommandResult result,
                  const DeviceRecord *device = nullptr);
    // Replaces the entry's device record; "cloud: comanda nu este in jurnal" without an entry.
    Status SetDevice(std::string_view uuid, const DeviceRecord &device) const;
    Status Remove(std::string_view uuid) const;
    void prune(SysTime now) const;

    // An entry on disk whose change (`Finish`, `SetDevice`) cannot be written, a full disk, is
    // never emptied: the change is kept in this process's memory, `Load` gives it, and
    // `WriteKept` writes it once it can. Whether the entry of `uuid` waits so.
    bool Kept(std::string_view uuid) const;
    // Writes the kept changes of this folder that can be written now, each logged once.
    void WriteKept(const Logger &log) const;

    const std::string &dir() const { return dir_; }

private:
    // `keep`: a failed write is kept in memory (an entry that is on disk already).
    Status write(const JournalEntry &entry, bool keep = true) const;
    std::string dir_;
};

// Writes `data` to `path` through a temporary file in the same folder (created exclusively,
// never through a symbolic link, mode `mode`), synced, renamed over `path`, and the folder
// synced, so the file is on disk under its name once this returns.
Status WriteFileDurably(const std::string &path, std::string_view data, mode_t mode);

// ---- Execution ----

extern const Error ErrCommandFileRemoved;
extern const Error ErrCommandNotStartedInTime;

inline constexpr size_t kEmbeddedReplyLimit = 2097152;
inline constexpr std::chrono::milliseconds kResidentPoll{300};
inline constexpr std::chrono::seconds kResidentAfterStop{60};
inline constexpr int kLogTailLines = 50;
inline constexpr int64_t kLogTailBytes = 65536;

// The command as a request to the driver's own handlers; the reply envelope is the result.
// An error (no result) when `ctx` had already ended. `work` (may be null) is the journal's
// record of the request's device work.
Result<CommandResult> ExecuteEmbedded(const Context &ctx, CloudDeviceApi &handler,
                                      const Command &command, device::DeviceWork *work = nullptr);
// The result of a reply envelope as a handler answered it with `status`.
CommandResult embeddedResult(int status, const std::string &body);
// What the scan loop's run of a command file ended with, as the journal keeps it; none while
// it has not ended.
using ResidentOutcome = std::function<std::optional<CommandResult>()>;
// The command as a command file in the scan directory; the result is what the scan loop's run
// of it ended with (`ended`, may be empty), or its response file. An error means there is
// none: the file was withdrawn (wraps ErrCommandFileRemoved), or the run did not end in time.
Result<CommandResult> ExecuteResident(const Context &cloud, const std::string &scanDir,
                                      const std::string &responseDir, const std::string &name,
                                      const std::function<bool()> &withdraw,
                                      std::string_view content, const CommandWindow &window,
                                      Clock &clock, const ResidentOutcome &ended = {});
// The result of a response file the scan loop wrote; an error for a text of another form.
Result<CommandResult> parseFileResult(std::string_view bytes);
// The same as a result: a text of another form is a failed result that says so, with the text.
CommandResult residentResult(std::string_view bytes);
// The result of the first response file of `name` in `responseDir` not in `snapshot`; nothing
// when there is none.
Result<std::optional<CommandResult>> residentResponse(const std::string &responseDir,
                                                      const std::string &name,
                                                      const std::vector<std::string> &snapshot);
Result<std::vector<std::string>> responseFiles(const std::string &responseDir,
                                               const std::string &name);
// The last `lines` lines of a file within `bytes` bytes, with a notice of the lines left out.
Result<std::string> ReadLogTail(const std::string &path, int lines, int64_t bytes);

// ---- Settling what a kill left ----

// The result of a command that provably never reached the device, and of one that reached it
// and provably did not run there: both may be sent again knowingly.
extern const char *const kCommandNotReachedResult;
extern const char *const kCommandNotRunResult;

// The journal's record of one command's work on the device (see DeviceRecord): the entry of
// `uuid` in `journalDir`.
class CommandDeviceWork : public device::DeviceWork {
public:
    CommandDeviceWork(std::string journalDir, std::string uuid, Logger log)
        : journal_(std::move(journalDir)), uuid_(std::move(uuid)), log_(std::move(log)) {}
    // Reads the counters the command's outcome moves and writes them to the entry, durably;
    // an error when the entry cannot be written (the command must not run then). Counters
    // that cannot be read leave the record without them: the outcome stays unknown.
    Status begins(device::ReadWriteCloserConn &link, const device::DeviceWorkStart &start) override;
    void ended() override;
    // A command file's run ended with `response`: its result is stored with the record, so that
    // the command's result never waits for the response file.
    void endedWith(const std::string &response) override;

private:
    CommandJournal journal_;
    std::string uuid_;
    Logger log_;
    std::optional<DeviceRecord> begun_;
};

// The work of the command file `name` (the command's UUID follows "cloud_"); none for a name
// that is not a command file.
std::unique_ptr<device::DeviceWork> CommandFileWork(const std::string &journalDir,
                                                    std::string_view name, const Logger &log);

// Whether the command of the command file `name` reached the device, as its journal entry in
// `journalDir` says.
bool CommandFileReachedDevice(const std::string &journalDir, std::string_view name);

enum class SettledCommandOutcome { NotReached, NotRun, Ran, Answered, Unknown };
struct SettledCommand {
    std::string uuid;
    std::string type;
    SettledCommandOutcome outcome = SettledCommandOutcome::Unknown;
};

// Settles every entry of `journalDir` that a killed run left started without a result and
// with a device record: not reached, or reached and not run, gets the result that says so;
// run, the result rebuilt from the device (or its reply kept in its response file); nothing
// proven, the entry stays started (answered with the lost-result text) and is marked so that no
// later start judges it against counters that moved since. Entries a response file of their
// command file answers are left as they are. Each settling is logged and emitted as the event
// "cloud_command_settled". The caller holds the device lock, nothing has been printed since the
// link opened, and no other driver runs on this folder.
std::vector<SettledCommand>
SettleStartedCommands(device::ReadWriteCloserConn &link, const device::DeviceInformation &info,
                      const std::string &responseDir, const Logger &log,
                      events::EventLines &events = events::ProcessEventLines(),
                      const std::string &journalDir = CommandJournalDir(kConfigFileName));

// ---- The command task ----

// Where the task keeps its files; the defaults are those of the driver's working directory.
struct CommandFiles {
    std::string journalDir = CommandJournalDir(kConfigFileName);
    std::string logFile = "morvane.log";
};

// One claimed command from the time check to its sent result.
class CommandRunner {
public:
    CommandRunner(const CommandTaskInputs &in, CommandFiles files = {})
        : in_(in), files_(std::move(files)) {}

    // One claim and every command it gave, one after the other.
    void processCloudCommands();
    void runCloudCommand(const Command &command);

private:
    bool journalCommandStart(const Context &cmd, CommandJournal &journal, const Command &command);
    // Sends `result` of a journaled command once the journal holds it (at once when it does),
    // so that no later answer (a start after a kill) can contradict what the server was told.
    void sendJournaled(const Context &cmd, const CommandJournal &journal, const Command &command,
                       CommandResult result);
    // The results that waited for the journal and can be sent now.
    void sendKeptResults();
    Result<CommandResult> executeCloudCommand(const Context &cmd, const Command &command);
    Result<CommandResult> executeResidentCommand(const Command &command);
    bool embedded() const { return in_.cfg.Rulare && in_.cfg.Rulare->Embedded; }
    bool residentCommand(std::string_view type) const;
    std::string residentCommandFile(const Command &command) const;

    const CommandTaskInputs &in_;
    CommandFiles files_;
    // Commands whose result waits for the journal to hold it.
    std::vector<Command> waiting_;
};

// The error a command that never reached the device wraps.
extern const Error errCommandNotStarted;
bool commandNotStarted(const Error &err);

// The body of "CloudCommands": claims at the server's polling interval while the heartbeat
// outcome is usable, until the cloud context ends.
void syncCloudCommands(const CommandTaskInputs &in, CommandFiles files = {});

} // namespace morvane::cloud
