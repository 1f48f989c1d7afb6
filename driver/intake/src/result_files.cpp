/*
 * Carries one receipt file from its text to its answer: it runs the receipt, then leaves a copy in
 * the executed folder, an optional number file and a response file. One stamp, chosen before the
 * run, goes into the unfinished record and the names of the result files, which ties them to the
 * same receipt. Where a records folder is set, the record must be taken before the run may start,
 * and it holds what is still owed when the outcome is unknown or a file cannot be written. The set
 * of files already done passes in and out of the writing step, so a repeat makes just the missing
 * ones.
 */
#include "morvane/intake/result_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "receipt_io.h"

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/device/cloud_files.h"
#include "morvane/intake/receipt_events.h"
#include "morvane/intake/unfinished_receipts.h"
#include "morvane/intake/waiting_receipts.h"
#include "morvane/util/dates.h"
#include "morvane/util/files.h"
#include "morvane/util/posix.h"

namespace morvane::intake {

namespace {

// Used when the status file has no readable mask; a 0666 request then becomes 0644.
constexpr mode_t kFallbackUmask = 022;

// Step 3 of the move: every byte of `in` into `out`; the first failure's errno, or 0.
int copyBytes(int in, int out) {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        // The signal came before a byte was transferred, so reading again neither loses nor
        // repeats data.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        // Only the n bytes just read are passed on: the last block is usually shorter than the
        // buffer, and the rest of it holds old data.
        if (int code = util::WriteEvery(out, std::string_view(buffer, static_cast<size_t>(n))))
            return code;
    }
}

// The record of a receipt file, for a settling when its outcome is left unknown.
UnfinishedReceipt unfinishedReceiptFile(const ReceiptFileStep &file, const std::string &stamp,
                                        const ReceiptProcessing &run) {
    // The record carries the paths, the stamp and the number-file choice as they were at the
    // start, so settling does not depend on the settings or the clock of a later run.
    UnfinishedReceipt r;
    r.road = std::string(kRoadReceiptFile);
    r.source = std::string(startsWith(file.listedName, "cloud_") ? kReceiptSourceCloud
                                                                 : kReceiptSourceFile);
    r.receipt = file.listedName;
    r.receiptId = file.receiptId;
    // Must match the name createResponseFileFromReceipt builds for "txt": "bon.inp" with stamp S
    // gives "bon.inp_S.txt" in both places. If one changes alone, the record points at a file that
    // is not written.
    r.responseFile = JoinPath(file.responseDir, file.listedName + "_" + stamp + ".txt");
    r.workingPath = file.workingPath;
    r.listedName = file.listedName;
    r.stamp = stamp;
    r.executedDir = file.executedDir;
    r.responseDir = file.responseDir;
    r.numberFile = run.generareFisierCuNrBonFiscal;
    return r;
}

} // namespace

// Read from /proc because umask() can tell the mask only by setting another one, which would for a
// moment change the mode of files other threads create.
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0)
            continue;
        // "Umask:\t0022" leaves "\t0022" after the six-character label, is trimmed to "0022" and
        // read in octal as 022. std::stoul throws when there are no digits or the number is too
        // large, and the fallback is then returned.
        try {
            return static_cast<mode_t>(std::stoul(trimSpaceCopy(line.substr(6)), nullptr, 8)) &
                   0777;
        } catch (...) {
            break;
        }
    }
    return kFallbackUmask;
}

// A null result or an empty command list gives an empty text, and Observatii is then left out too.
// Otherwise each line ends in CRLF with Observatii last: commands "A" and "B" with the remark "C"
// give "A\r\nB\r\nC\r\n".
std::string extrageContinutPentruBonRaspuns(const ReceiptRunResult *result) {
    if (!result || result->ListaComenzi.empty())
        return {};
    std::string text;
    for (const auto &line : result->ListaComenzi)
        text += line + "\r\n";
    if (!result->Observatii.empty())
        text += result->Observatii + "\r\n";
    return text;
}

// Copies and then removes instead of renaming, so the executed folder may be on another file
// system. The source goes only after both descriptors closed without a reported failure; until
// then an error leaves it at workingPath.
Status moveReceiptToExecutedFolder(const std::string &workingPath, const std::string &executedDir,
                                   const std::string &listedName, const std::string &stamp) {
    std::string copyPath = JoinPath(executedDir, listedName + "_" + stamp + ".txt");
    int in = ::open(workingPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Error::wrap(systemError("open", workingPath, errno), "deschidere bon");
    // O_NOFOLLOW refuses a symbolic link standing at the copy's name, so the bytes cannot land in
    // the file it points at. O_TRUNC empties an existing regular file of that name.
    int out = ::open(copyPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        Error err = systemError("open", copyPath, errno);
        ::close(in);
        return Error::wrap(err, "creare copie in executate");
    }
    std::optional<Error> failed;
    if (int code = copyBytes(in, out); code != 0)
        failed = systemError("write", copyPath, code);
    // Closing can report a write error that was delayed until now, so it counts as a failed copy.
    // An interrupted close is not one: on Linux the descriptor is released already. An earlier
    // error is kept, being nearer the cause.
    if (::close(out) != 0 && errno != EINTR && !failed)
        failed = systemError("close", copyPath, errno);
    if (::close(in) != 0 && errno != EINTR && !failed)
        failed = systemError("close", workingPath, errno);
    // A cut copy must not pass for an executed receipt; the source is still in place for another
    // try.
    if (failed) {
        ::unlink(copyPath.c_str());
        return Error::wrap(*failed, "copiere in executate");
    }
    // On failure here the complete copy stays, so the receipt exists in both folders and the error
    // names the one that could not be removed.
    if (::unlink(workingPath.c_str()) != 0)
        return Error::wrap(systemError("remove", workingPath, errno), "stergere bon dupa copiere");
    return okStatus();
}

// For a caller that has already read the file: the copy holds exactly the bytes it was given, even
// if the file on disk changed since.
Status moveReceiptToExecutedFolder(const std::string &workingPath, std::string_view bytes,
                                   const std::string &executedDir, const std::string &listedName,
                                   const std::string &stamp) {
    // Returns at once on failure, before the unlink, so the receipt is not lost with its copy.
    TRY(WriteExecutedCopy(bytes, executedDir, listedName, stamp));
    if (::unlink(workingPath.c_str()) != 0)
        return Error::wrap(systemError("remove", workingPath, errno), "stergere bon dupa copiere");
    return okStatus();
}

// The failure is logged here and the caller learns only true or false. A command file's response
// is readable by its owner alone (0600); others get 0666 less the mask, for example 0644 under
// 022. The mask is applied by hand because WriteResultFile sets the given mode itself.
bool createResponseFileFromReceipt(const std::string &responseDir, const std::string &listedName,
                                   std::string_view text, std::string_view extension,
                                   const std::string &stamp, const Logger &logger) {
    std::string path = JoinPath(responseDir, fmt::format("{}_{}.{}", listedName, stamp, extension));
    // The shop software polls for this file: it must never see it empty or half written.
    mode_t mode = device::IsCommandFile(listedName) ? 0600 : (0666 & ~CurrentUmask());
    Status written = WriteResultFile(path, text, mode);
    if (!written.ok())
        logger.error()
            .err(written.error())
            .str("file", path)
            .msg("problema la generare fisier raspuns");
    return written.ok();
}

// With Z 12 and receipt 34 the text is "OK;Z=12|NR=34|UNIQUE_ID=bon.inp|" and the time of writing.
// That time is read from the clock now, so it can differ from the stamp in the file name.
bool createResponseNrbFile(const std::string &responseDir, const std::string &listedName,
                           const ReceiptNumbers &numbers, const std::string &stamp,
                           const Logger &logger, Clock &clock) {
    std::string text =
        fmt::format("OK;Z={}|NR={}|UNIQUE_ID={}|{}", numbers.NumarRaportZ, numbers.NumarBonCurent,
                    listedName, DateTimeNowInFileFormat(clock));
    return createResponseFileFromReceipt(responseDir, listedName, text, "nrb", stamp, logger);
}

std::string ReceiptNotStartedText(const std::string &listedName) {
    return fmt::format("Bonul {} nu a fost trimis la casa: inregistrarea bonului in curs nu a "
                       "putut fi scrisa (disc plin?); bonul ramane neatins si se reincearca",
                       listedName);
}

// A null `text` means the receipt file is gone, so there is nothing to copy or remove. A step
// already true in `done` is skipped, and a failed step does not stop the ones after it: the client
// can get its answer although the executed copy failed.
WrittenResults writeReceiptFileResults(const ReceiptRunResult &result, const std::string *text,
                                       const ReceiptFileStep &file, const std::string &stamp,
                                       bool numberFile, Clock &clock, const Logger &logger,
                                       WrittenResults done) {
    // The receipt file leaves its place only once every result file is in place, so that a
    // driver killed at any moment leaves the file for the next start to finish or report.
    auto keptAt = [&](const Error &err) {
        logger.error().err(err).msg(
            fmt::format("Receipt [{}] - Bonul {} nu a putut fi mutat in executate si a ramas la {}",
                        file.receiptId, file.listedName, file.workingPath));
    };
    if (!done.executedCopy) {
        // A file that is gone has no copy to make.
        Status copied =
            text ? WriteExecutedCopy(*text, file.executedDir, file.listedName, stamp) : okStatus();
        if (!copied.ok())
            keptAt(copied.error());
        done.executedCopy = copied.ok();
    }
    // The response file comes last: a client that sees it finds the other files there too.
    if (!done.numberFile)
        done.numberFile =
            !(result.BonExecutatCuSucces && result.BonVanzare && numberFile) ||
            createResponseNrbFile(file.responseDir, file.listedName,
                                  result.InformatiiNumarBon.value_or(ReceiptNumbers{}), stamp,
                                  logger, clock);
    if (!done.response)
        done.response = createResponseFileFromReceipt(file.responseDir, file.listedName,
                                                      extrageContinutPentruBonRaspuns(&result),
                                                      "txt", stamp, logger);
    // The taken file is removed only when nothing is owed, since it is the source for a later
    // copy. A file already missing is the wanted end state. Another failure is logged but leaves
    // `done` complete, because the results themselves are in place.
    if (text && done.all() && ::unlink(file.workingPath.c_str()) != 0 && errno != ENOENT)
        keptAt(Error::wrap(systemError("remove", file.workingPath, errno),
                           "stergere bon dupa copiere"));
    return done;
}

// True means only that the receipt was executed with success, even if a result file is still owed.
// False covers a failure, an unknown outcome, a stop and a receipt not started; `notStarted` sets
// the last apart, so that the caller can put the file back.
bool procesareFisierBon(const ReceiptProcessing &run, const std::string &text,
                        const ReceiptFileStep &file, const Logger &logger,
                        std::optional<Error> *notStarted) {
    const std::string &listedName = file.listedName;
    const std::string &receiptId = file.receiptId;
    Clock &clock = run.clock ? *run.clock : RealClock();
    // The scan loop passes the stamp of the taken file's name, which must be kept; a new one is
    // made only when there is none, as for a cloud command file.
    std::string stamp =
        file.resultStamp.empty() ? DateTimeNowInFileFormat(clock) : file.resultStamp;
    ReceiptRunResult result;
    // Declared outside the block so that it outlives the record, which is given a plain pointer to
    // it. It stays null for ordinary receipts.
    std::unique_ptr<device::DeviceWork> work;
    if (run.cloudCommandWork && device::IsCommandFile(listedName))
        work = run.cloudCommandWork(listedName);
    {
        // The receipt keeps its record until its results are written.
        UnfinishedReceiptRecord record(unfinishedReceiptFile(file, stamp, run), logger, clock,
                                       run.unfinishedReceiptsDir);
        record.followWork(work.get());
        // The run gets the record when there is a folder to keep it in or device work that follows
        // it; with neither, execute is given null.
        bool recorded = !run.unfinishedReceiptsDir.empty() || work;
        if (!run.unfinishedReceiptsDir.empty()) {
            // A receipt whose outcome could not be kept past a stop or a full disk is not
            // started: nothing reached the device.
            if (Status taken = record.taken(); !taken.ok()) {
                // A caller that asked for the error does its own logging, as the scan loop does to
                // limit repeats.
                if (notStarted) {
                    *notStarted = taken.error();
                } else {
                    logger.error()
                        .err(taken.error())
                        .msg(fmt::format("Receipt [{}] - {}", receiptId,
                                         ReceiptNotStartedText(listedName)));
                }
                return false;
            }
        }
        result = run.execute(text, logger, recorded ? &record : nullptr);
        // Tested before results are written: returning here leaves no response file and sends no
        // failure event for a receipt that may have been printed.
        if (result.interruptedByStop) {
            // As after a kill: the taken file and the record stay, the next start answers.
            record.leaveForNextStart();
            logger.warn().msg(fmt::format(
                "Receipt [{}] - Driverul s-a oprit in timpul bonului {}: nu se stie inca daca a "
                "fost tiparit; raspunsul lui se scrie la pornirea urmatoare a driverului.",
                receiptId, listedName));
            return false;
        }
        // Without a records folder nothing could hold the open question, so an unknown outcome
        // goes on and is answered with what the result contains.
        if (result.RezultatNecunoscut && !run.unfinishedReceiptsDir.empty()) {
            // The results wait for the device to tell the outcome; so does the command's work.
            record.keep();
            logger.error().msg(fmt::format(
                "Receipt [{}] - Casa nu a raspuns la o comanda a bonului {} ({}); rezultatul "
                "bonului se stabileste de pe casa cand aceasta raspunde din nou, inainte de "
                "urmatorul bon",
                receiptId, listedName, result.Observatii));
            return false;
        }
        // Named by the notice of a full disk while its result files cannot be written.
        if (result.BonExecutatCuSucces)
            NoteWaitingForSpace(listedName, WaitingFor::Writing);
        WrittenResults written = writeReceiptFileResults(
            result, &text, file, stamp, run.generareFisierCuNrBonFiscal, clock, logger);
        // With no records folder there is no record to keep missing files in, so the name is
        // forgotten even if a write failed.
        if (written.all() || run.unfinishedReceiptsDir.empty()) {
            ForgetWaitingForSpace(listedName);
        } else {
            // The outcome stays in the record until a settling writes the result files that
            // are missing; while the answer is missing no other receipt is taken.
            if (result.BonExecutatCuSucces)
                NoteWaitingForSpace(listedName, written.waitingFor());
            // Stores the result with the flags of what was written, so settling need not repeat
            // the finished files. Its own failure changes only the message below.
            Status kept = record.answerWaits(result, written);
            if (written.answered())
                logger.error().msg(fmt::format(
                    "Receipt [{}] - Bonul {} are raspunsul scris, dar nu a putut fi mutat in "
                    "executate; {}",
                    receiptId, listedName,
                    kept.ok() ? "ramane preluat, cu inregistrarea lui, si se muta cand se poate "
                                "(se reincearca la cateva secunde)"
                              : "nici inregistrarea lui nu a putut fi scrisa, asa ca ramane "
                                "preluat si se raporteaza la pornirea urmatoare"));
            else
                logger.error().msg(fmt::format(
                    "Receipt [{}] - Rezultatul bonului {} nu a putut fi scris{}; se reincearca la "
                    "cateva secunde, iar pana atunci nu se preiau alte bonuri",
                    receiptId, listedName,
                    kept.ok() ? "; ramane in inregistrarea bonului"
                              : " si nici pastrat in inregistrarea bonului: se stabileste de pe "
                                "casa"));
        }
        // With its response file in place (or not to be had), the command's device work is
        // over; the lock is released after this.
        if (work)
            work->endedWith(extrageContinutPentruBonRaspuns(&result));
    }

    // Reached after the block has ended, so the record's destructor has run before the outcome is
    // announced.
    if (result.BonExecutatCuSucces) {
        logger.info().msg(fmt::format("Receipt [{}] - Bon tiparit cu succes!", receiptId));
        return true;
    }
    logger.error().msg(fmt::format("Receipt [{}] - Bonul nu a fost tiparit!", receiptId));
    std::string_view source =
        startsWith(listedName, "cloud_") ? kReceiptSourceCloud : kReceiptSourceFile;
    events::EventLines &lines = run.events ? *run.events : events::ProcessEventLines();
    EmitReceiptFailed(lines, source, listedName, FirstReceiptError(&result));
    if (!result.Observatii.empty())
        logger.error().msg(result.Observatii);
    return false;
}

} // namespace morvane::intake
