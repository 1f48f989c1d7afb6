// The receipts whose outcome a kill or a device that stopped answering left unknown, and how
// the driver settles them against the device.
//
// Every receipt that holds the device lock (a JSON receipt of the HTTP API, a receipt file of
// the scan directory, of FTP or of the command line, fiscal or not) keeps a record in the
// folder "bonuri-in-curs" of the working directory. It is written before the receipt's first
// device command ("preluat": nothing may have reached the device yet), rewritten once the
// device accepts the open ("deschis", with the number the device gave the receipt and, for a
// fiscal receipt, the device's counters before it), when the run decides that the receipt failed
// and ends it without printing ("esuat"), before the last line of a non-fiscal receipt
// ("ultimaLinie") and before its close, once every line was sent ("inchidere"), and before the
// first command of a file of stand-alone operations ("trimis"). It is removed once the
// receipt's response is written. A command from the open on that gets no answer leaves the
// outcome unknown: the record then stays (`keep`), and the receipt is answered only once the
// device tells what became of it.
//
// A settling reads the device (whether a receipt is open, the counters) and judges each record:
// - it holds the outcome of a receipt file whose result files could not be written (a full
//   disk): they are written from it, without the device; the record goes once they are;
// - its response file is there already: the receipt was answered; the record goes;
// - nothing can have printed (the record says "preluat" or "esuat", or the receipt is open as
//   recorded), or a non-fiscal receipt did not send its last line ("deschis"): a receipt left
//   open is cancelled (a non-fiscal one closed with what it printed) and the response says not
//   printed;
// - the counters show the receipt closed, or a non-fiscal receipt sent every line: the response
//   says printed, with its numbers;
// - the device cannot tell (another device, a Z report since, counters that moved otherwise,
//   the last line of a non-fiscal receipt sent without an answer, stand-alone operations
//   sent): a JSON receipt's response file says that its outcome cannot
//   be established and must be checked on the device, a receipt file stays taken (".preluat")
//   for a manual check; the record goes;
// - a read of the settling fails: nothing is concluded and the record stays for the next
//   settling.
// A start settles every record before anything prints; while the driver runs, a record that
// stays is settled before the next receipt takes the device. The driver never prints a receipt
// again on its own. Each outcome is logged and emitted as the event "receipt_settled".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/device/receipt_counters.h"
#include "morvane/events/events.h"
#include "morvane/intake/receipt_run.h"
#include "morvane/intake/result_files.h"
#include "morvane/receipt/receipt_outcome.h"
#include "morvane/receipt/web_response.h"
#include "morvane/util/tasks.h"

namespace morvane::intake {

// The folder of the records, relative to the working directory.
inline constexpr std::string_view kUnfinishedReceiptsDir = "bonuri-in-curs";

// The roads a record comes from ("drum" in the record).
inline constexpr std::string_view kRoadJsonReceipt = "json";
inline constexpr std::string_view kRoadReceiptFile = "fisier";

// What the receipt is ("tip"): empty while a receipt file is not yet validated.
inline constexpr std::string_view kKindFiscal = "fiscal";
inline constexpr std::string_view kKindNonFiscal = "nefiscal";
inline constexpr std::string_view kKindStandAlone = "operatii";

// How far the receipt got ("faza").
inline constexpr std::string_view kPhaseTaken = "preluat";
inline constexpr std::string_view kPhaseOpened = "deschis";
inline constexpr std::string_view kPhaseFailing = "esuat";
inline constexpr std::string_view kPhaseSent = "trimis";
inline constexpr std::string_view kPhaseLastLine = "ultimaLinie";
inline constexpr std::string_view kPhaseClosing = "inchidere";
// A receipt file that ran to its end and whose result files could not be written (a full
// disk): the record holds its outcome until they are.
inline constexpr std::string_view kPhaseAnswerWaits = "raspunsNescris";

// The errorCode of a JSON receipt's reply while its outcome is being checked, and of one whose
// outcome the device cannot tell.
inline constexpr std::string_view kOutcomePendingCode = "OUTCOME_PENDING";
inline constexpr std::string_view kOutcomeUnknownCode = "OUTCOME_UNKNOWN";

// One record: a compact JSON object, keys in this order (the record's format is this driver's
// own; nothing else reads it). Counters that are not known are left out.
struct UnfinishedReceipt {
    std::string road;           // "drum": kRoadJsonReceipt or kRoadReceiptFile
    std::string source;         // "sursa": the event source ("http", "fisier", "cloud")
    std::string receipt;        // "bon": the name in log lines and events
    std::string receiptId;      // "id": the receipt id of its log lines
    std::string responseFile;   // "fisierRaspuns": absolute path of the response file
    std::string startedAt;      // "inceput": RFC 3339 time the record was first written
    std::string serialNumber;   // "serieCasa"
    bool normalMode = true;     // "modNormal": EcrMode 0 when the receipt began
    std::string kind;           // "tip"
    std::string phase;          // "faza"
    device::ReceiptBasis basis; // "raportZ", "bonuriInRaportZ", "ultimulBon": before the open
    std::string receiptNumber;  // "numarBon": the open answer's first field (Datecs: its number)
    // A receipt file only (left out for a JSON receipt):
    std::string workingPath; // "fisierBon": where the receipt file lies while it prints
    std::string listedName;  // "numeBon": the name it was found under
    std::string stamp;       // "marcaTimp": the stamp of its result files
    std::string executedDir; // "directorExecutate"
    std::string responseDir; // "directorRaspuns"
    bool numberFile = false; // "fisierNrb": a printed receipt gets its ".nrb" file
    // "liniiRaspuns": every line "Ok" as validated; empty before the validation.
    std::vector<std::string> responseLines;
    // "rezultat", in phase kPhaseAnswerWaits only: the run's outcome ("tiparit", "bonVanzare",
    // "observatii" and, after a printed sale, "numere"); its lines are "liniiRaspuns".
    std::optional<ReceiptRunResult> outcome;
    // In "rezultat" too: the result files already in place ("copieScrisa", "nrbScris",
    // "raspunsScris"), which are not written again.
    WrittenResults written;
};

std::string UnfinishedReceiptJson(const UnfinishedReceipt &r);
// Reads a record, also one written before the phases ("deschis" true or false, a fiscal
// receipt with both counters).
Result<UnfinishedReceipt> ParseUnfinishedReceipt(std::string_view text);

// The record of one receipt while it holds the device lock: the receipt code tells it how far
// the receipt got, and each step rewrites it whole through a temporary file. Removed when this
// object ends, unless the receipt's outcome was left unknown (`keep`). A write that fails is
// logged; a record that cannot be brought up to date is removed rather than left to say less
// than happened.
//
// A write is whole in the folder at once (a kill finds it), and its sync, so that a power loss
// finds it too, runs on a thread of its own while the device works: the first write and the
// one of the open are on disk before the receipt's open and its close (beforeOpenOrClose);
// "inchidere" whenever (losing it leaves "ultimaLinie", which settles as unknown, never
// wrongly); the others before the command they tell of.
class UnfinishedReceiptRecord : public receipt::ReceiptOutcomeRecorder {
public:
    UnfinishedReceiptRecord(UnfinishedReceipt receipt, Logger log, Clock &clock = RealClock(),
                            std::string dir = std::string(kUnfinishedReceiptsDir));
    ~UnfinishedReceiptRecord() override;
    UnfinishedReceiptRecord(const UnfinishedReceiptRecord &) = delete;
    UnfinishedReceiptRecord &operator=(const UnfinishedReceiptRecord &) = delete;

    // The first write, before the receipt's first device command; an error when the record
    // could not be written (not logged: the receipt is then not started, and its caller tells).
    Status taken();
    // The outcome is unknown: the record outlives this object, for a settling
    // (UnsettledReceiptsWaiting is true from now on).
    void keep();
    // The driver stopped in the middle of the receipt (its device link closed for good): the
    // record outlives this object for the next start's settling; nothing in this run settles it.
    void leaveForNextStart();
    // The record is on disk.
    bool written() const { return written_; }
    // The receipt file ran to its end and some of its result files could not be written
    // (`written` tells which are in place): its outcome goes into the record, which outlives
    // this object until a settling writes the others. While its answer is missing
    // UnsettledReceiptsWaiting is true (no other receipt goes on), while only its executed copy
    // is, ExecutedCopiesWaiting. An error when the record could not be rewritten: it then stays
    // as it was, kept for a settling against the device.
    Status answerWaits(const ReceiptRunResult &result, const WrittenResults &written);

    // The work on the device that a cloud command file's journal entry follows: told before
    // the run's first command (which it may refuse).
    void followWork(device::DeviceWork *work) { work_ = work; }
    Status beforeFirstCommand(device::ReadWriteCloserConn &link,
                              const device::DeviceWorkStart &start) override;
    void standAloneStarts(const std::vector<std::string> &responseLines) override;
    void opened(const receipt::ReceiptOpened &opened) override;
    void failing() override;
    void lastLine() override;
    void closing() override;
    void beforeOpenOrClose() override { onDisk(); }
    // Waits for the sync of the last write; a sync that failed is logged.
    void onDisk();

    // The record's file (whether it was written or not).
    const std::string &path() const { return path_; }
    const UnfinishedReceipt &receipt() const { return r_; }

private:
    // Rewrites the record; `synced`: on disk before it returns, else synced meanwhile.
    void update(bool synced);
    // `tell`: a failure is logged.
    Status write(bool synced, bool tell);
    void remove();

    UnfinishedReceipt r_;
    Logger log_;
    Clock &clock_;
    std::string dir_;
    std::string path_;
    bool written_ = false;
    bool kept_ = false;
    device::DeviceWork *work_ = nullptr;
    // The sync of the last write while it runs, and what it came to.
    TaskHandle syncing_;
    std::shared_ptr<Status> synced_;
};

// What a settling came to, per record.
enum class SettledOutcome { Answered, Printed, NotPrinted, Unknown, Pending };
struct SettledReceipt {
    std::string receipt;
    SettledOutcome outcome = SettledOutcome::Unknown;
    std::string responseFile;
    // A JSON receipt's reply, as written in its response file.
    std::optional<receipt::WebResponse> reply;
};

// What a settling works with. The caller holds the device lock.
struct Settling {
    device::ReadWriteCloserConn &link;
    device::DeviceInformation &info;
    // The configuration a receipt file is validated with again, to learn its response lines
    // (none: a receipt file whose record has none is answered without them).
    const Config *cfg = nullptr;
    Logger log;
    events::EventLines *events = nullptr; // nullptr: the process's event lines
    Clock *clock = nullptr;               // nullptr: the real clock
    std::string dir = std::string(kUnfinishedReceiptsDir);
    // The start's settling: the device may hold what a start ended (`info.LeftOpenAtStart`).
    bool atStart = false;
};

// Settles every record in `settling.dir` (see above).
std::vector<SettledReceipt> SettleUnfinishedReceipts(const Settling &settling);

// Whether a record waits for a settling in this process (set by a record kept, cleared by a
// settling that leaves none): a cheap question for a loop that runs often.
bool UnsettledReceiptsWaiting();

// Whether a receipt file that is answered waits in this process for its executed copy to be
// written (its record stays meanwhile, and keeps the taken file from being reported): the
// scan loop retries it with the settlings, and other receipts go on.
bool ExecutedCopiesWaiting();

// Before a receipt takes the device: settles what waits (nothing is read when nothing does;
// executed copies that wait are written when they can be). True when no record is left
// waiting, so that the receipt may go on.
bool SettleBeforeReceipt(const Settling &settling);

// At a start, before anything is written: the receipts whose records in `dir` hold a printed
// outcome that waits for space, named by the first notice of a full disk.
void NoteRecordsWaitingForSpace(const std::string &dir = std::string(kUnfinishedReceiptsDir));

// The outcome of a settled JSON receipt, found in `settled` by its response file.
const SettledReceipt *FindSettled(const std::vector<SettledReceipt> &settled,
                                  const std::string &responseFile);

} // namespace morvane::intake
