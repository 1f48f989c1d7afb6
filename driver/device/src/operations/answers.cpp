/*
 * Turns number text into values and passes command requests on to sendCommand. Both parsers take
 * off one sign, then require all the remaining text to fit, and give an empty optional otherwise,
 * so a bad value differs from zero.
 */
#include "morvane/device/answers.h"

#include <charconv>
#include <cmath>

namespace morvane::device::detail {

Result<Response> runCommand(ReadWriteCloserConn &link, const CommandRequest &request) {
    return sendCommand(link, request);
}

namespace {

// Drops a leading sign; gives whether it was a minus.
bool takeSign(std::string_view &s) {
    if (s.empty() || (s[0] != '+' && s[0] != '-'))
        return false;
    bool minus = s[0] == '-';
    s.remove_prefix(1);
    return minus;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<int64_t> parseDecimalInteger(std::string_view s) {
    bool minus = takeSign(s);
    if (s.empty())
        return std::nullopt;
    for (char c : s)
        if (!isDigit(c))
            return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
    // The negative range reaches one further: 9223372036854775808 passes only with a minus.
    if (magnitude > kMax + (minus ? 1 : 0))
        return std::nullopt;
    // INT64_MIN is returned directly, because its magnitude does not fit an int64_t and could not
    // be negated there.
    if (minus)
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

std::optional<double> parsePlainDecimal(std::string_view s) {
    bool minus = takeSign(s);
    size_t digits = 0;
    size_t points = 0;
    for (char c : s) {
        if (isDigit(c))
            ++digits;
        else if (c == '.')
            ++points;
        else
            return std::nullopt;
    }
    // Refuses "." for lack of digits and "1.2.3" for its two points, while "-.5" passes as -0.5.
    // Exponents, "inf" and "nan" have already failed on their letters.
    if (digits == 0 || points > 1)
        return std::nullopt;
    double value = 0;
    auto [end, ec] =
        std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value))
        return std::nullopt;
    return minus ? -value : value;
}

} // namespace morvane::device::detail
