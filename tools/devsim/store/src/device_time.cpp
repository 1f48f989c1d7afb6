/*
 * Parses, checks and formats the device's day-first times with two-digit years, and accepts an ISO
 * form as well. Small readers move a shared position forward and report a mismatch. The parsers
 * built on them demand that the whole text is used up and check the ranges last, so 31-02-24 gives
 * no value. Conversions to and from epoch seconds use the local time zone of the process.
 */
#include "devsim/store/device_time.h"

#include <ctime>

#include <fmt/format.h>

namespace devsim::store {
namespace {

// The month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return kDays[month - 1];
}

// Reads exactly `width` digits at `pos` (width 0: one or two digits) and advances `pos`.
std::optional<int> digits(std::string_view s, size_t &pos, int width) {
    int value = 0;
    int count = 0;
    // Width 0 lets both "9:05:00" and "09:05:00" pass as a clock.
    int limit = width == 0 ? 2 : width;
    while (count < limit && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        value = value * 10 + (s[pos] - '0');
        ++pos;
        ++count;
    }
    // The position may have moved by now, so callers give up on a failure instead of trying
    // another form from there.
    if (count == 0 || (width != 0 && count != width))
        return std::nullopt;
    return value;
}

bool expect(std::string_view s, size_t &pos, char c) {
    if (pos >= s.size() || s[pos] != c)
        return false;
    ++pos;
    return true;
}

// 68 becomes 2068 and 69 becomes 1969.
int fullYear(int yy) { return yy <= 68 ? 2000 + yy : 1900 + yy; }

// "DD-MM-YY" (separated) or "DDMMYY" at the start of s.
std::optional<DeviceTime> readDate(std::string_view s, size_t &pos, bool separated) {
    auto d = digits(s, pos, 2);
    if (!d || (separated && !expect(s, pos, '-')))
        return std::nullopt;
    auto m = digits(s, pos, 2);
    if (!m || (separated && !expect(s, pos, '-')))
        return std::nullopt;
    auto y = digits(s, pos, 2);
    if (!y)
        return std::nullopt;
    DeviceTime t;
    t.year = fullYear(*y);
    t.month = *m;
    t.day = *d;
    return t;
}

// Writes to t after all three parts were read, so a failure leaves it unchanged. Ranges are not
// checked here.
bool readClock(std::string_view s, size_t &pos, DeviceTime &t) {
    auto h = digits(s, pos, 0);
    if (!h || !expect(s, pos, ':'))
        return false;
    auto mi = digits(s, pos, 2);
    if (!mi || !expect(s, pos, ':'))
        return false;
    auto se = digits(s, pos, 2);
    if (!se)
        return false;
    t.hour = *h;
    t.minute = *mi;
    t.second = *se;
    return true;
}

std::optional<DeviceTime> checked(std::optional<DeviceTime> t) {
    if (!t || !t->valid())
        return std::nullopt;
    return t;
}

std::optional<DeviceTime> parseIso(std::string_view s) {
    size_t pos = 0;
    auto y = digits(s, pos, 4);
    if (!y || !expect(s, pos, '-'))
        return std::nullopt;
    auto m = digits(s, pos, 2);
    if (!m || !expect(s, pos, '-'))
        return std::nullopt;
    auto d = digits(s, pos, 2);
    if (!d || !expect(s, pos, 'T'))
        return std::nullopt;
    DeviceTime t;
    t.year = *y;
    t.month = *m;
    t.day = *d;
    // Anything after the seconds, such as a fraction or a zone, makes the text invalid.
    if (!readClock(s, pos, t) || pos != s.size())
        return std::nullopt;
    return checked(t);
}

} // namespace

bool DeviceTime::valid() const {
    // The month test comes before daysInMonth, because a month outside 1 to 12 would read past its
    // table.
    return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hour >= 0 &&
           hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

std::string DeviceTime::text() const {
    // The century is lost here; parse() puts it back correctly for 1969 to 2068.
    return fmt::format("{:02d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", day, month, year % 100, hour,
                       minute, second);
}

std::string DeviceTime::dateText() const {
    return fmt::format("{:02d}-{:02d}-{:02d}", day, month, year % 100);
}

int64_t DeviceTime::epochSeconds() const {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies to that date.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

DeviceTime DeviceTime::fromEpoch(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Writes into the local tm rather than a buffer shared between threads.
    localtime_r(&t, &tm);
    DeviceTime out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    return out;
}

std::optional<DeviceTime> DeviceTime::parse(std::string_view s) {
    // The suffix is dropped and not remembered, so a text with it and one without it give the same
    // value.
    if (s.size() > 4 && s.substr(s.size() - 4) == " DST")
        s.remove_suffix(4);
    size_t pos = 0;
    auto t = readDate(s, pos, true);
    if (!t || !expect(s, pos, ' ') || !readClock(s, pos, *t) || pos != s.size())
        return std::nullopt;
    return checked(t);
}

std::optional<DeviceTime> DeviceTime::parseDate(std::string_view s) {
    size_t pos = 0;
    // Eight characters mean dashes, as in "01-02-24"; any other length is read as DDMMYY and must
    // fit exactly.
    bool separated = s.size() == 8;
    auto t = readDate(s, pos, separated);
    if (!t || pos != s.size())
        return std::nullopt;
    return checked(t);
}

// The order is not critical: ISO text has a digit where the device form needs its first dash, so
// one text cannot match both.
std::optional<DeviceTime> DeviceTime::parseAny(std::string_view s) {
    if (auto t = parse(s))
        return t;
    return parseIso(s);
}

// Makes an inclusive upper bound cover the whole day to its last second.
DeviceTime DeviceTime::endOfDay() const {
    DeviceTime t = *this;
    t.hour = 23;
    t.minute = 59;
    t.second = 59;
    return t;
}

} // namespace devsim::store
