// Fiscal receipts whose outcome a kill could leave unknown, and how a start settles them.
//
// While a fiscal receipt (a JSON receipt of the HTTP API, a receipt file of the scan directory
// or of the command line) holds the device lock, it keeps a record in the folder
// "bonuri-in-curs" of the working directory: written just before the receipt opens on the
// device, with what the device's counters said then (the Z period, the receipts closed in it),
// completed with the number the device gave the receipt once it opened, and removed when the
// receipt's step ends (its response file written, or no reply due). A record found at a start
// was so left by a driver that was killed in the middle of that receipt.
//
// The start settles every record before it prints anything, while it holds the device lock:
// - the response file is there already: the receipt was answered; the record goes;
// - a receipt is open on the device and the counters are as recorded: it was never closed; it
//   is cancelled and the response file says it was not printed;
// - nothing is open, the same Z period, one receipt more: it was closed; the response file says
//   printed, with its numbers (and a receipt file gets its executed copy, its ".nrb" file when
//   configured, and leaves the scan directory);
// - nothing is open, the same Z period, the same count: it was never closed; the response file
//   says it was not printed, with a clear error, so that the shop sends it again knowingly;
// - anything else (another device, another Z period, counters that moved otherwise, a device
//   that does not answer): nothing is proven and nothing is written, as before the records:
//   the JSON receipt has no response file and a taken receipt file stays to be reported.
// The driver never prints a receipt again on its own. Each settling is logged and emitted as the
// event "receipt_settled".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/device/receipt_counters.h"
#include "morvane/events/events.h"
#include "morvane/receipt/receipt_outcome.h"

namespace morvane::intake {

// The folder of the records, relative to the working directory.
inline constexpr std::string_view kUnfinishedReceiptsDir = "bonuri-in-curs";

// The roads a record comes from ("drum" in the record).
inline constexpr std::string_view kRoadJsonReceipt = "json";
inline constexpr std::string_view kRoadReceiptFile = "fisier";

// One record: a compact JSON object, keys in this order (the record's format is this driver's
// own; nothing else reads it).
struct UnfinishedReceipt {
    std::string road;                 // "drum": kRoadJsonReceipt or kRoadReceiptFile
    std::string source;               // "sursa": the event source ("http", "fisier", "cloud")
    std::string receipt;              // "bon": the name in log lines and events
    std::string receiptId;            // "id": the receipt id of its log lines
    std::string responseFile;         // "fisierRaspuns": absolute path of the response file
    std::string startedAt;            // "inceput": RFC 3339 time the record was first written
    std::string serialNumber;         // "serieCasa"
    bool normalMode = true;           // "modNormal": EcrMode 0 when the receipt opened
    device::ReceiptCounters counters; // "raportZ", "bonuriInRaportZ": just before the open
    bool opened = false;              // "deschis": the device accepted the open
    std::string receiptNumber; // "numarBon": the open answer's first field (Datecs: its number)
    // A receipt file only (left out for a JSON receipt):
    std::string workingPath; // "fisierBon": where the receipt file lies while it prints
    std::string listedName;  // "numeBon": the name it was found under
    std::string stamp;       // "marcaTimp": the stamp of its result files
    std::string executedDir; // "directorExecutate"
    std::string responseDir; // "directorRaspuns"
    bool numberFile = false; // "fisierNrb": a printed receipt gets its ".nrb" file
    std::vector<std::string> responseLines; // "liniiRaspuns": every line "Ok"
};

std::string UnfinishedReceiptJson(const UnfinishedReceipt &r);
Result<UnfinishedReceipt> ParseUnfinishedReceipt(std::string_view text);

// The record of one receipt while it prints: the receipt code tells it how far the receipt got
// (each step rewrites the record whole through a temporary file); it is removed when this
// object ends, however the receipt's step ended, so that no record outlives the device lock of
// the receipt it stands for. Failures to write are logged; the receipt goes on without a record.
class UnfinishedReceiptRecord : public receipt::ReceiptOutcomeRecorder {
public:
    UnfinishedReceiptRecord(UnfinishedReceipt receipt, Logger log, Clock &clock = RealClock(),
                            std::string dir = std::string(kUnfinishedReceiptsDir));
    ~UnfinishedReceiptRecord() override;
    UnfinishedReceiptRecord(const UnfinishedReceiptRecord &) = delete;
    UnfinishedReceiptRecord &operator=(const UnfinishedReceiptRecord &) = delete;

    // The work on the device that a cloud command file's journal entry follows: told before
    // the run's first command (which it may refuse).
    void followWork(device::DeviceWork *work) { work_ = work; }
    Status beforeFirstCommand(device::ReadWriteCloserConn &link,
                              const device::DeviceWorkStart &start) override;
    void beforeOpen(const receipt::ReceiptOpening &opening) override;
    void opened(std::string_view firstField) override;
    // The record's file (whether it was written or not).
    const std::string &path() const { return path_; }
    // The driver stopped in the middle of the receipt (its device link closed for good): the
    // record is not removed when this object ends, so that the next start settles it.
    void leaveForNextStart() { left_ = true; }

private:
    void write();

    UnfinishedReceipt r_;
    Logger log_;
    Clock &clock_;
    std::string dir_;
    std::string path_;
    bool written_ = false;
    bool left_ = false;
    device::DeviceWork *work_ = nullptr;
};

// What a start's settling came to, per record.
enum class SettledOutcome { Answered, Printed, NotPrinted, Unknown };
struct SettledReceipt {
    std::string receipt;
    SettledOutcome outcome = SettledOutcome::Unknown;
};

// Settles every record in `dir` (see above). The caller holds the device lock and nothing has
// been printed since the link opened.
std::vector<SettledReceipt> SettleUnfinishedReceipts(
    device::ReadWriteCloserConn &link, const device::DeviceInformation &info, const Logger &log,
    events::EventLines &events = events::ProcessEventLines(), Clock &clock = RealClock(),
    const std::string &dir = std::string(kUnfinishedReceiptsDir));

} // namespace morvane::intake
