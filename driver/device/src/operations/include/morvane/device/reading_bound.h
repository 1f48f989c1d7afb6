// The bound of a device loop that reads a report one answer at a time (the fiscal-memory report
// of a date range, the journal documents of a time range), for the command line and the HTTP
// routes alike. Such a loop ends when the device says so ("no more information" on a Datecs
// device); the bound adds what a device that never says so cannot escape: the caller's context
// (a stop of the driver, an HTTP client that went away), a ceiling of commands derived from the
// range the loop reads, and on a Daisy device, which has no such code, the first answer that
// brings nothing new.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/result.h"
#include "morvane/device/command.h"

namespace morvane::device {

class DeviceLoopBound {
public:
    DeviceLoopBound(Context ctx, uint64_t ceiling, DeviceFamily family);

    // Before each step of the loop (a command, or a Z report of a journal range): the
    // context's error once it has ended, or the ceiling's error once `ceiling` steps were taken.
    Status next();
    // After an accepted answer: whether it ends the loop. Only on a family without an
    // end-of-report code (Daisy): an answer without data fields, or with the same fields as
    // the accepted answer before it.
    bool endsLoop(const Response &answer);

    uint64_t steps() const { return steps_; }

private:
    Context ctx_;
    uint64_t ceiling_;
    bool endsOnRepeat_;
    uint64_t steps_ = 0;
    std::optional<std::string> previous_;
};

// The most reading commands a fiscal-memory report of the dates `from` to `to` (DD-MM-YY)
// needs: a day holds a few Z reports of a few dozen lines each. A range that is empty, not
// readable or backwards reads the whole fiscal memory.
uint64_t FiscalMemoryReportCeiling(std::string_view from, std::string_view to);
// The ceilings of the journal's loops are the journal's (memory_document.h).

// Calendar days from `from` to `to`, both counted; none when the range is backwards.
std::optional<uint64_t> CalendarDays(Clock::SysTime from, Clock::SysTime to);

} // namespace morvane::device
