// Number reading and writing shared by the JSON receipt builders and the API commands.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/text.h"

namespace morvane::receipt::detail {

// Amounts with two decimals, quantities with three ("%.2f", "%.3f").
inline std::string amount2(double v) { return fixedText(v, 2); }
inline std::string quantity3(double v) { return fixedText(v, 3); }
// The value of a number printed with `decimals` decimals, read back.
inline double rounded(double v, int decimals) {
    return std::strtod(fixedText(v, decimals).c_str(), nullptr);
}

// A plain number text: an optional sign, then what from_chars reads for T (digits, and for a
// float a point and an exponent), nothing else (no blanks).
template <class T> std::optional<T> readPlain(std::string_view s) {
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    if (s.empty() || s[0] == '+')
        return std::nullopt;
    T v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}
inline std::optional<int64_t> readInteger(std::string_view s) { return readPlain<int64_t>(s); }
inline std::optional<double> readNumber(std::string_view s) { return readPlain<double>(s); }

} // namespace morvane::receipt::detail
