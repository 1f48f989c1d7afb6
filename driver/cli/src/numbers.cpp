/*
 * Turns command-line text into switch values, whole numbers and decimal numbers, returning an
 * error instead of throwing. parseWholeNumber takes off the sign and leaves the digits to
 * parseUnsignedNumber. The unsigned and decimal parsers share underscoresOk, which must see the
 * text with its base prefix still in place. Characters are compared as plain ASCII, so the locale
 * does not affect these tests.
 */
#include "numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace morvane::cli::detail {

namespace {

Error parseError() { return Error("parse error"); }
Error rangeError() { return Error("value out of range"); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// "_" may only stand between two digits (a base prefix counts as a digit).
bool underscoresOk(std::string_view s) {
    // The kind of the last character: '^' for the start, '0' for a digit or base prefix, '_' for
    // an underscore, '!' for anything else. So "0x_1F" passes, while "1__2", "_1" and "1_" are
    // refused.
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+'))
        s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        if (isDigit(s[i]) || (hex && isHexDigit(s[i]))) {
            saw = '0';
            continue;
        }
        if (s[i] == '_') {
            if (saw != '0')
                return false;
            saw = '_';
            continue;
        }
        // A point, sign or exponent letter may not touch an underscore on either side: "1_.5"
        // fails here, and "1._5" fails at its underscore because of the '!' set below.
        if (saw == '_')
            return false;
        saw = '!';
    }
    return saw != '_';
}

int digitValue(char c) {
    if (isDigit(c))
        return c - '0';
    char l = lower(c);
    if (l >= 'a' && l <= 'z')
        return l - 'a' + 10;
    // Larger than any base in use, so the caller's test against the base refuses the character.
    return 99;
}

} // namespace

// Only these exact spellings count; "tRUE", an empty text or surrounding spaces give a parse
// error.
Result<bool> parseSwitchValue(std::string_view s) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t)
            return true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f)
            return false;
    return parseError();
}

Result<std::uint64_t> parseUnsignedNumber(std::string_view s) {
    if (s.empty())
        return parseError();
    // Kept for the underscore check: in "0x_1" the prefix allows the underscore, but the remaining
    // "_1" alone would be refused.
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix needs something after it. "0x" alone falls through to octal, where 'x' is not a
        // digit, and is refused.
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2, s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8, s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16, s.remove_prefix(2);
        } else {
            // "017" gives 15 and "08" is an error. A lone "0" leaves no characters for the loop,
            // and the result is 0.
            base = 8, s.remove_prefix(1);
        }
    }
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    bool underscores = false;
    bool overflow = false;
    for (char c : s) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        auto d = static_cast<unsigned>(digitValue(c));
        if (d >= base)
            return parseError();
        // Tested before multiplying, since unsigned arithmetic would wrap silently. In base 10,
        // with n at 1844674407370955161, a next digit 5 just fits and 6 overflows.
        if (n > (kMax - d) / base)
            overflow = true;
        // After an overflow the scan goes on, so a bad character later in the text is still
        // reported as a parse error and not as a range error.
        if (!overflow)
            n = n * base + d;
    }
    if (underscores && !underscoresOk(whole))
        return parseError();
    if (overflow)
        return rangeError();
    return n;
}

Result<std::int64_t> parseWholeNumber(std::string_view s) {
    if (s.empty())
        return parseError();
    bool negative = false;
    // Only one sign is taken; in "+-5" the second reaches parseUnsignedNumber, which knows no
    // signs and refuses it.
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    auto magnitude = TRY(parseUnsignedNumber(s));
    // The negative side reaches one further: -9223372036854775808 is accepted,
    // +9223372036854775808 is not.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    if (!negative && magnitude >= kLimit)
        return rangeError();
    if (negative && magnitude > kLimit)
        return rangeError();
    // Negates in unsigned arithmetic, because 2^63 has no positive signed form to negate. The bit
    // pattern of 2^63 converts to the smallest int64_t.
    if (negative)
        return static_cast<std::int64_t>(~magnitude + 1);
    return static_cast<std::int64_t>(magnitude);
}

Result<double> parseDecimalNumber(std::string_view s) {
    if (!underscoresOk(s))
        return parseError();
    std::string text;
    for (char c : s)
        if (c != '_')
            text += c;
    bool negative = false;
    std::string_view body = text;
    // The sign and the 0x prefix come off by hand because std::from_chars accepts neither '+' nor
    // "0x".
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    bool hex = body.size() >= 2 && body[0] == '0' && lower(body[1]) == 'x';
    if (hex)
        body.remove_prefix(2);
    // Mantissa digits, at most one point, then an exponent that a hexadecimal mantissa needs.
    size_t i = 0;
    bool digits = false;
    bool point = false;
    for (; i < body.size(); ++i) {
        if (hex ? isHexDigit(body[i]) : isDigit(body[i])) {
            digits = true;
        } else if (body[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // This also keeps out "inf" and "nan", which std::from_chars would accept.
    if (!digits)
        return parseError();
    if (i < body.size()) {
        // In a hexadecimal mantissa 'e' is a digit, so the exponent starts with 'p' and is
        // required: "0x1.8p1" is 3, while "0x10" is refused.
        if (lower(body[i]) != (hex ? 'p' : 'e'))
            return parseError();
        size_t j = i + 1;
        if (j < body.size() && (body[j] == '+' || body[j] == '-'))
            ++j;
        if (j == body.size())
            return parseError();
        for (; j < body.size(); ++j)
            if (!isDigit(body[j]))
                return parseError();
    } else if (hex) {
        return parseError();
    }
    double value = 0;
    auto format = hex ? std::chars_format::hex : std::chars_format::general;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, format);
    if (ec == std::errc::result_out_of_range) {
        // Too small numbers become zero or a subnormal number; too large ones are refused.
        value = std::strtod((hex ? "0x" + std::string(body) : std::string(body)).c_str(), nullptr);
        // "1e400" ends here as a range error; "1e-400" becomes zero and passes.
        if (std::isinf(value))
            return rangeError();
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return parseError();
    }
    return negative ? -value : value;
}

} // namespace morvane::cli::detail
