/*
 * Decodes padded base64 in the standard alphabet, four characters at a time, and stops with the
 * position of the first one it cannot accept.
 */
#include "morvane/device/base64.h"

#include <fmt/format.h>

#include <cstdint>

namespace morvane::device {

namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Error illegalBase64(size_t at) {
    return Error(fmt::format("illegal base64 data at input byte {}", at));
}

} // namespace

Result<std::string> decodeBase64(std::string_view text) {
    // Names the start of the incomplete group: a length of 10 reports byte 8.
    if (text.size() % 4 != 0) return illegalBase64(text.size() / 4 * 4);
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t q = 0; q < text.size(); q += 4) {
        bool last = q + 4 == text.size();
        size_t padding = 0;
        // Padding counts only in the last group; elsewhere '=' has no value and is rejected.
        // "TQ==" has padding 2 and yields the single byte "M".
        if (last && text[q + 3] == '=') padding = text[q + 2] == '=' ? 2 : 1;
        uint32_t bits = 0;
        for (size_t i = 0; i < 4; ++i) {
            int v = i >= 4 - padding ? 0 : base64Value(text[q + i]);
            if (v < 0) return illegalBase64(q + i);
            bits = bits << 6 | static_cast<uint32_t>(v);
        }
        out.push_back(static_cast<char>(bits >> 16));
        if (padding < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

} // namespace morvane::device
