// Answer frames built the way a device builds them, independently of the driver's codecs, and
// small byte helpers for the codec and exchange tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::device::testing {

inline std::string hexBytes(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline void nibbles(std::string &out, unsigned v) {
    for (int s = 12; s >= 0; s -= 4)
        out.push_back(static_cast<char>(0x30 + (v >> s & 0xF)));
}

inline unsigned sum(std::string_view bytes) {
    unsigned s = 0;
    for (char c : bytes)
        s += static_cast<uint8_t>(c);
    return s & 0xFFFF;
}

// Recomputes the BCC of a whole frame (its last five bytes are BCC and 03).
inline std::string withFreshBcc(std::string frame) {
    std::string bcc;
    nibbles(bcc, sum(std::string_view(frame).substr(1, frame.size() - 6)));
    frame.replace(frame.size() - 5, 4, bcc);
    return frame;
}

inline std::string datecsAnswer(unsigned seq, unsigned cmd, std::string_view data,
                                std::string_view status = std::string(8, '\x80')) {
    std::string f(1, '\x01');
    nibbles(f, static_cast<unsigned>(data.size() + 51));
    f.push_back(static_cast<char>(seq + 0x20));
    nibbles(f, cmd);
    f += data;
    f.push_back('\x04');
    f += status;
    f.push_back('\x05');
    f += "0000";
    f.push_back('\x03');
    return withFreshBcc(f);
}

inline std::string daisyAnswer(unsigned seq, unsigned cmd, std::string_view data,
                               std::string_view status = std::string(6, '\x80')) {
    std::string f(1, '\x01');
    f.push_back(static_cast<char>(data.size() + 43));
    f.push_back(static_cast<char>(seq + 0x20));
    f.push_back(static_cast<char>(cmd));
    f += data;
    f.push_back('\x04');
    f += status;
    f.push_back('\x05');
    f += "0000";
    f.push_back('\x03');
    return withFreshBcc(f);
}

// Status bytes with one bit set over the clean 0x80 pattern.
inline std::string statusWith(size_t count, size_t byte, int bit) {
    std::string s(count, '\x80');
    s[byte] = static_cast<char>(static_cast<uint8_t>(s[byte]) | (1u << bit));
    return s;
}
// Two bits set.
inline std::string statusWith(size_t count, size_t byte, int bit, size_t byte2, int bit2) {
    std::string s = statusWith(count, byte, bit);
    s[byte2] = static_cast<char>(static_cast<uint8_t>(s[byte2]) | (1u << bit2));
    return s;
}

} // namespace morvane::device::testing
