// The ANAF export entry points: the checks of the Z and date texts, the device's way (the
// Datecs transfer one file at a time, or the Daisy stream), the saving of the Datecs files and
// the OPIS copy of the period file.
#include "morvane/device/anaf_export.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <optional>

#include "morvane/core/text.h"
#include "morvane/device/answers.h"
#include "morvane/device/daisy_anaf.h"
#include "morvane/device/device_settings.h"
#include "morvane/device/xml_validate.h"
#include "morvane/util/dates.h"
#include "morvane/util/files.h"

namespace morvane::device {

namespace {

// Must stay at least 1: saveListedFile dereferences the error kept by its loop without a test, and
// zero passes would leave none.
constexpr int kSaveAttempts = 3;
constexpr mode_t kSavedFileMode = 0644;

std::string inFolder(const std::string &folder, std::string_view name) {
    return (std::filesystem::path(folder) / name).string();
}

// An empty text is not a number here, so zNumberOf refuses "" and a lone "+" alike.
bool allDigits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A Z number text: decimal digits that fit 64 bits, after at most one leading "+".
std::optional<uint64_t> zNumberOf(std::string_view text) {
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (!allDigits(text))
        return std::nullopt;
    uint64_t v = 0;
    // from_chars reports a value past 64 bits through `ec`, so 18446744073709551615 is accepted
    // and 18446744073709551616 is not.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

// March 2024 gives "03-24". The same form serves as the export label, the month in the OPIS name
// and the fallback of monthFoundInFiles.
std::string monthText(int month, int year) {
    return fmt::format("{:02d}-{:02d}", month, year % 100);
}

// 5 March 2024 gives "050324", the dashless form that withoutDashes makes of "05-03-24", so both
// date exports hand signedExportByDate the same kind of text.
std::string ddmmyyCompact(const ZonedTime &t) {
    CivilTime c = ToCivil(t);
    return fmt::format("{:02d}{:02d}{:02d}", c.day, c.month, c.year % 100);
}

std::string withoutDashes(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '-')
            out.push_back(c);
    return out;
}

// The export the device streams after one report command.
Status streamedExport(ReadWriteCloserConn &conn, const DeviceInformation &info,
                      std::string_view anafRoot, const CommandRequest &report,
                      std::string_view label) {
    return PornesteExtragereFisiereXml(conn, conn.NewCommand(report), info, anafRoot, label);
}

// One listed file read, checked and saved; at most three reads, a file over the limit only one.
Status saveListedFile(ReadWriteCloserConn &conn, const std::string &folder, const XmlFile &file) {
    const Logger &log = conn.log();
    // Holds the error of the latest failed pass; the earlier ones survive only in the log.
    std::optional<Error> last;
    for (int attempt = 1; attempt <= kSaveAttempts; ++attempt) {
        log.info().msg(
            fmt::format("Procesam si pregatim pentru salvare fisierul {} (Incercarea {}/{})",
                        file.SaveAs, attempt, kSaveAttempts));
        // The empty selection sends no period or Z command, so what the caller selected earlier is
        // not replaced. The device is asked for DeviceName, while SaveAs is the name used on disk
        // and in the messages.
        auto bytes = ReadXmlFile(Context::Background(), conn, XmlSelection{}, file.DeviceName,
                                 kXmlExportFileLimit);
        // The content check sits inside the loop, so a file that arrives whole but fails
        // validation is read again, just like one whose transfer broke.
        Status checked = bytes.ok() ? ValidateP7bXml(*bytes) : Status(bytes.error());
        // The result of the write is returned as it is: a disk error ends the work on this file,
        // with no new read from the device.
        if (checked.ok())
            return WriteFileAtomically(inFolder(folder, file.SaveAs), *bytes, kSavedFileMode);
        if (checked.error().is(ErrXmlFileTooLarge))
            return checked.error();
        log.error()
            .err(checked.error())
            .msg(fmt::format("Fisierul {} nu a putut fi citit de pe casa", file.SaveAs));
        last = checked.error();
    }
    return *last;
}

// The OPIS copy of the period file; a failure is only logged. The copy is written whole or not
// at all, like every saved file.
void copyOpisFile(ReadWriteCloserConn &conn, const DeviceInformation &info,
                  const std::string &folder, const std::vector<XmlFile> &files,
                  std::string_view period) {
    // The test looks at the disk and not at the list, so a period file that was listed but could
    // not be saved brings no copy, unless the folder already held one.
    std::string periodPath = inFolder(folder, kPeriodFileName);
    if (!FileOrDirectoryExists(periodPath))
        return;
    // Stays empty when the firm data cannot be read; the copy is still made, with a name built
    // from an empty CIF.
    std::string cif;
    if (auto firm = RetriveFirmInformation(conn); firm.ok() && *firm)
        cif = opisCif((*firm)->Cif);
    // The Z export passes an empty period because a Z range names no month; the date exports pass
    // their folder label.
    std::string month =
        period.empty() ? monthFoundInFiles(files, *conn.environment().clock) : std::string(period);
    std::string target = inFolder(folder, OpisFileName(cif, info.SerialNumber, month));
    auto content = ReadContentFromFile(periodPath);
    Status copied = content.ok() ? WriteFileAtomically(target, *content, kSavedFileMode)
                                 : Status(content.error());
    if (!copied.ok())
        conn.log().error().err(copied.error()).msg("Problema copiere fisier");
}

// The files of the device's current selection into the export folder of `label`.
Status processListOfFilesFromCommand(ReadWriteCloserConn &conn, const DeviceInformation &info,
                                     std::string_view anafRoot, std::string_view label,
                                     std::string_view period) {
    const Logger &log = conn.log();
    // Lists what the device has selected at this moment, so SelectXmlByZ or SelectXmlByDate must
    // have succeeded on this connection first.
    auto files = TRY(ReadXmlFileList(Context::Background(), conn, XmlSelection{}));
    // Tested before the folder is made, so a selection without files leaves no new folder behind.
    if (files.empty())
        return Error("Nu exista fisiere disponibile");
    std::string folder = makeAnafExportFolder(anafRoot, label, log);
    log.info().msg(fmt::format("Exista un total de {} fisiere pentru descarcare!", files.size()));
    std::vector<std::string> skipped;
    for (const auto &file : files) {
        // One bad file does not stop the rest: its name is kept for the final message and the loop
        // goes on.
        if (auto saved = saveListedFile(conn, folder, file); !saved.ok()) {
            log.error()
                .err(saved.error())
                .msg(fmt::format("Fisierul {} a fost sarit", file.SaveAs));
            skipped.push_back(file.SaveAs);
        }
    }
    // Runs before the check for skipped files, so a partial export gets its OPIS copy too.
    copyOpisFile(conn, info, folder, files, period);
    if (skipped.empty())
        return okStatus();
    // A partial export is reported as an error although the saved files stay in the folder. With
    // 10 listed and 2 skipped, the text says 8 of 10 and names the two.
    return Error(
        fmt::format("au fost salvate {} din {} fisiere in {}; nu au putut fi citite de pe casa: {}",
                    files.size() - skipped.size(), files.size(), folder, joinText(skipped, ", ")));
}

} // namespace

Status GetXMLReportByZNumber(ReadWriteCloserConn &conn, const DeviceInformation &info,
                             std::string_view anafRoot, std::string_view from,
                             std::string_view to) {
    auto first = zNumberOf(from);
    auto last = zNumberOf(to);
    if (!first || !last)
        return Error(fmt::format("xml ANAF: interval Z invalid {}-{}", from, to));
    // The label keeps the texts as given, not the parsed numbers: "007" and "9" give "Z007-9".
    std::string label = fmt::format("Z{}-{}", from, to);
    // A family that streams its export supplies a report command here and needs no selection.
    // Without one, the parsed numbers go to the device as a selection and the files are fetched
    // one by one.
    if (auto stream = conn.family().signedExportByZ(from, to))
        return streamedExport(conn, info, anafRoot, *stream, label);
    TRY(SelectXmlByZ(conn, *first, *last));
    return processListOfFilesFromCommand(conn, info, anafRoot, label, "");
}

Status GetXMLReportByDate(ReadWriteCloserConn &conn, const DeviceInformation &info,
                          std::string_view anafRoot, std::string_view from, std::string_view to) {
    if (!DateIsValid(from) || !DateIsValid(to))
        return Error(fmt::format("xml ANAF: interval de date invalid {} - {}", from, to));
    // Built from the start date alone, so a range that runs into another month is still filed, and
    // its OPIS copy named, by where it begins.
    std::string label = DirectoryNamefromDateString(from);
    if (auto stream = conn.family().signedExportByDate(withoutDashes(from), withoutDashes(to)))
        return streamedExport(conn, info, anafRoot, *stream, label);
    // Both dates are dereferenced without a test of their own; this relies on the DateIsValid
    // checks above.
    TRY(SelectXmlByDate(conn, *GetDateFromString(from), *GetDateFromString(to)));
    return processListOfFilesFromCommand(conn, info, anafRoot, label, label);
}

Status GetXMLReportByPreviousMonth(ReadWriteCloserConn &conn, const DeviceInformation &info,
                                   std::string_view anafRoot) {
    auto [first, last] = GetFirstAndLastDayOfTheSpecifiedMonth(
        GetPreviousMonthFromCurrentDate(*conn.environment().clock));
    // Month and year both come from the first day of the reported month, so a run in January 2025
    // is labelled "12-24".
    CivilTime month = ToCivil(first);
    std::string label = monthText(month.month, month.year);
    if (auto stream = conn.family().signedExportByDate(ddmmyyCompact(first), ddmmyyCompact(last)))
        return streamedExport(conn, info, anafRoot, *stream, label);
    TRY(SelectXmlByDate(conn, first, last));
    return processListOfFilesFromCommand(conn, info, anafRoot, label, label);
}

// The Config forms differ from the ones above only in taking the root folder from the settings.
Status GetXMLReportByZNumber(ReadWriteCloserConn &conn, const DeviceInformation &info,
                             const Config &cfg, std::string_view from, std::string_view to) {
    return GetXMLReportByZNumber(conn, info, cfg.GetAnafXMLDir(), from, to);
}

Status GetXMLReportByDate(ReadWriteCloserConn &conn, const DeviceInformation &info,
                          const Config &cfg, std::string_view from, std::string_view to) {
    return GetXMLReportByDate(conn, info, cfg.GetAnafXMLDir(), from, to);
}

Status GetXMLReportByPreviousMonth(ReadWriteCloserConn &conn, const DeviceInformation &info,
                                   const Config &cfg) {
    return GetXMLReportByPreviousMonth(conn, info, cfg.GetAnafXMLDir());
}

// The CIF and the serial are cleaned for use in a file name, but `period` goes in unchanged, so
// the caller must pass text that is fit for one, such as "03-24".
std::string OpisFileName(std::string_view cif, std::string_view serial, std::string_view period) {
    return fmt::format("OPIS_morvane_{}_{}_{}.p7b", safeFileNamePart(cif), safeFileNamePart(serial),
                       period);
}

std::string opisCif(std::string_view deviceCif) {
    std::string cif(deviceCif);
    // Searches from the start after each removal, so repeated marks go, as do those formed by
    // joining what was around a removed one. "CIF: 12345" ends as "12345" after the trim. The
    // match is case-sensitive.
    for (size_t at; (at = cif.find("CIF:")) != std::string::npos;)
        cif.erase(at, 4);
    return trimSpaceCopy(cif);
}

// Tries three sources in turn: the month folder in the device path of the file with the highest Z
// number, that file's closing time, then the current month. Files with Z number 0, such as the
// period file, are passed over.
std::string monthFoundInFiles(const std::vector<XmlFile> &files, Clock &clock) {
    const XmlFile *latest = nullptr;
    for (const auto &f : files)
        if (f.ZNumber != 0 && (!latest || f.ZNumber > latest->ZNumber))
            latest = &f;
    if (latest) {
        auto parts = split(latest->DeviceName, "/");
        // The folder is the part just before the file name, and something must precede it.
        // "anaf/0324/Z5_1.p7b" gives "03-24", while "0324/Z5_1.p7b" has two parts and falls
        // through to the closing time.
        if (parts.size() >= 3) {
            std::string_view folder = parts[parts.size() - 2];
            if (folder.size() == 4 && allDigits(folder)) {
                int month = (folder[0] - '0') * 10 + (folder[1] - '0');
                // Four digits that cannot start with a month, such as "1324", are not taken as a
                // month folder.
                if (month >= 1 && month <= 12)
                    return std::string(folder.substr(0, 2)) + "-" + std::string(folder.substr(2));
            }
        }
        if (latest->ClosedAt != 0) {
            // ClosedAt counts seconds from the epoch and is read as UTC: 1709251200 is midnight on
            // 1 March 2024 and gives "03-24", one second less gives "02-24".
            CivilTime c = ToCivil(
                ZonedTime{Clock::SysTime{} + std::chrono::seconds(latest->ClosedAt), Zone::Utc});
            return monthText(c.month, c.year);
        }
    }
    CivilTime now = ToCivil(ZonedTime{clock.systemNow(), Zone::Local});
    return monthText(now.month, now.year);
}

} // namespace morvane::device
