// The checks before a long run: the limit on Z reports not sent to ANAF and the monthly XML
// archive of the previous month.
#include "morvane/cli/long_run_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/anaf_export.h"
#include "morvane/device/device_settings.h"
#include "morvane/device/family.h"
#include "morvane/device/report_email.h"
#include "morvane/util/files.h"
#include "morvane/util/zip.h"

namespace morvane::cli {

namespace {

// Both limits apply only to a device that reports its last Z sent to ANAF. True when the
// driver must stop.
bool unsentZLimits(const LongRunCheckContext &run, LongRunCheckOutcome &outcome) {
    const Config &cfg = run.cfg;
    if (!device::familyOf(cfg).reportsZSentToAnaf())
        return false;
    auto unsent = unsentZReports(*run.info);
    if (!unsent || *unsent <= 0)
        return false;
    const uint64_t count = static_cast<uint64_t>(*unsent);
    const uint64_t stopAt = cfg.General->NrMaximRapoarteZNetrimise;
    if (stopAt != 0 && count >= stopAt) {
        run.logger.fatal().msg("A fost atins numarul maxim de rapoarte Z nesincronizate cu ANAF. "
                               "Va rog contactati administratorul pentru detalii suplimentare.");
        return true;
    }
    const uint64_t noticeAt = cfg.General->NrMaximRapoarteZNetrimiseNotificare;
    const bool longRun = cfg.Rulare->Rezident || cfg.Rulare->Embedded;
    if (noticeAt == 0 || !longRun || count < noticeAt)
        return false;
    run.logger.info().msg("A fost atins numarul maxim de rapoarte Z nesincronizate cu ANAF, "
                          "urmeaza sa se trimita o notificare catre administrator.");
    std::vector<std::string> recipients = cfg.GetReportEmails();
    if (recipients.empty())
        return false;
    device::ReportMailSettings mail = device::ReportMailSettingsFrom(cfg);
    mail.endpoint = run.parts.relay;
    outcome.notice = SafeGo(
        "SendNotificationOnSyncStatus",
        [link = run.link, info = run.info, count = *unsent, recipients = std::move(recipients),
         mail = std::move(mail)] {
            device::SendNotificationOnSyncStatus(*link, *info, count, recipients, mail);
        },
        run.logger);
    return false;
}

std::string dottedDate(const ZonedTime &t) {
    CivilTime c = ToCivil(t);
    return fmt::format("{:02}.{:02}.{:04}", c.day, c.month, c.year);
}

std::string systemTempFolder() {
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

// The archive is built in a folder of its own under the system's temporary folder, mode 0700,
// the archive in it at mode 0600: another user of the computer can neither read the month's
// fiscal files nor put a file of theirs in the archive's place. The folder goes, with
// whatever a failed step left in it, on every way out.
class PrivateArchiveFolder {
public:
    explicit PrivateArchiveFolder(const Logger &logger) : logger_(logger) {}
    ~PrivateArchiveFolder() {
        if (path_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec)
            logger_.error()
                .err(systemError("remove", path_, ec.value()))
                .msg("nu s-a putut sterge fisierul temporar arhiva xml");
    }
    PrivateArchiveFolder(const PrivateArchiveFolder &) = delete;
    PrivateArchiveFolder &operator=(const PrivateArchiveFolder &) = delete;

    // Makes the folder and the empty archive `name` in it; gives the archive's path.
    Result<std::string> create(const std::string &name) {
        std::string pattern = systemTempFolder() + "/morvane-xml-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return systemError("mkdtemp", pattern, errno);
        path_ = pattern;
        std::string archive = path_ + "/" + name;
        int fd =
            ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return systemError("open", archive, errno);
        ::close(fd);
        return archive;
    }

private:
    Logger logger_;
    std::string path_;
};

Status syncFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return systemError("open", path, errno);
    int rc = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (rc != 0)
        return systemError("fsync", path, code);
    return okStatus();
}

// The kept archive's presence means "this month is done", so it appears only whole: the copy
// goes to a hidden name beside it, reaches the disk, and is then renamed into place; a copy
// cut short (a full disk) is removed.
Status keepArchive(const std::string &archive, const MonthlyExportNames &names,
                   const std::string &anafDir) {
    std::string partial = anafDir + "/." + names.archiveName + ".tmp";
    Status done = CopyFile(archive, partial);
    if (done.ok())
        done = syncFile(partial);
    if (done.ok() && ::rename(partial.c_str(), names.keptArchive.c_str()) != 0)
        done = systemError("rename", names.keptArchive, errno);
    if (!done.ok())
        ::unlink(partial.c_str());
    return done;
}

// Steps 9 to 12 of the export: the archive of the exported folder, the e-mail when XML
// recipients are set, then the kept copy in the ANAF folder.
void archiveAndSend(const LongRunCheckContext &run, const MonthlyExportNames &names,
                    const std::string &anafDir) {
    const Logger &log = run.logger;
    PrivateArchiveFolder folder(log);
    auto archive = folder.create(names.archiveName);
    Status zipped = archive.ok() ? ZipFile(names.exportFolder, *archive) : Status(archive.error());
    if (!zipped.ok()) {
        log.error().err(zipped.error()).msg("Problema la crearea arhivei de fisiere XML");
        return;
    }
    std::vector<std::string> recipients = run.cfg.GetXmlFilesEmails();
    if (!recipients.empty()) {
        std::string cif, header;
        if (auto firm = device::RetriveFirmInformation(*run.link); firm.ok() && *firm) {
            cif = (*firm)->Cif;
            header = (*firm)->Headerline1;
        }
        std::optional<std::string> proxy = device::ReportMailSettingsFrom(run.cfg).proxy;
        Status sent =
            util::SendXmlArchiveByEmail(recipients, run.info->SerialNumber, *archive,
                                        names.monthText, cif, header, proxy, run.parts.relay);
        if (!sent.ok()) {
            log.error().err(sent.error()).msg("Problema la trimiterea arhivei pe email");
            return;
        }
    }
    if (Status kept = keepArchive(*archive, names, anafDir); !kept.ok()) {
        log.error().err(kept.error()).msg("Copierea arhivei cu fisierele xml nu s-a putut realiza");
        return;
    }
    if (recipients.empty())
        log.info().msg("Arhiva a fost realizata si salvata in directorul ANAF!");
    else
        log.info().msg("Arhiva a fost realizata si trimisa pe adresa de email: " +
                       joinText(recipients, ",") + "!");
}

} // namespace

std::optional<int64_t> unsentZReports(const device::DeviceInformation &info) {
    if (info.CurrentZNumber <= 0 || !info.SyncStatus || info.SyncStatus->LastConnectionZNum <= 0)
        return std::nullopt;
    return info.CurrentZNumber - info.SyncStatus->LastConnectionZNum;
}

bool monthlyExportDue(int day, int64_t firstDay) {
    return firstDay > 0 && day >= firstDay && day <= firstDay + 2;
}

MonthlyExportNames monthlyExportNames(const ZonedTime &month, const std::string &anafDir) {
    CivilTime c = ToCivil(month);
    auto [first, last] = GetFirstAndLastDayOfTheSpecifiedMonth(month);
    MonthlyExportNames n;
    n.monthText = fmt::format("{:02}-{:02}", c.month, c.year % 100);
    n.exportFolder = anafDir + "/" + n.monthText;
    n.archiveName = n.monthText + ".zip";
    n.keptArchive = anafDir + "/" + n.archiveName;
    n.firstDay = dottedDate(first);
    n.lastDay = dottedDate(last);
    n.cloudMonth = fmt::format("{:04}-{:02}", c.year, c.month);
    return n;
}

void runMonthlyXmlExport(const LongRunCheckContext &run) {
    const Config &cfg = run.cfg;
    Clock &clock = *run.parts.clock;
    int today = ToCivil(ZonedTime{clock.systemNow(), Zone::Local}).day;
    if (!monthlyExportDue(today, cfg.GetXmlFileGenerationDayOfMonth()))
        return;
    const std::string anafDir = cfg.GetAnafXMLDir();
    MonthlyExportNames names = monthlyExportNames(GetPreviousMonthFromCurrentDate(clock), anafDir);
    if (FileOrDirectoryExists(names.keptArchive))
        return;
    if (run.parts.SkipLegacyXmlExport &&
        run.parts.SkipLegacyXmlExport(Context::Background(), *run.info, cfg, names.cloudMonth,
                                      run.logger))
        return;
    const Logger &log = run.logger;
    log.info().msg("S-a pornit in mod automat extragerea fisierelor XML din echipamentul fiscal "
                   "pentru perioada " +
                   names.firstDay + " - " + names.lastDay + ". Va rugam asteptati!");
    if (Status exported = device::GetXMLReportByPreviousMonth(*run.link, *run.info, anafDir);
        !exported.ok()) {
        log.error().err(exported.error()).msg("");
        return;
    }
    archiveAndSend(run, names, anafDir);
}

LongRunCheckOutcome RunChecksBeforeLongRun(const LongRunCheckContext &run) {
    LongRunCheckOutcome outcome;
    if (unsentZLimits(run, outcome)) {
        outcome.stop = true;
        return outcome;
    }
    runMonthlyXmlExport(run);
    return outcome;
}

} // namespace morvane::cli
