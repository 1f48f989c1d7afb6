/*
 * Turns times, durations and numbers into text, and quotes, trims, cleans, splits and compares
 * strings. Work on UTF-8 rests on decodeRune, which reports a malformed sequence as length 0 and
 * leaves the response to its caller: escape the byte, replace it, stop or reject the text. The
 * public time functions differ only in the flags they pass to formatTime. Case conversion touches
 * ASCII letters alone and leaves other bytes as they are.
 */
#include "morvane/core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace morvane {

namespace {

// Decodes one UTF-8 rune at s[i]; gives the rune and its length, or length 0 when invalid.
struct Rune {
    char32_t cp;
    size_t len;
};

// The lead byte fixes how many continuation bytes follow and the smallest code point that length
// may carry; each continuation byte then adds six bits. For C8 98, 0xC8 & 0x1F is 8, and 8 << 6 |
// 0x18 gives U+0218 with length 2. The caller must ensure i < s.size().
Rune decodeRune(std::string_view s, size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return {b0, 1};
    size_t need;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    // i + need is the index of the last byte, so a sequence cut off by the end of the text is
    // invalid.
    if (i + need >= s.size())
        return {0, 0};
    for (size_t k = 1; k <= need; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates, and values past the
    // Unicode range (F4 90 80 80 gives 0x110000).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {0, 0};
    return {cp, need + 1};
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Printable as %q sees it: graphic characters and the ASCII space.
bool isPrintRune(char32_t c) {
    if (c < 0x20 || c == 0x7F)
        return false;
    if (c < 0x7F)
        return true;
    if (c >= 0x80 && c < 0xA0)
        return false;
    if (c == 0xAD)
        return false;
    if (isUnicodeSpace(c))
        return false;
    if (c >= 0x200B && c <= 0x200F)
        return false;
    if (c >= 0x202A && c <= 0x202E)
        return false;
    if (c >= 0x2060 && c <= 0x206F)
        return false;
    if (c == 0xFEFF)
        return false;
    if (c >= 0xFFF9 && c <= 0xFFFB)
        return false;
    if (c >= 0xE000 && c <= 0xF8FF)
        return false;
    // Matches the last two code points of every plane, which are noncharacters: 0x1FFFF & 0xFFFE
    // is 0xFFFE.
    if ((c & 0xFFFE) == 0xFFFE)
        return false;
    return true;
}

std::string hex(unsigned v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*x", width, v);
    return buf;
}

std::string formatTime(SysTime t, bool utc, bool rfc3339) {
    using namespace std::chrono;
    // The cast rounds toward zero, so a time before 1970 with a fraction lands one second late.
    // Half a second before the epoch casts to 0; stepping back gives -1 s and 500,000,000 ns,
    // which keeps nanos non-negative.
    auto secs = time_point_cast<seconds>(t);
    if (secs > t)
        secs -= seconds(1);
    auto nanos = duration_cast<nanoseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    if (utc)
        gmtime_r(&tt, &tm);
    else
        localtime_r(&tt, &tm);
    char date[64];
    long off = utc ? 0 : tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is printed separately, so hours and minutes come from the absolute offset: -12600 s
    // gives 3 and 30, written -03:30.
    long aoff = off < 0 ? -off : off;
    if (rfc3339) {
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
        std::string s = date;
        // A local zone with zero offset also gets Z. This form drops the fraction of a second.
        if (off == 0)
            return s + "Z";
        char z[32];
        std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, aoff / 3600, (aoff / 60) % 60);
        return s + z;
    }
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::string s = date;
    if (nanos) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        std::string f = frac;
        // nanos is not zero here, so the loop stops at a digit before it can reach the point:
        // .500000000 becomes .5.
        while (f.back() == '0')
            f.pop_back();
        s += f;
    }
    char z[32];
    std::snprintf(z, sizeof z, " %c%02ld%02ld ", sign, aoff / 3600, (aoff / 60) % 60);
    s += z;
    s += utc ? "UTC" : (tm.tm_zone ? tm.tm_zone : "");
    return s;
}

// Shortest digits and decimal exponent of a finite, non-zero double: value = 0.d1d2... * 10^dp.
struct Digits {
    std::string digits;
    int dp;
};

Digits shortestDigits(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    int exp = std::stoi(s.substr(e + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.')
            digits += c;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    return {digits, exp + 1};
}

} // namespace

namespace {

// The Go-style escape of one rune.
void appendEscape(std::string &out, char32_t c) {
    switch (c) {
    case '\a':
        out += "\\a";
        break;
    case '\b':
        out += "\\b";
        break;
    case '\f':
        out += "\\f";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    case '\v':
        out += "\\v";
        break;
    case '"':
        out += "\\\"";
        break;
    case '\\':
        out += "\\\\";
        break;
    default:
        if (c < 0x80)
            out += "\\x" + hex(c, 2);
        else if (c < 0x10000)
            out += "\\u" + hex(c, 4);
        else
            out += "\\U" + hex(c, 8);
    }
}

// Copies a text, escaping bytes that are not UTF-8 and the runes for which `escaped` holds.
template <typename Pred> void appendEscaped(std::string &out, std::string_view s, Pred escaped) {
    for (size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (r.len == 0) {
            // Only one byte is consumed, so decoding resumes right after it and valid text behind
            // a broken lead byte survives: E2 followed by A gives \xe2A.
            out += "\\x" + hex(static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        if (escaped(r.cp))
            appendEscape(out, r.cp);
        else
            out.append(s.substr(i, r.len));
        i += r.len;
    }
}

} // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    appendEscaped(out, s, [](char32_t c) { return c == '"' || c == '\\' || !isPrintRune(c); });
    out += '"';
    return out;
}

// The backslash is escaped as well, so a literal backslash followed by n stays distinct from an
// escaped newline. Quotes and invisible runes such as U+200B pass through, unlike in quote.
std::string escapeControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendEscaped(out, s, [](char32_t c) {
        return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == '\\';
    });
    return out;
}

// Items are not quoted, so their borders can blur: "a b" and "c" give [a b c].
std::string listText(const std::vector<std::string> &items) {
    return "[" + joinText(items, " ") + "]";
}

std::string floatText(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    // Zero must be handled before shortestDigits, which expects a non-zero value; its sign is
    // kept.
    if (v == 0)
        return std::signbit(v) ? "-0" : "0";
    Digits d = shortestDigits(v);
    std::string out = v < 0 ? "-" : "";
    int exp = d.dp - 1;
    // Plain notation covers magnitudes from 0.0001 up to, but not including, 1000000, which prints
    // as 1e+06.
    if (exp < -4 || exp >= 6) {
        out += d.digits[0];
        if (d.digits.size() > 1)
            out += "." + d.digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        return out + e;
    }
    // dp places the decimal point: 0.00012 has digits 12 and dp -3, so three zeros follow "0.";
    // 1500 has digits 15 and dp 4, so two zeros are appended; 1234.5 is cut after four digits.
    if (d.dp <= 0) {
        out += "0." + std::string(static_cast<size_t>(-d.dp), '0') + d.digits;
    } else if (static_cast<size_t>(d.dp) >= d.digits.size()) {
        out += d.digits + std::string(d.dp - d.digits.size(), '0');
    } else {
        out += d.digits.substr(0, d.dp) + "." + d.digits.substr(d.dp);
    }
    return out;
}

// The largest doubles have 309 integer digits, so with sign and point the buffer holds 200
// decimals; longer output is cut off.
std::string fixedText(double v, int decimals) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string durationText(std::chrono::nanoseconds d) {
    using u64 = unsigned long long;
    long long n = d.count();
    if (n == 0)
        return "0s";
    bool neg = n < 0;
    // Adding 1 before negating avoids overflow for the smallest long long, whose negation does not
    // fit. For -5 this computes 4 + 1.
    u64 u = neg ? static_cast<u64>(-(n + 1)) + 1 : static_cast<u64>(n);
    std::string out;
    auto fraction = [](u64 v, int prec) {
        // v holds 10^prec units; gives "int[.frac]" with trailing zeros removed.
        u64 div = 1;
        for (int i = 0; i < prec; ++i)
            div *= 10;
        std::string s = std::to_string(v / div);
        std::string f = std::to_string(v % div);
        // Puts back the leading zeros that to_string loses: 1050 with prec 3 leaves 50, padded to
        // 050 and trimmed to 05, giving 1.05.
        f = std::string(prec - f.size(), '0') + f;
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        if (!f.empty())
            s += "." + f;
        return s;
    };
    if (u < 1000000000ULL) {
        if (u < 1000)
            out = std::to_string(u) + "ns";
        else if (u < 1000000)
            out = fraction(u, 3) + "\u00b5s";
        else
            out = fraction(u, 6) + "ms";
    } else {
        // Units are added from the right, and smaller ones stay even when zero: 3723.5 s gives
        // 1h2m3.5s and 3600 s gives 1h0m0s. Hours are the largest unit and have no upper limit.
        u64 secs = u / 1000000000ULL;
        u64 frac = u % 1000000000ULL;
        std::string s = std::to_string(secs % 60);
        std::string f = std::to_string(frac);
        if (frac) {
            f = std::string(9 - f.size(), '0') + f;
            while (f.back() == '0')
                f.pop_back();
            s += "." + f;
        }
        out = s + "s";
        u64 mins = secs / 60;
        if (mins) {
            out = std::to_string(mins % 60) + "m" + out;
            u64 hours = mins / 60;
            if (hours)
                out = std::to_string(hours) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

std::string timeText(SysTime t) { return formatTime(t, false, false); }
std::string timeTextUtc(SysTime t) { return formatTime(t, true, false); }
std::string rfc3339Local(SysTime t) { return formatTime(t, false, true); }
std::string rfc3339Utc(SysTime t) { return formatTime(t, true, true); }

// The result is a view into s, so it is valid only as long as the caller's storage. An invalid
// byte counts as text and stops the trimming at either end.
std::string_view trimSpace(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        Rune r = decodeRune(s, b);
        if (r.len == 0 || !isUnicodeSpace(r.cp))
            break;
        b += r.len;
    }
    size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last rune.
        size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4)
            --k;
        Rune r = decodeRune(s, k);
        // The rune must end exactly at e. With a space followed by a stray byte 80, the step back
        // reaches the space, but its length 1 is not 2, so nothing is trimmed.
        if (r.len != e - k || !isUnicodeSpace(r.cp))
            break;
        e = k;
    }
    return s.substr(b, e - b);
}

std::string trimSpaceCopy(std::string_view s) { return std::string(trimSpace(s)); }

// A run of invalid bytes yields a single replacement: with "?", a FF FE b becomes a?b.
std::string toValidUtf8(std::string_view s, std::string_view replacement) {
    std::string out;
    out.reserve(s.size());
    bool inInvalid = false;
    for (size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (r.len == 0) {
            if (!inInvalid)
                out.append(replacement);
            inInvalid = true;
            ++i;
            continue;
        }
        inInvalid = false;
        out.append(s.substr(i, r.len));
        i += r.len;
    }
    return out;
}

// Returns 0 both for an index past the end and for an invalid sequence.
size_t utf8CharLength(std::string_view s, size_t i) {
    return i < s.size() ? decodeRune(s, i).len : 0;
}

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (r.len == 0)
            return false;
        i += r.len;
    }
    return true;
}

// Folding never changes the byte count, so unequal sizes settle the answer early. Letters outside
// ASCII must match byte for byte.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string toUpperAscii(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// An empty separator splits into single bytes, not runes, and an empty text then gives no items.
// With a separator, empty pieces are kept: "a,,b" split at "," gives three items, and an empty
// text gives one empty item.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        for (char c : s)
            out.emplace_back(1, c);
        return out;
    }
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, p - start));
        start = p + sep.size();
    }
}

std::string joinText(const std::vector<std::string> &items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += sep;
        out += items[i];
    }
    return out;
}

} // namespace morvane
