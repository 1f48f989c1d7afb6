#include "morvane/device/reading_bound.h"

#include <algorithm>

#include <fmt/format.h>

#include "morvane/device/memory_document.h"
#include "morvane/util/dates.h"

namespace morvane::device {

namespace {

using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

// Z reports a day can hold, lines of one Z report in the fiscal-memory report (its number,
// time, receipts and a line per VAT group), and the Z reports of a whole fiscal memory.
constexpr uint64_t kZReportsPerDay = 4;
constexpr uint64_t kLinesPerZReport = 32;
constexpr uint64_t kFiscalMemoryZReports = 3650;
// Documents of one day's journal: four-digit receipt numbers within a Z report.
constexpr uint64_t kJournalDocumentsPerDay = 10000;

// Calendar days from `from` to `to`, both counted; none when the range is backwards.
std::optional<uint64_t> daysCounted(Clock::SysTime from, Clock::SysTime to) {
    if (to < from)
        return std::nullopt;
    return static_cast<uint64_t>(std::chrono::floor<Days>(to - from).count()) + 1;
}

} // namespace

DeviceLoopBound::DeviceLoopBound(Context ctx, uint64_t ceiling, DeviceFamily family)
    : ctx_(std::move(ctx)), ceiling_(ceiling), family_(family) {}

Status DeviceLoopBound::next() {
    if (auto err = ctx_.err())
        return *err;
    if (steps_ >= ceiling_)
        return Error(fmt::format("casa nu a semnalat sfarsitul raportului dupa {} pasi de "
                                 "citire; citirea s-a oprit",
                                 steps_));
    ++steps_;
    return okStatus();
}

bool DeviceLoopBound::endsLoop(const Response &answer) {
    if (family_ != DeviceFamily::Daisy)
        return false;
    auto fields = answer.GetContent();
    std::string text;
    for (const auto &f : fields)
        text += f + '\n';
    bool nothingNew = fields.empty() || previous_ == text;
    previous_ = std::move(text);
    return nothingNew;
}

uint64_t FiscalMemoryReportCeiling(std::string_view from, std::string_view to) {
    auto first = GetDateFromString(from);
    auto last = GetDateFromString(to);
    uint64_t zReports = kFiscalMemoryZReports;
    if (first.ok() && last.ok())
        if (auto days = daysCounted(first->time, last->time))
            zReports = std::min(*days * kZReportsPerDay, kFiscalMemoryZReports);
    // The report's own head and foot lines besides those of its Z reports.
    return (zReports + 1) * kLinesPerZReport;
}

uint64_t JournalDocumentsCeiling(Clock::SysTime from, Clock::SysTime to) {
    return daysCounted(from, to).value_or(1) * kJournalDocumentsPerDay + kJournalDocumentsPerDay;
}

uint64_t JournalDocumentLinesCeiling() { return kMemoryDocumentMaxLines + 1; }

} // namespace morvane::device
