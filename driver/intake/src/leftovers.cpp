/*
 * Settles the files that an earlier run left behind when it stopped halfway. While holding the
 * device lock it puts finished response files in place, completes taken receipts that already have
 * a response, deals with FTP downloads and removes cut-short uploads. The passes share no state
 * but the directories themselves, so their order matters: a response published by the first one is
 * what the second looks for. Failures are logged and the file concerned is left where it is.
 */
#include "morvane/intake/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "file_moves.h"
#include "morvane/intake/ftp_intake.h"
#include "morvane/util/dates.h"
#include "morvane/util/lock_file.h"
#include "morvane/util/receipt_checks.h"
#include "receipt_io.h"

namespace morvane::intake {

namespace {

// lstat does not follow links, so a symbolic link under one of the expected names is not taken for
// a regular file and is left alone.
bool lstatRegular(const std::string &path, struct stat &st) {
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A dangling link counts as existing, since its name is occupied; an lstat that fails for whatever
// reason counts as absent.
bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Result files whose temporary was written whole (it has permission bits) are put in place;
// those cut short are removed.
void publishResultTemporaries(const std::string &responseDir, const Logger &logger) {
    auto names = ListNames(responseDir);
    if (!names.ok())
        return;
    for (const auto &name : *names) {
        std::string target = ResultFileOfTemporary(name);
        struct stat st {};
        std::string path = JoinPath(responseDir, name);
        // An empty target means that the name is not a result temporary.
        if (target.empty() || !lstatRegular(path, st))
            continue;
        std::string targetPath = JoinPath(responseDir, target);
        // writeResultFile creates the temporary with mode 0 and sets the real mode only after the
        // fsync. Mode 0 therefore means that the content may be cut short, while 0644, for
        // example, means that all of it reached the disk.
        if ((st.st_mode & 07777) == 0) {
            ::unlink(path.c_str());
            logger.warn().msg(fmt::format("Fisierul de raspuns {} nu apucase sa fie scris intreg "
                                          "cand driverul s-a oprit si a fost sters",
                                          target));
            continue;
        }
        // The rename must not replace: a response already under the final name wins, and the
        // temporary is then only a duplicate to remove.
        int rc = RenameNoReplace(path, targetPath);
        if (rc == 1) {
            ::unlink(path.c_str()); // the file is in place already
        } else if (rc < 0) {
            logger.error()
                .err(systemError("rename", path + " " + targetPath, errno))
                .msg(fmt::format("Fisierul de raspuns {} scris inainte de oprirea driverului nu a "
                                 "putut fi pus la locul lui",
                                 target));
        } else {
            logger.info().msg(fmt::format("Fisierul de raspuns {}, scris intreg inainte de "
                                          "oprirea driverului, a fost pus la locul lui",
                                          target));
        }
    }
}

// A taken file whose response file is in place ran to its end: what is left is the executed
// copy (when it is missing) and the removal of the taken file.
void finishTakenReceipts(const ScanSettings &settings, const std::string &scanDir,
                         const Logger &logger) {
    auto names = ListNames(scanDir, [](std::string_view name) {
        auto taken = ParseTakenName(name);
        // A name without a stamp is passed over, because the response file it belongs to could not
        // be worked out.
        return taken && !taken->stamp.empty();
    });
    if (!names.ok())
        return;
    for (const auto &name : *names) {
        auto taken = ParseTakenName(name);
        struct stat st {};
        std::string path = JoinPath(scanDir, name);
        if (!taken || taken->stamp.empty() || !lstatRegular(path, st))
            continue;
        // The response and the executed copy share one name: receipt "a.inp" with stamp "S" gives
        // "a.inp_S.txt" in both directories. It has to match the name that WriteExecutedCopy
        // builds.
        std::string result = taken->receipt + "_" + taken->stamp + ".txt";
        // Without a response nothing shows that the receipt ran to its end, so the taken file is
        // not touched here.
        if (!exists(JoinPath(settings.responseDir, result)))
            continue;
        Status copied = okStatus();
        // A copy that is already there means the earlier run stopped between copying and removing,
        // and only the removal is left to do.
        if (!exists(JoinPath(settings.executedDir, result))) {
            auto read = ReadReceiptFile(path, kMaxReceiptFileBytes);
            if (!read.ok())
                copied = read.error();
            else
                copied = WriteExecutedCopy(read->bytes, settings.executedDir, taken->receipt,
                                           taken->stamp);
        }
        // Removal comes last and only after a good copy. If either step fails, the taken file
        // stays and the next recovery tries it again.
        if (copied.ok() && ::unlink(path.c_str()) != 0)
            copied = systemError("remove", path, errno);
        if (!copied.ok()) {
            logger.error()
                .err(copied.error())
                .msg(fmt::format(
                    "Bonul {} preluat de o rulare anterioara are fisierul de raspuns {}, dar nu a "
                    "putut fi mutat in executate",
                    name, result));
            continue;
        }
        logger.info().msg(fmt::format("Bonul {} preluat de o rulare anterioara are fisierul de "
                                      "raspuns {}; a fost mutat in executate",
                                      name, result));
    }
}

// Downloads cut short are removed (the server still has the file); whole ones wait for the
// FTP intake's next pass, or for the user when the intake is off.
void settleFtpDownloads(const ScanSettings &settings, const std::string &scanDir, bool ftpActive,
                        const Logger &logger, Clock &clock) {
    // Only an FTP download's entry is examined.
    auto names = ListNames(scanDir, [](std::string_view name) {
        return IsFtpPartialDownload(name) || FtpDownloadedRemoteName(name).has_value();
    });
    if (!names.ok())
        return;
    // Used only for the name suggested to the user in the last message below.
    std::string extension = settings.extensions.empty() ? ".inp" : settings.extensions.front();
    for (const auto &name : *names) {
        struct stat st {};
        std::string path = JoinPath(scanDir, name);
        if (!lstatRegular(path, st))
            continue;
        // Partial downloads are dealt with first, as they are the only ones deleted here; a whole
        // download may be the last copy of the receipt.
        if (IsFtpPartialDownload(name)) {
            ::unlink(path.c_str());
            logger.warn().msg(fmt::format("Descarcarea unui bon de pe FTP a fost intrerupta de "
                                          "oprirea driverului; fisierul partial {} a fost sters, "
                                          "bonul ramas pe server se preia la verificarea urmatoare",
                                          name));
            continue;
        }
        auto remote = FtpDownloadedRemoteName(name);
        if (!remote)
            continue;
        // The file is deliberately left in place: the next FTP pass must first find out whether
        // the server still has the receipt, otherwise it could be printed twice.
        if (ftpActive) {
            logger.info().msg(fmt::format(
                "Bonul {} descarcat de pe FTP inainte de oprirea driverului se pune in directorul "
                "de bonuri la verificarea FTP urmatoare, dupa ce se vede daca a fost sters de pe "
                "server",
                *remote));
            continue;
        }
        // With the intake off, no later pass will pick this file up, so it is logged as an error
        // with the name to give it. The user has to check the server first for the same reason.
        logger.error().msg(fmt::format(
            "Bonul {} a fost descarcat de pe FTP de o rulare anterioara in {}, dar nu a fost pus "
            "in directorul de bonuri, iar preluarea FTP nu mai este pornita. Verificati pe "
            "serverul FTP: daca bonul nu mai este acolo, redenumiti fisierul in {} ca sa fie "
            "tiparit.",
            *remote, name, FtpPublishedName(*remote, extension, DateTimeNowInFileFormat(clock))));
    }
}

// The temporaries of POST /bonuri uploads a kill cut short: the client got no answer and sends
// the file again.
void removeUploadTemporaries(const std::string &scanDir, const Logger &logger) {
    auto names = ListNames(
        scanDir, [](std::string_view name) { return name.starts_with(kUploadTemporaryPrefix); });
    if (!names.ok())
        return;
    for (const auto &name : *names) {
        struct stat st {};
        std::string path = JoinPath(scanDir, name);
        if (!lstatRegular(path, st))
            continue;
        // ENOENT means that the file has gone in the meantime, which is the result wanted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            logger.error()
                .err(systemError("remove", path, errno))
                .msg("Fisierul temporar al unui bon incarcat nu a putut fi sters");
            continue;
        }
        logger.warn().msg(fmt::format("Incarcarea unui bon prin HTTP a fost intrerupta de oprirea "
                                      "driverului; fisierul temporar {} a fost sters",
                                      name));
    }
}

} // namespace

// Does nothing when the scan directory is empty after cleaning or when the device lock cannot be
// had. The caller gets no result; the outcome is only in the log.
void recoverInterruptedReceipts(const ScanSettings &settings, bool ftpActive,
                                const Logger &logger) {
    std::string scanDir = AbsoluteCleanDir(settings.scanDir);
    if (scanDir.empty())
        return;
    LockFile lock(settings.lockPath);
    auto taken = lock.tryLock();
    // Without the lock, the leftovers could be files that another driver is still writing. A
    // response temporary in progress has mode 0 and would be deleted as cut short.
    if (!taken.ok() || !*taken) {
        logger.debug().msg("Casa este folosita de alt driver; fisierele ramase de la o rulare "
                           "anterioara nu se verifica acum");
        return;
    }
    // Has to run before finishTakenReceipts: a response still under its temporary name would make
    // its taken receipt look unfinished.
    publishResultTemporaries(settings.responseDir, logger);
    finishTakenReceipts(settings, scanDir, logger);
    settleFtpDownloads(settings, scanDir, ftpActive, logger, RealClock());
    removeUploadTemporaries(scanDir, logger);
    if (Status unlocked = lock.unlock(); !unlocked.ok())
        logger.error().err(unlocked.error()).msg("Eroare unlock fisier lock");
}

} // namespace morvane::intake
