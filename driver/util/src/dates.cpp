/*
 * Converts between points in time and calendar fields, and reads DD-MM-YY text. parseDate checks
 * the text, ToCivil splits a time according to its zone and FromCivil puts the fields back
 * together; the month functions go through both, so their results keep the zone they were given.
 * The current-time functions read the passed clock in local time, while a date parsed from text
 * becomes midnight UTC.
 */
#include "morvane/util/dates.h"

#include <fmt/format.h>

#include <ctime>

namespace morvane {

namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kDateLayout = "02-01-06";

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; parseDate checks this before it calls.
int daysIn(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Gives -1 unless both characters are digits, so a sign or a space is refused too. It reads s[at +
// 1], so the caller checks the length first.
int twoDigits(std::string_view s, size_t at) {
    auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1; };
    int hi = digit(at), lo = digit(at + 1);
    return hi < 0 || lo < 0 ? -1 : hi * 10 + lo;
}

Error parseError(std::string_view text, std::string_view why) {
    return Error(fmt::format("parsing time \"{}\" as \"{}\": {}", text, kDateLayout, why));
}

// DD-MM-YY into a calendar date; two-digit years below 69 are in the 2000s.
Result<CivilTime> parseDate(std::string_view text) {
    if (text.size() != 8 || text[2] != '-' || text[5] != '-')
        return parseError(text, "bad form");
    int day = twoDigits(text, 0), month = twoDigits(text, 3), yy = twoDigits(text, 6);
    if (day < 0 || month < 0 || yy < 0)
        return parseError(text, "bad form");
    if (month < 1 || month > 12)
        return parseError(text, "month out of range");
    // The full year is needed before the day check, because it decides the length of February:
    // 29-02-24 passes as 2024, 29-02-23 is out of range.
    int year = yy < 69 ? 2000 + yy : 1900 + yy;
    if (day < 1 || day > daysIn(year, month))
        return parseError(text, "day out of range");
    return CivilTime{year, month, day};
}

CivilTime civilNow(Clock &clock) { return ToCivil(ZonedTime{clock.systemNow(), Zone::Local}); }

} // namespace

CivilTime ToCivil(const ZonedTime &t) {
    // Rounds down rather than towards zero, so the milliseconds stay within 0 to 999 before 1970
    // too: 1 ms before the epoch gives second -1 and 999 ms.
    auto secs = floor<seconds>(t.time);
    std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    if (t.zone == Zone::Utc)
        gmtime_r(&tt, &tm);
    else
        localtime_r(&tt, &tm);
    int ms = static_cast<int>(duration_cast<milliseconds>(t.time - secs).count());
    return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min,         tm.tm_sec,     ms};
}

ZonedTime FromCivil(const CivilTime &c, Zone zone) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // Lets mktime work out whether summer time applies on that date; a 0 here would declare the
    // fields to be standard time.
    tm.tm_isdst = -1;
    std::time_t tt = zone == Zone::Utc ? timegm(&tm) : mktime(&tm);
    auto time = Clock::SysTime(seconds(tt)) + milliseconds(c.millisecond);
    return ZonedTime{time, zone};
}

std::string DateTimeNowInFileFormat(Clock &clock) {
    CivilTime c = civilNow(clock);
    return fmt::format("{:04}_{:02}_{:02}_{:02}_{:02}_{:02}_{:03}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, c.millisecond);
}

std::string CurrentDate(Clock &clock) {
    CivilTime c = civilNow(clock);
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string CurrentTime(Clock &clock) {
    CivilTime c = civilNow(clock);
    return fmt::format("{:02}-{:02}-{:02}", c.hour, c.minute, c.second);
}

bool DateIsValid(std::string_view text) {
    auto date = parseDate(text);
    if (!date.ok())
        return false;
    return fmt::format("{:02}-{:02}-{:02}", date->day, date->month, date->year % 100) == text;
}

Result<ZonedTime> GetDateFromString(std::string_view text) {
    auto date = TRY(parseDate(text));
    return FromCivil(date, Zone::Utc);
}

std::string DirectoryNamefromDateString(std::string_view text) {
    auto date = parseDate(text);
    if (!date.ok())
        return "";
    return fmt::format("{:02}-{:02}", date->month, date->year % 100);
}

std::pair<ZonedTime, ZonedTime> GetFirstAndLastDayOfTheSpecifiedMonth(const ZonedTime &t) {
    CivilTime c = ToCivil(t);
    ZonedTime first = FromCivil(CivilTime{c.year, c.month, 1}, t.zone);
    // This is midnight at the start of the last day, not the end of the month.
    ZonedTime last = FromCivil(CivilTime{c.year, c.month, daysIn(c.year, c.month)}, t.zone);
    return {first, last};
}

ZonedTime PreviousMonthStart(const ZonedTime &t) {
    CivilTime c = ToCivil(t);
    // In January the month becomes 0, which mktime and timegm normalise to December of the year
    // before.
    return FromCivil(CivilTime{c.year, c.month - 1, 1}, t.zone);
}

ZonedTime GetPreviousMonthFromCurrentDate(Clock &clock) {
    return PreviousMonthStart(ZonedTime{clock.systemNow(), Zone::Local});
}

} // namespace morvane
