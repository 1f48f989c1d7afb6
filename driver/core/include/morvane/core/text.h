// Text conventions of the system's messages: %q quoting, %v of lists and times, durations,
// shortest float texts, Unicode white-space trimming, lossy UTF-8 and RFC 3339 times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

using SysTime = std::chrono::system_clock::time_point;

// %q: a double-quoted text with Go-style backslash escapes (\n, \t, \", \\, \x00 for invalid
// bytes, \u00a0 for non-printable runes); printable UTF-8 stays as it is.
std::string quote(std::string_view s);

// A text for one line of a console or a terminal: control characters (C0, DEL, C1), bytes that
// are not UTF-8 and the backslash get the escapes of quote ("\n", "\x1b", "\u009b", "\\");
// everything else, double quotes included, stays as it is. No line break or terminal control
// sequence survives, and the original text can be read back from the escaped one.
std::string escapeControls(std::string_view s);

// %v of a list of texts: "[a b]".
std::string listText(const std::vector<std::string> &items);

// %v of a float: the shortest text that reads back to the same value, switching to the
// exponent form below 1e-4 and from 1e6 on ("19", "9.5", "100.02", "1e+06").
std::string floatText(double v);
// %.Nf.
std::string fixedText(double v, int decimals);

// %v of a duration: "1m10s", "412ms", "1.203s", "0s", "1h0m0s", "1.5µs".
std::string durationText(std::chrono::nanoseconds d);

// %v / %+v of a point in time, in local time: "2025-03-15 10:20:30 +0000 UTC"
// (fractional seconds appear when not zero: "10:20:30.5 +0200 EET").
std::string timeText(SysTime t);
// The same in UTC.
std::string timeTextUtc(SysTime t);

// RFC 3339 with whole seconds in local time ("2026-03-05T07:08:09+02:00", "Z" for UTC).
std::string rfc3339Local(SysTime t);
// RFC 3339 with whole seconds in UTC ("2026-03-05T05:08:09Z").
std::string rfc3339Utc(SysTime t);

// Removes leading and trailing white space, including the Unicode spaces
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
std::string trimSpaceCopy(std::string_view s);

// Replaces each run of invalid UTF-8 bytes with `replacement` ("?" or "\uFFFD").
std::string toValidUtf8(std::string_view s, std::string_view replacement);
bool isValidUtf8(std::string_view s);
// The length of the UTF-8 character at s[i] (1 to 4), or 0 when the bytes there are not one.
size_t utf8CharLength(std::string_view s, size_t i);

// ASCII case-insensitive equality (letter case of Unicode letters outside ASCII counts).
bool equalFold(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string joinText(const std::vector<std::string> &items, std::string_view sep);

} // namespace morvane
