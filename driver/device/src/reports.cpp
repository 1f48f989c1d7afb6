/*
 * Has the device produce its reports. The X, Z, department, operator and article reports each take
 * one command, described by a ReportCommand constant and sent by runReport. The X and Z reports
 * also save the day's totals from the answer to a file, and the Z report can be mailed. The
 * fiscal-memory report is read in repeated steps instead, until the device signals the end or
 * DeviceLoopBound stops the loop. Failures travel up as errors, so a returned bool is true.
 */
#include "morvane/device/reports.h"

#include <iostream>

#include <fmt/format.h>

#include "answers.h"
#include "morvane/device/daily_totals.h"
#include "morvane/device/reading_bound.h"

namespace morvane::device {

using detail::isDatecs;
using detail::kInternal;
using detail::kNotInternal;
using detail::runCommand;

namespace {

// One single-command report: its command and data on each device, and its two error texts.
struct ReportCommand {
    // The command and data of one device belong together; runReport picks both with the same
    // isDatecs test.
    DeviceCommand datecsCommand;
    DeviceCommand daisyCommand;
    std::string_view datecsData;
    std::string_view daisyData;
    const char* linkFailure;
    // Ends in a colon and a space because the device's error list is appended directly. As a const
    // char* it can be joined to a std::string with +.
    const char* refusal;
};

// The X and Z reports share command 69 on both devices, so the data alone decide which one is
// printed.
constexpr ReportCommand kXReport{69, 69, "X\t", "2", "Probleme la executarea raportului X",
                                 "Raportul X nu a fost executat: "};
constexpr ReportCommand kZReport{69, 69, "Z\t", "1", "Problema la executarea raportului Z",
                                 "Raportul Z nu a fost executat: "};
// The one report here whose command number differs between the devices.
constexpr ReportCommand kDepartmentReport{
    69, 165, "D\t", "0", "probleme la executarea raportului X pe departamente",
    "raportul X pe departamente nu a fost executat: "};
constexpr ReportCommand kOperatorsReport{105, 105, "\t\t\t", "",
                                         "probleme la executarea raportului X pe operatori",
                                         "raportul X pe operatori nu a fost executat: "};
constexpr ReportCommand kPluZReport{111, 111, "2\t\t\t", "Z",
                                    "Problema la executarea raportului Z pe articole",
                                    "Raportul Z pe articole nu a fost executat: "};

constexpr DeviceCommand kFiscalMemoryCommand = 94;
// Compared as text with the status code of a rejected answer; in the fiscal-memory loop it marks
// the normal end and not a failure.
constexpr std::string_view kNoMoreInformation = "-100003";

// Sends the report's command; gives the accepted answer.
Result<Response> runReport(ReadWriteCloserConn& link, const ReportCommand& report) {
    bool datecs = isDatecs(link);
    auto answer = runCommand(link, datecs ? report.datecsCommand : report.daisyCommand,
                             datecs ? report.datecsData : report.daisyData, kNotInternal);
    // Two failures are kept apart: no usable answer from the link, and an answer in which the
    // device rejects the command.
    if (!answer.ok()) return Error::wrap(answer.error(), report.linkFailure);
    if (!answer->IsValidCommand())
        return Error(report.refusal + answer->GetErrorListAsCommaDelimited());
    return answer;
}

// Writes the daily totals file of the device type; gives the totals text.
std::string writeDailyTotals(ReadWriteCloserConn& link, const Response& answer,
                             const DeviceInformation& info, const char* fileName) {
    Clock& clock = *link.environment().clock;
    auto fields = answer.GetContent();
    auto vats = info.VatList();
    return isDatecs(link) ? scrieRaportTotaluriZilniceInFisier(fields, vats, fileName, clock)
                          : scrieRaportTotaluriZilniceDaisyInFisier(fields, vats, fileName, clock);
}

// Mail trouble is only logged. The device has already accepted the Z report by now, and an error
// would make the caller believe that the report itself had failed.
void mailZReport(ReadWriteCloserConn& link, const DeviceInformation& info,
                 const std::string& content, const ReportMailSettings& mail) {
    if (mail.reportEmails.empty()) return;
    EmailReport report{info.SerialNumber, content, mail.reportEmails};
    const Logger& log = link.log();
    log.info().msg("Se incearca trimiterea raportului Z pe email...");
    auto sent = sendZReportByEmail(report, mail.proxy, mail.endpoint);
    if (!sent.ok()) log.error().err(sent.error()).msg("Raportul Z nu s-a putut trimite pe email");
    else log.info().msg("Raportul Z a fost trimis cu succes pe email!");
}

Result<bool> printSimpleReport(ReadWriteCloserConn& link, const ReportCommand& report) {
    // TRY returns early on an error; the accepted answer holds nothing these reports use.
    TRY(runReport(link, report));
    return true;
}

} // namespace

Result<bool> PrintXReport(ReadWriteCloserConn& link, const DeviceInformation& info) {
    auto answer = TRY(runReport(link, kXReport));
    // The returned text is not needed here, only the file that gets written.
    writeDailyTotals(link, answer, info, kXReportTotalsFile);
    return true;
}

Result<bool> PrintZReport(ReadWriteCloserConn& link, const DeviceInformation& info,
                          const ReportMailSettings& mail) {
    // Comes first, so a rejected Z report leaves the totals file untouched and sends no mail.
    auto answer = TRY(runReport(link, kZReport));
    std::string header = zReportEmailHeader(info);
    std::string totals = writeDailyTotals(link, answer, info, kZReportTotalsFile);
    mailZReport(link, info, header + totals, mail);
    return true;
}

Result<bool> PrintXDepartmentReport(ReadWriteCloserConn& link) {
    return printSimpleReport(link, kDepartmentReport);
}

Result<bool> PrintXOperatorsReport(ReadWriteCloserConn& link) {
    return printSimpleReport(link, kOperatorsReport);
}

Result<bool> PrintPluZReport(ReadWriteCloserConn& link) {
    return printSimpleReport(link, kPluZReport);
}

Result<bool> PrintReportFromMemory(ReadWriteCloserConn& link, std::string_view from,
                                   std::string_view to, std::ostream& out) {
    // The ceiling grows with the date range. When both ends are the same moment, one day is
    // counted: 4 Z reports, plus 1 for head and foot, times 32 lines gives 160 steps.
    DeviceLoopBound bound(Context::Background(), FiscalMemoryReportCeiling(from, to),
                          link.settings().family);
    // The opening command uses up one step as well, so a ceiling of 160 leaves 159 for the loop.
    TRY(bound.next());
    auto first = TRY(runCommand(link, kFiscalMemoryCommand,
                                fmt::format("11\t{}\t{}\t", from, to), kInternal));
    if (!first.IsValidCommand()) return detail::deviceRefusal(first);
    // A Daisy device prints the report on the first command and has no more to give.
    if (bound.endsLoop(first)) return true;
    // The same request is sent on each pass, so the device, not this code, keeps the position in
    // the report.
    const std::string next = fmt::format("3\t{}\t{}\t", from, to);
    for (;;) {
        TRY(bound.next());
        auto answer = runCommand(link, kFiscalMemoryCommand, next, kInternal);
        if (!answer.ok()) return Error::wrap(answer.error(), "problema la executarea comenzii");
        if (answer->IsValidCommand()) {
            // Tested before writing: on a Daisy device an empty or repeated answer means the end
            // and must not be printed. For other families this is false, and the status code below
            // ends the loop.
            if (bound.endsLoop(*answer)) return true;
            out << listText(answer->GetContent()) << "\n";
            continue;
        }
        if (answer->GetStatusCode() == kNoMoreInformation) return true;
        // Lines already written to out stay there when a later step fails.
        return detail::deviceRefusal(*answer);
    }
}

Result<bool> PrintReportFromMemory(ReadWriteCloserConn& link, std::string_view from,
                                   std::string_view to) {
    return PrintReportFromMemory(link, from, to, std::cout);
}

} // namespace morvane::device
