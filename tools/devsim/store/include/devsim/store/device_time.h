// A time on the device's own clock (civil time, no zone) and the text forms the device commands
// carry: "DD-MM-YY hh:mm:ss" (optionally followed by " DST"), "DD-MM-YY" and "DDMMYY".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devsim::store {

struct DeviceTime {
    int year = 2000;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    auto operator<=>(const DeviceTime &) const = default;

    // "DD-MM-YY hh:mm:ss".
    std::string text() const;
    // "DD-MM-YY".
    std::string dateText() const;
    // Seconds since 1970-01-01 UTC, reading the civil time in the simulator's local zone.
    int64_t epochSeconds() const;
    static DeviceTime fromEpoch(int64_t seconds);

    // "DD-MM-YY hh:mm:ss" with an optional final " DST" (the hour may have one digit).
    static std::optional<DeviceTime> parse(std::string_view text);
    // "DD-MM-YY" or "DDMMYY": the start of that day.
    static std::optional<DeviceTime> parseDate(std::string_view text);
    // The device form above, or "YYYY-MM-DDThh:mm:ss" (as state files may write it).
    static std::optional<DeviceTime> parseAny(std::string_view text);

    DeviceTime endOfDay() const;
    bool valid() const;
};

} // namespace devsim::store
