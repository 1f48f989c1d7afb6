/*
 * Routes each frame operation to the Datecs or Daisy codec and supplies the byte-level pieces that
 * both can share. The dispatch functions test for Datecs and treat any other value as Daisy, so a
 * third family would need a change in each of them. The shared pieces write and read the
 * four-digit checksum, check the start, SEQ and end of a frame, and close a frame under
 * construction.
 */
#include "devsim/frame.h"

#include <cctype>

#include "frame_internal.h"

namespace devsim {

const char *familyName(Family family) { return family == Family::Datecs ? "datecs" : "daisy"; }

std::optional<Family> parseFamily(std::string_view name) {
    std::string lower;
    // tolower is undefined for negative values, which a plain char above 0x7F may have, hence the
    // cast to unsigned char.
    for (char c : name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "datecs")
        return Family::Datecs;
    if (lower == "daisy")
        return Family::Daisy;
    return std::nullopt;
}

size_t statusSize(Family family) { return family == Family::Datecs ? 8 : 6; }

// Every status byte has its top bit set and the other seven clear.
Bytes cleanStatus(Family family) { return Bytes(statusSize(family), static_cast<char>(0x80)); }

Bytes encodeRequest(Family family, const Request &request) {
    return family == Family::Datecs ? datecs::encodeRequest(request)
                                    : daisy::encodeRequest(request);
}

Result<Request> decodeRequest(Family family, std::string_view frame) {
    return family == Family::Datecs ? datecs::decodeRequest(frame) : daisy::decodeRequest(frame);
}

FrameScan scanRequest(Family family, std::string_view buffer) {
    return family == Family::Datecs ? datecs::scanRequest(buffer) : daisy::scanRequest(buffer);
}

Bytes encodeAnswer(Family family, const Answer &answer) {
    return family == Family::Datecs ? datecs::encodeAnswer(answer) : daisy::encodeAnswer(answer);
}

Result<Answer> decodeAnswer(Family family, std::string_view frame) {
    return family == Family::Datecs ? datecs::decodeAnswer(frame) : daisy::decodeAnswer(frame);
}

FrameScan scanAnswer(Family family, std::string_view buffer) {
    return family == Family::Datecs ? datecs::scanAnswer(buffer) : daisy::scanAnswer(buffer);
}

// Writes the highest four bits first, each as a byte from 0x30 to 0x3F: 0x12AB becomes 31 32 3A
// 3B, so digits above 9 are not the letters A to F.
void appendNibbles(Bytes &out, uint16_t value) {
    for (int shift = 12; shift >= 0; shift -= 4)
        out += static_cast<char>(0x30 + ((value >> shift) & 0xF));
}

// The reverse of appendNibbles; anything but exactly four bytes from 0x30 to 0x3F gives nullopt.
std::optional<uint16_t> readNibbles(std::string_view four) {
    if (four.size() != 4)
        return std::nullopt;
    uint16_t value = 0;
    for (char c : four) {
        auto b = detail::u8(c);
        if (b < 0x30 || b > 0x3F)
            return std::nullopt;
        value = static_cast<uint16_t>((value << 4) | (b & 0xF));
    }
    return value;
}

// Bytes count as unsigned, so FF 02 adds up to 0x0101; larger sums keep their low 16 bits.
uint16_t byteSum(std::string_view bytes) {
    uint32_t sum = 0;
    for (char c : bytes)
        sum += detail::u8(c);
    return static_cast<uint16_t>(sum & 0xFFFF);
}

std::string toHex(std::string_view bytes) {
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ' ';
        auto b = detail::u8(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

namespace detail {
// seqOffset is the index of the SEQ byte in the frame. The result is the sequence number with
// kSeqOffset taken off again, the opposite of seqByte.
Result<uint8_t> checkEnvelope(std::string_view frame, size_t seqOffset) {
    if (frame.empty())
        return Error("empty frame");
    if (frame.front() != kStart || frame.back() != kEnd)
        return Error("bad start or end byte");
    if (frame.size() <= seqOffset)
        return Error("frame too short");
    auto seq = u8(frame[seqOffset]);
    if (seq < kSeqOffset)
        return Error("bad SEQ byte");
    return static_cast<uint8_t>(seq - kSeqOffset);
}
// Positions count back from the end, so the caller must pass at least six bytes. In a frame of 10
// the end byte is at 9, the checksum at 5 to 8 and the 05 at 4, and the sum runs over 1 to 4.
Status checkTrailer(std::string_view frame) {
    auto bcc = readNibbles(frame.substr(frame.size() - 5, 4));
    if (!bcc || *bcc != byteSum(frame.substr(1, frame.size() - 6)))
        return Error("bad checksum");
    if (frame[frame.size() - 6] != kEndOfData)
        return Error("missing 05 byte");
    return {};
}

// The frame must already hold the start byte and everything up to the data. The 05 goes in before
// the sum because the checksum covers it, while the start byte is left out.
void finishFrame(Bytes &frame) {
    frame += kEndOfData;
    appendNibbles(frame, byteSum(std::string_view(frame).substr(1)));
    frame += kEnd;
}
} // namespace detail

} // namespace devsim
