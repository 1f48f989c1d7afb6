// Small pieces both family implementations use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"

namespace morvane::device::detail {

// "DD-MM-YY hh:mm:ss" of a time in the local zone, and whether that time lies in summer time.
struct LocalClockText {
    std::string text;
    bool summerTime = false;
};
LocalClockText localClockText(Clock::SysTime now);

// A DD-MM-YY date as DDMMYY; a date that does not read is the local date of `today`.
std::string compactDate(std::string_view date, Clock &today);

// `n` in decimal when above 0, else `otherwise`.
std::string positiveOr(int64_t n, std::string_view otherwise);

} // namespace morvane::device::detail
