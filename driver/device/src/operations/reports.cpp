/*
 * Has the device print its reports and handles what comes back. The single-command reports share
 * runReport, which sends the family's command and turns a failed exchange or a refusal into the
 * error text of that report. The X and Z reports then write their totals file, and the Z report
 * may also be mailed; neither step can undo a report already printed. The fiscal-memory report is
 * instead read answer by answer in a loop with an upper bound on its steps.
 */
#include "morvane/device/reports.h"

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "family_sequences.h"
#include "morvane/device/answers.h"
#include "morvane/device/daily_totals.h"
#include "morvane/device/reading_bound.h"

namespace morvane::device {

using detail::runCommand;

namespace {

using enum CommandId;

// One single-command report: which report, and its two error texts.
struct ReportCommand {
    // `linkFailure` wraps the error of an exchange that failed. `refusal` ends in a colon and a
    // space because the device's list of errors is appended to it.
    Report report;
    const char *linkFailure;
    const char *refusal;
};

constexpr ReportCommand kXReport{Report::X, "Probleme la executarea raportului X",
                                 "Raportul X nu a fost executat: "};
constexpr ReportCommand kZReport{Report::Z, "Problema la executarea raportului Z",
                                 "Raportul Z nu a fost executat: "};
constexpr ReportCommand kDepartmentReport{Report::Department,
                                          "probleme la executarea raportului X pe departamente",
                                          "raportul X pe departamente nu a fost executat: "};
constexpr ReportCommand kOperatorsReport{Report::Operators,
                                         "probleme la executarea raportului X pe operatori",
                                         "raportul X pe operatori nu a fost executat: "};
constexpr ReportCommand kPluZReport{Report::PluZ, "Problema la executarea raportului Z pe articole",
                                    "Raportul Z pe articole nu a fost executat: "};

// The status code with which the device says the report has no more lines; the reading loop takes
// it as a normal end.
constexpr std::string_view kReportNoMoreInformation = "-100003";

// Sends the report's command; gives the accepted answer.
Result<Response> runReport(ReadWriteCloserConn &link, const ReportCommand &report) {
    // Every family has the reports of this file.
    auto answer = runCommand(link, link.family().report(report.report).value());
    if (!answer.ok())
        return Error::wrap(answer.error(), report.linkFailure);
    if (!answer->IsValidCommand())
        return Error(report.refusal + answer->GetErrorListAsCommaDelimited());
    return answer;
}

// Writes the daily totals file of the device type; gives the totals text. A file that cannot
// be written is logged with where it should be: the report printed, so the run still succeeds.
std::string writeDailyTotals(ReadWriteCloserConn &link, const Response &answer,
                             const DeviceInformation &info, const char *report,
                             const char *fileName) {
    Clock &clock = *link.environment().clock;
    auto fields = answer.GetContent();
    auto vats = info.VatList();
    // The writer reports a file failure through this variable and still returns the totals text,
    // which the Z report's mail needs.
    Status written = okStatus();
    std::string text =
        sequencesOf(link.family()).writeDailyTotals(fields, vats, fileName, clock, &written);
    if (!written.ok()) {
        // The overload with an error code does not report a failed lookup by throwing; the log
        // then shows the bare file name.
        std::error_code ec;
        auto path = std::filesystem::absolute(fileName, ec);
        std::string where = ec ? std::string(fileName) : path.string();
        link.log()
            .error()
            .err(written.error())
            .str("file", where)
            .msg(fmt::format("Raportul {} a fost tiparit, dar fisierul cu totalurile zilei {} nu a "
                             "putut fi scris",
                             report, where));
    }
    return text;
}

// Without recipients nothing is sent or logged. A failed sending ends in the log, and since
// nothing is returned it cannot change the report's outcome.
void mailZReport(ReadWriteCloserConn &link, const DeviceInformation &info,
                 const std::string &content, const ReportMailSettings &mail) {
    if (mail.reportEmails.empty())
        return;
    EmailReport report{info.SerialNumber, content, mail.reportEmails};
    const Logger &log = link.log();
    log.info().msg("Se incearca trimiterea raportului Z pe email...");
    auto sent = sendZReportByEmail(report, mail.proxy, mail.endpoint);
    if (!sent.ok())
        log.error().err(sent.error()).msg("Raportul Z nu s-a putut trimite pe email");
    else
        log.info().msg("Raportul Z a fost trimis cu succes pe email!");
}

Status printSimpleReport(ReadWriteCloserConn &link, const ReportCommand &report) {
    // The answer itself is dropped: these reports leave no totals file.
    TRY(runReport(link, report));
    return okStatus();
}

} // namespace

Status PrintXReport(ReadWriteCloserConn &link, const DeviceInformation &info) {
    auto answer = TRY(runReport(link, kXReport));
    writeDailyTotals(link, answer, info, "X", kXReportTotalsFile);
    return okStatus();
}

// The report must be accepted first: on an error TRY returns before a file is written or a mail is
// sent. The firm's header goes into the mail only, not into the file.
Status PrintZReport(ReadWriteCloserConn &link, const DeviceInformation &info,
                    const ReportMailSettings &mail) {
    auto answer = TRY(runReport(link, kZReport));
    std::string header = zReportEmailHeader(info);
    std::string totals = writeDailyTotals(link, answer, info, "Z", kZReportTotalsFile);
    mailZReport(link, info, header + totals, mail);
    return okStatus();
}

Status PrintXDepartmentReport(ReadWriteCloserConn &link) {
    return printSimpleReport(link, kDepartmentReport);
}

Status PrintXOperatorsReport(ReadWriteCloserConn &link) {
    return printSimpleReport(link, kOperatorsReport);
}

Status PrintPluZReport(ReadWriteCloserConn &link) { return printSimpleReport(link, kPluZReport); }

// Starts the report with one command and then asks for further answers until the device has no
// more. The ceiling comes from the dates: a range of two days allows 2 * 4 = 8 Z reports, so (8 +
// 1) * 32 = 288 steps, the first command included. The first answer is not written to `out`.
Status PrintReportFromMemory(ReadWriteCloserConn &link, std::string_view from, std::string_view to,
                             std::ostream &out) {
    DeviceLoopBound bound(Context::Background(), FiscalMemoryReportCeiling(from, to),
                          link.family().id());
    TRY(bound.next());
    auto first =
        TRY(runCommand(link, {FiscalMemoryReading, fmt::format("11\t{}\t{}\t", from, to)}));
    if (!first.IsValidCommand())
        return detail::deviceRefusal(first);
    // A Daisy device prints the report on the first command and has no more to give.
    if (bound.endsLoop(first))
        return okStatus();
    // The same text serves every further command; nothing in it tells the device which line is
    // wanted.
    const std::string next = fmt::format("3\t{}\t{}\t", from, to);
    for (;;) {
        // Counts the step before the command goes out, so a device that never signals the end
        // leads to an error and not to an endless loop.
        TRY(bound.next());
        auto answer = runCommand(link, {FiscalMemoryReading, next});
        if (!answer.ok())
            return Error::wrap(answer.error(), "problema la executarea comenzii");
        if (answer->IsValidCommand()) {
            // Asked before the answer is written, so a family that ends by repeating itself does
            // not get its last line listed twice. Each call also remembers the answer for the next
            // comparison.
            if (bound.endsLoop(*answer))
                return okStatus();
            out << listText(answer->GetContent()) << "\n";
            continue;
        }
        if (answer->GetStatusCode() == kReportNoMoreInformation)
            return okStatus();
        // Lines written before this refusal stay on `out`, so a failed call may leave a partial
        // listing.
        return detail::deviceRefusal(*answer);
    }
}

Status PrintReportFromMemory(ReadWriteCloserConn &link, std::string_view from,
                             std::string_view to) {
    return PrintReportFromMemory(link, from, to, std::cout);
}

} // namespace morvane::device
