// The one step every printed receipt file goes through: run it on the device, move the file to
// the executed folder, write the response file (and, after a printed sale when configured, the
// receipt-number file) that the shop software or the cloud runtime waits for, and report a
// failure. The caller holds the device lock for the whole step.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/device/device_work.h"
#include "morvane/events/events.h"
#include "morvane/intake/receipt_run.h"
#include "morvane/intake/waiting_receipts.h"

namespace morvane::intake {

// What the step needs besides the file: the run on the device and the settings it reads.
struct ReceiptProcessing {
    ReceiptExecutor execute;
    // "generareFisierCuNrBonFiscal": write the ".nrb" file after a printed sale receipt.
    bool generareFisierCuNrBonFiscal = false;
    // Stamps of the result files (nullptr: the real clock).
    Clock *clock = nullptr;
    // Where "receipt_failed" goes (nullptr: the process's event lines).
    events::EventLines *events = nullptr;
    // The folder of the records of receipts in progress (empty: none are kept).
    std::string unfinishedReceiptsDir;
    // Settles the records of receipts whose outcome was left unknown, under the device lock,
    // before a receipt file is taken; false while one still waits (none: nothing is settled).
    std::function<bool()> settleFirst;
    // The record a cloud command file's journal entry keeps of its work on the device, given
    // the command file's name (none: nothing is recorded).
    std::function<std::unique_ptr<device::DeviceWork>(const std::string &listedName)>
        cloudCommandWork;
};

// One receipt file in the step: where it is, under which name it was found, where its
// results go and the stamp they carry.
struct ReceiptFileStep {
    // The file now (the scan directory's taken name, or the path given on the command line).
    std::string workingPath;
    // The name it was found under: the executed copy and the result files are named after it.
    std::string listedName;
    std::string executedDir;
    std::string responseDir;
    // The id of the receipt in the log lines.
    std::string receiptId;
    // The stamp of every result file; empty: the time the step begins.
    std::string resultStamp;
};

// Runs `text` (the receipt file of `file`) and writes its result files with one stamp; true
// when the receipt was printed. The executed copy is made from `text` itself. The file at
// `file.workingPath` is removed only once its executed copy and every result file are in place;
// otherwise it stays for the next start to finish or report. The receipt's record is written
// before its first device command; a run whose outcome is unknown writes no result file and
// leaves its record for a settling, which writes them. A receipt whose record cannot be written
// is not started: false, and `notStarted` (when given; else the log) gets why. A run whose
// result files cannot be written keeps its outcome in its record until a settling writes them.
bool procesareFisierBon(const ReceiptProcessing &run, const std::string &text,
                        const ReceiptFileStep &file, const Logger &logger,
                        std::optional<Error> *notStarted = nullptr);

// The line of a receipt file not started because its record could not be written.
std::string ReceiptNotStartedText(const std::string &listedName);

// Which result files of a receipt file's run are in place.
struct WrittenResults {
    // The executed copy (also when none can be made: the receipt file is gone).
    bool executedCopy = false;
    // The ".nrb" file, or none is due.
    bool numberFile = false;
    bool response = false;
    // The shop has its answer: only the executed copy may be missing.
    bool answered() const { return numberFile && response; }
    bool all() const { return executedCopy && answered(); }
    // Every result file in place (or none due).
    static WrittenResults everything() {
        return {.executedCopy = true, .numberFile = true, .response = true};
    }
    // Also those `other` holds in place.
    WrittenResults &operator|=(const WrittenResults &other) {
        executedCopy |= other.executedCopy;
        numberFile |= other.numberFile;
        response |= other.response;
        return *this;
    }
    bool operator==(const WrittenResults &) const = default;
    // What a printed receipt with these files in place waits for (none but the executed copy
    // missing: that copy alone).
    WaitingFor waitingFor() const {
        return answered() ? WaitingFor::ExecutedCopy : WaitingFor::Answer;
    }
};

// The results of a receipt file's run, in the order that lets a restart tell how far they got:
// the executed copy made from `text`, the ".nrb" file after a printed sale when `numberFile`,
// the response file, and only then the removal of the working file. Those `done` holds are in
// place already and are not written again (a shop that took its answer is not answered twice).
// Without `text` (the file is gone) there is no executed copy to make and nothing is removed.
WrittenResults writeReceiptFileResults(const ReceiptRunResult &result, const std::string *text,
                                       const ReceiptFileStep &file, const std::string &stamp,
                                       bool numberFile, Clock &clock, const Logger &logger,
                                       WrittenResults done = {});

// The response file's text: each response line followed by CR LF, then the remarks followed by
// CR LF when there are any; empty for no result or no command lines.
std::string extrageContinutPentruBonRaspuns(const ReceiptRunResult *result);

// Copies the working file to "<listedName>_<stamp>.txt" in the executed folder, then deletes
// the working file.
Status moveReceiptToExecutedFolder(const std::string &workingPath, const std::string &executedDir,
                                   const std::string &listedName, const std::string &stamp);
// The same with the bytes already read from the working file, which is not opened again.
Status moveReceiptToExecutedFolder(const std::string &workingPath, std::string_view bytes,
                                   const std::string &executedDir, const std::string &listedName,
                                   const std::string &stamp);

// Writes "<listedName>_<stamp>.<extension>" in the response directory, always whole (a
// temporary that a restart can tell whole from cut short, then a rename), with 0600 for a
// cloud command file, else 0666 less the file-creation mask. Failures are logged ("problema la
// generare fisier raspuns", with the file); true when the file is in place.
bool createResponseFileFromReceipt(const std::string &responseDir, const std::string &listedName,
                                   std::string_view text, std::string_view extension,
                                   const std::string &stamp, const Logger &logger);

// The ".nrb" file: "OK;Z=<Z>|NR=<receipt>|UNIQUE_ID=<listedName>|<stamp of now>".
bool createResponseNrbFile(const std::string &responseDir, const std::string &listedName,
                           const ReceiptNumbers &numbers, const std::string &stamp,
                           const Logger &logger, Clock &clock = RealClock());

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask();

} // namespace morvane::intake
