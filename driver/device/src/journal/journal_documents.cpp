// The listing and printing of the journal documents of a time range.
#include <iostream>

#include <fmt/format.h>

#include "morvane/device/answers.h"
#include "morvane/device/clock_cash.h"
#include "morvane/device/decimal_results.h"
#include "morvane/device/memory_document.h"
#include "morvane/device/reading_bound.h"
#include "morvane/device/reports.h"

namespace morvane::device {

using detail::runCommand;

namespace {

constexpr std::string_view kJournalHasNoRecords = "-105000";

// The documents the search found: from the first document of the first Z report to the last
// document of the last one.
struct DocumentRange {
    int64_t firstZ = 0, firstDocument = 0, lastZ = 0, lastDocument = 0;
};

Result<int64_t> rangeField(const std::vector<std::string> &fields, size_t i, const char *text) {
    auto v = detail::parseIntegerField(fields[i]);
    if (!v.ok())
        return Error(fmt::format("{}: {}\n", text, v.error().text()), v.error());
    return *v;
}

Result<DocumentRange> searchDocuments(ReadWriteCloserConn &link,
                                      const JournalDocumentsRequest &request,
                                      std::string_view selection, std::ostream &out) {
    // The journal is the Datecs one: its clock text is "DD-MM-YY hh:mm:ss" (" DST" in summer
    // time) ended by a TAB.
    const Family &datecs = DatecsFamily();
    std::string data = datecs.clockText(request.from) + datecs.clockText(request.to) +
                       std::string(selection) + "\t";
    auto answer = TRY(runCommand(link, {CommandId::DatecsJournalSearch, data}));
    if (!answer.IsValidCommand())
        return detail::deviceRefusal(answer);
    auto fields = answer.GetContent();
    out << "Raspuns cautare documente: " << listText(fields) << "\n";
    if (fields.size() < 6)
        return Error("raspuns incomplet la cautarea documentelor in JE");
    DocumentRange r;
    r.firstDocument = TRY(rangeField(fields, 3, "nu se poate converti documentul de pornire"));
    r.lastDocument = TRY(rangeField(fields, 5, "nu se poate converti documentul de oprire"));
    r.firstZ = TRY(rangeField(fields, 2, "nu se poate converti numarul Z de pornire"));
    r.lastZ = TRY(rangeField(fields, 4, "nu se poate converti numarul Z de oprire"));
    return r;
}

// What became of one document: the next one follows, its Z report is done, or the device has
// no more to give.
enum class Next { Document, ZReport, End };

Result<Next> listDocument(ReadWriteCloserConn &link, const std::string &number,
                          std::string_view selection, int count, std::ostream &out) {
    auto doc = ReadMemoryDocument(Context::Background(), link, number, selection);
    if (!doc.ok()) {
        if (!doc.error().is(ErrMemoryDocumentMissing))
            return doc.error();
        if (selection != "0")
            return Next::ZReport;
        return Error(
            fmt::format("documentul TD {} nu este disponibil: {}", number, doc.error().text()),
            doc.error());
    }
    out << fmt::format("[{}] Procesare documentul cu numarul {} din data de {} [tip protocol: "
                       "{}, categorie Cloud: {}]\n",
                       count, doc->DocumentNumber, doc->DocumentTimestampRaw,
                       quote(doc->ProtocolTypeRaw), static_cast<int>(doc->DocumentKind));
    for (const auto &line : doc->Lines)
        out << line << "\n";
    return Next::Document;
}

Result<Next> printDocument(ReadWriteCloserConn &link, const std::string &number,
                           std::string_view selection, DeviceLoopBound &bound) {
    auto answer = TRY(runCommand(
        link, {CommandId::DatecsJournal, fmt::format("3\t{}\t{}\t", number, selection)}));
    if (answer.IsValidCommand())
        return bound.endsLoop(answer) ? Next::End : Next::Document;
    if (answer.GetStatusCode() == kJournalHasNoRecords)
        return Next::ZReport;
    return detail::deviceRefusal(answer);
}

} // namespace

Status PrintReportDocumentsFromMemory(ReadWriteCloserConn &link,
                                      const JournalDocumentsRequest &request, std::ostream &out) {
    std::string_view selection = request.fiscalReceipts ? "1" : request.zReports ? "2" : "0";
    bool byZ = selection == "1";
    out << "Listare/Tiparire documente din memoria fiscala din intervalul "
        << rfc3339Local(request.from) << " - " << rfc3339Local(request.to) << "\n";
    auto range = TRY(searchDocuments(link, request, selection, out));
    // The range the device gives bounds the loop only as far as the device can be trusted.
    DeviceLoopBound bound(Context::Background(), JournalDocumentsCeiling(request.from, request.to),
                          link.family().id());
    int count = 0;
    for (int64_t z = range.firstZ; z <= range.lastZ; ++z) {
        TRY(bound.next());
        int64_t k = z == range.firstZ ? range.firstDocument : 1;
        while ((byZ && z != range.lastZ) || k <= range.lastDocument) {
            TRY(bound.next());
            // Fiscal receipts are numbered within their Z report: Z, then four digits.
            std::string number = byZ ? fmt::format("{}{:04}", z, k) : std::to_string(k);
            ++count;
            auto next = request.print ? printDocument(link, number, selection, bound)
                                      : listDocument(link, number, selection, count, out);
            if (!next.ok())
                return next.error();
            if (*next == Next::End)
                return okStatus();
            if (*next == Next::ZReport)
                break;
            ++k;
        }
    }
    return okStatus();
}

Status PrintReportDocumentsFromMemory(ReadWriteCloserConn &link,
                                      const JournalDocumentsRequest &request) {
    return PrintReportDocumentsFromMemory(link, request, std::cout);
}

namespace {

// Documents of one day's journal: four-digit receipt numbers within a Z report.
constexpr uint64_t kJournalDocumentsPerDay = 10000;

} // namespace

uint64_t JournalDocumentsCeiling(Clock::SysTime from, Clock::SysTime to) {
    return CalendarDays(from, to).value_or(1) * kJournalDocumentsPerDay + kJournalDocumentsPerDay;
}

uint64_t JournalDocumentLinesCeiling() { return kMemoryDocumentMaxLines + 1; }

} // namespace morvane::device
