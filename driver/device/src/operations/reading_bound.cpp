#include "morvane/device/reading_bound.h"

#include <algorithm>

#include <fmt/format.h>

#include "morvane/device/family.h"
#include "morvane/util/dates.h"

namespace morvane::device {

namespace {

using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

// Z reports a day can hold, lines of one Z report in the fiscal-memory report (its number,
// time, receipts and a line per VAT group), and the Z reports of a whole fiscal memory.
constexpr uint64_t kZReportsPerDay = 4;
constexpr uint64_t kLinesPerZReport = 32;
constexpr uint64_t kFiscalMemoryZReports = 3650;

} // namespace

std::optional<uint64_t> CalendarDays(Clock::SysTime from, Clock::SysTime to) {
    if (to < from)
        return std::nullopt;
    return static_cast<uint64_t>(std::chrono::floor<Days>(to - from).count()) + 1;
}

DeviceLoopBound::DeviceLoopBound(Context ctx, uint64_t ceiling, DeviceFamily family)
    : ctx_(std::move(ctx)), ceiling_(ceiling),
      endsOnRepeat_(familyOf(family).endsReadingOnRepeat()) {}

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
    if (!endsOnRepeat_)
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
        if (auto days = CalendarDays(first->time, last->time))
            zReports = std::min(*days * kZReportsPerDay, kFiscalMemoryZReports);
    // The report's own head and foot lines besides those of its Z reports.
    return (zReports + 1) * kLinesPerZReport;
}

} // namespace morvane::device
