/*
 * Converts text and bytes between plain, HTML-escaped, base64 and hexadecimal forms, and checks
 * the shape of UUIDs. The functions keep no state and share small character tables and digit
 * lookups. Base64 has two decoders: a strict one that reports the offset of bad input, and a
 * lenient one that skips line breaks and returns what it could read before the first problem.
 */
#include "morvane/core/encoding.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace morvane {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // Also the answer for the padding sign, so callers must deal with padding before or after the
    // lookup.
    return -1;
}

bool lineBreak(char c) { return c == '\n' || c == '\r'; }

Error illegalBase64(size_t at) {
    return Error(fmt::format("illegal base64 data at input byte {}", at));
}

} // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again. A NUL byte
// becomes U+FFFD, which takes three bytes.
std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '\0':
            out += "\xEF\xBF\xBD";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Base64Encode(std::string_view data) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
    out.reserve(4 * ((data.size() + 2) / 3));
    auto byte = [&](size_t k) {
        // Without the unsigned step, a byte of 0x80 or more could be sign-extended and spill into
        // its neighbours' bits.
        return static_cast<uint32_t>(static_cast<unsigned char>(data[k]));
    };
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kBase64Alphabet[(v >> shift) & 0x3f];
    }
    if (size_t rest = data.size() - i; rest > 0) {
        // One or two bytes remain; the absent ones count as zero bits and show up as padding. "M"
        // gives "TQ==" and "Ma" gives "TWE=".
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += kBase64Alphabet[(v >> 18) & 0x3f];
        out += kBase64Alphabet[(v >> 12) & 0x3f];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3f] : '=';
        out += '=';
    }
    return out;
}

// Accepts whole groups of four and no white space. Empty text decodes to an empty string.
Result<std::string> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return illegalBase64(text.size() / 4 * 4);
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t q = 0; q < text.size(); q += 4) {
        bool last = q + 4 == text.size();
        size_t padding = 0;
        // Padding counts in the last group alone. Anywhere else the sign fails base64Value and is
        // reported as illegal.
        if (last && text[q + 3] == '=')
            padding = text[q + 2] == '=' ? 2 : 1;
        uint32_t bits = 0;
        for (size_t i = 0; i < 4; ++i) {
            // Padding adds six zero bits per sign. "TQ==" has padding 2, gives bits 0x4D0000, and
            // just the first byte, "M", is kept.
            int v = i >= 4 - padding ? 0 : base64Value(text[q + i]);
            if (v < 0)
                return illegalBase64(q + i);
            bits = bits << 6 | static_cast<uint32_t>(v);
        }
        out.push_back(static_cast<char>(bits >> 16));
        if (padding < 2)
            out.push_back(static_cast<char>(bits >> 8 & 0xFF));
        if (padding < 1)
            out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

// Bytes are appended after a group is complete, so a broken or short group contributes nothing:
// "TWFuTQ" gives "Man".
std::string Base64DecodePrefix(std::string_view src) {
    std::string out;
    size_t si = 0;
    while (true) {
        std::array<int, 4> v{0, 0, 0, 0};
        int len = 4;
        bool last = false;
        for (int j = 0; j < 4; ++j) {
            if (si == src.size())
                return out; // the end, or a group cut short
            char in = src[si++];
            if (int value = base64Value(in); value >= 0) {
                v[j] = value;
                continue;
            }
            if (lineBreak(in)) {
                // Cancels the loop's own increment, so the same slot is filled by the next
                // character.
                --j;
                continue;
            }
            // A group needs at least two digits to hold one byte, so padding in the first two
            // slots ends the reading.
            if (in != '=' || j < 2)
                return out;
            // With two digits read, a second padding sign must follow, though line breaks may
            // stand between them.
            if (j == 2) {
                while (si < src.size() && lineBreak(src[si]))
                    ++si;
                if (si == src.size() || src[si] != '=')
                    return out;
                ++si;
            }
            while (si < src.size() && lineBreak(src[si]))
                ++si;
            last = true;
            len = j;
            break;
        }
        uint32_t bits =
            uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        char bytes[3] = {char(bits >> 16), char(bits >> 8), char(bits)};
        // len counts the digits read: 4 give three bytes, 3 give two, 2 give one.
        out.append(bytes, static_cast<size_t>(len - 1));
        if (last)
            return out;
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string HexLower(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // A negative char would give a negative table index after the shift. The byte 0xAF comes
        // out as "af".
        auto c = static_cast<unsigned char>(ch);
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0x0f];
    }
    return out;
}

// Checks the 8-4-4-4-12 layout alone: hex digits of either case with dashes at the four fixed
// places. Version and variant digits are not looked at, and forms with braces fail on length.
bool ValidUUID(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : HexValue(text[i]) < 0)
            return false;
    }
    return true;
}

} // namespace morvane
