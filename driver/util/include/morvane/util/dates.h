// Time stamps and date texts of file and folder names, DD-MM-YY dates and the month arithmetic
// of the monthly ANAF export. "Now" comes from an injected clock; local time is the computer's
// zone (TZ).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "morvane/core/clock.h"
#include "morvane/core/result.h"

namespace morvane {

// The zone whose calendar a point in time is read in.
enum class Zone { Local, Utc };

// A point in time together with its zone (UTC unless said otherwise).
struct ZonedTime {
    Clock::SysTime time;
    Zone zone = Zone::Utc;

    bool operator==(const ZonedTime &) const = default;
};

// The calendar fields of a point in time in its zone.
struct CivilTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};
CivilTime ToCivil(const ZonedTime &t);
// The point in time of a calendar moment in `zone` (fields out of range are carried over, so
// month 0 is December of the year before).
ZonedTime FromCivil(const CivilTime &c, Zone zone);

// YYYY_MM_DD_hh_mm_ss_mmm, 23 characters, local time.
std::string DateTimeNowInFileFormat(Clock &clock = RealClock());
// Today as YYYY-MM-DD, local time.
std::string CurrentDate(Clock &clock = RealClock());
// Now as hh-mm-ss (24-hour), local time.
std::string CurrentTime(Clock &clock = RealClock());

// True for a real calendar date written exactly DD-MM-YY that reads back to the same text.
// Two-digit years 00 to 68 are 2000 to 2068, 69 to 99 are 1969 to 1999.
bool DateIsValid(std::string_view text);
// A DD-MM-YY date at 00:00 UTC, or the parse error (callers that fall back to the current time
// write GetDateFromString(s).valueOr(...)).
Result<ZonedTime> GetDateFromString(std::string_view text);
// The month folder MM-YY of a DD-MM-YY date, or "" when the date is not valid.
std::string DirectoryNamefromDateString(std::string_view text);

// The first and the last day of the time's month, both at 00:00, in the time's zone.
std::pair<ZonedTime, ZonedTime> GetFirstAndLastDayOfTheSpecifiedMonth(const ZonedTime &t);
// The first day of the month before, at 00:00, in the same zone.
ZonedTime PreviousMonthStart(const ZonedTime &t);
// PreviousMonthStart of now, local time.
ZonedTime GetPreviousMonthFromCurrentDate(Clock &clock = RealClock());

} // namespace morvane
