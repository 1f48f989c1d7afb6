// Decimal numbers read from device answers, with the reason in the error when a field is not
// one: `parsing "x": invalid syntax` or `parsing "x": value out of range`.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "morvane/core/result.h"
#include "morvane/core/text.h"
#include "morvane/device/answers.h"

namespace morvane::device::detail {

inline Error numberSyntaxError(std::string_view text) {
    return Error(fmt::format("parsing {}: invalid syntax", quote(text)));
}

inline Error numberRangeError(std::string_view text) {
    return Error(fmt::format("parsing {}: value out of range", quote(text)));
}

// Digits only, at most 64 bits.
inline Result<uint64_t> parseUnsignedField(std::string_view text) {
    if (text.empty())
        return numberSyntaxError(text);
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return numberSyntaxError(text);
        auto digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return numberRangeError(text);
        v = v * 10 + digit;
    }
    return v;
}

// An optional sign and digits, within 64 signed bits.
inline Result<int64_t> parseIntegerField(std::string_view text) {
    if (auto v = parseDecimalInteger(text))
        return *v;
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
        digits.remove_prefix(1);
    bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
    return allDigits ? numberRangeError(text) : numberSyntaxError(text);
}

} // namespace morvane::device::detail
