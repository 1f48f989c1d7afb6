// The driver's log set-up: every record goes as one JSON line to morvane.log and as one
// human-readable console line to standard error. The desktop application reads the console
// lines (it looks for " error=" to explain a stop) and the cloud sends the file's tail, so
// both forms are fixed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "morvane/core/json.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"

namespace morvane {

class Clock;

// The log file in the working directory.
inline constexpr std::string_view kLogFileName = "morvane.log";

// Opens the log file for appending (write-only), creating it with mode 0644 when missing.
Result<int> OpenLogFile(std::string_view path = kLogFileName);

struct LogOutputOptions {
    int consoleFd = STDERR_FILENO;
    // The opened log file, owned (and closed) by the output; -1 when it could not be opened:
    // the file output then writes nowhere.
    int fileFd = -1;
    bool colours = true;
    // The file's folder, named when the file cannot be written.
    std::string fileFolder = ".";
};

// The chained output of a record: the console line first, then the raw JSON line to the
// file. Each output is written on its own with one write call, so a failed or closed console
// never keeps a record from the file, and lines of different tasks never interleave. A record
// reaches the file whole or not at all (a full disk cuts nothing): the first record that does
// not fit is told once on the console ("Nu mai este loc pe disc in folderul ..."), and the
// first that fits again is preceded in the file by that notice and by one that says how many
// records were lost (also told on the console), so every line of the file stays one JSON
// object.
std::shared_ptr<LogSink> NewLogOutput(LogOutputOptions options);

// The console line of a finished record ("lvl", its own fields, "tm", "msg"), with its line
// feed: time, three-letter level, message, then name=value with "error" first and the other
// fields in ascending order of name.
std::string ConsoleLine(LogLevel level, const JsonObject &fields, bool colours);

// The driver's logger: minimum level `minLevel`, console on standard error (colours off
// exactly when event lines are on) and the raw JSON line to `logFileFd` (owned; -1 writes
// nowhere). It does not fail.
Logger InitializeNewLoggerWithConfig(LogLevel minLevel, int logFileFd);
// The same with chosen outputs and clock (tests, benchmarks).
Logger NewLogger(LogLevel minLevel, LogOutputOptions options, Clock *clock = nullptr);

// The printed receipts that wait for space: for their answer, or answered and for their
// executed copy.
struct ReceiptsWaiting {
    std::vector<std::string> answers;
    std::vector<std::string> executedCopies;
};

// Tells on `log` (console and morvane.log, at error level) when a write of the driver's files
// first fails for lack of space in a folder, naming the folder and the receipts that
// `waitingReceipts` gives, and once (warning level) when that folder takes a file again; not
// at every failed write or retry. Until another call replaces it, or `StopTellingFullDisks`.
void TellFullDisks(const Logger &log, std::function<ReceiptsWaiting()> waitingReceipts);
void StopTellingFullDisks();

// The start-up's hook: for a fatal record, gives pending event lines up to 1 s to leave
// before the record ends the process; other levels do nothing.
void flushEventsOnFatal(LogLevel level, std::string_view message);

} // namespace morvane
