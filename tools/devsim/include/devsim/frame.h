// Frames of the two device families: requests the simulator receives and answers it sends.
// The codecs are pure: bytes in, a frame or an error out; no I/O, no clock, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace devsim {

using morvane::Error;
using morvane::Result;
using morvane::Status;

// Raw bytes on the wire (any byte value).
using Bytes = std::string;

enum class Family { Datecs, Daisy };

const char *familyName(Family family);
std::optional<Family> parseFamily(std::string_view name);

constexpr char kStart = 0x01;
constexpr char kEnd = 0x03;
constexpr char kSeparator = 0x04;
constexpr char kEndOfData = 0x05;
constexpr char kNak = 0x15;
constexpr char kSyn = 0x16;
// SEQ bytes carry the sequence number (0 to 222) plus this offset.
constexpr int kSeqOffset = 0x20;
constexpr int kSeqModulus = 223;

// One request: `seq` is the SEQ byte minus 0x20.
struct Request {
    uint8_t seq = 0;
    uint16_t cmd = 0;
    Bytes data;
};

// One answer: it echoes the request's SEQ and command; `status` holds 8 (Datecs) or 6 (Daisy)
// bytes.
struct Answer {
    uint8_t seq = 0;
    uint16_t cmd = 0;
    Bytes data;
    Bytes status;
};

// What the start of a receive buffer (beginning with 0x01) holds.
struct FrameScan {
    enum Kind {
        NeedMore,  // `size` is the number of bytes needed before a decision can be made
        Complete,  // a whole frame of `size` bytes is at the front
        BadLength, // the length field is unreadable or impossible
    };
    Kind kind = NeedMore;
    size_t size = 0;
};

size_t statusSize(Family family);
// A clean status: 0x80 in every byte.
Bytes cleanStatus(Family family);

Bytes encodeRequest(Family family, const Request &request);
Result<Request> decodeRequest(Family family, std::string_view frame);
FrameScan scanRequest(Family family, std::string_view buffer);

Bytes encodeAnswer(Family family, const Answer &answer);
Result<Answer> decodeAnswer(Family family, std::string_view frame);
FrameScan scanAnswer(Family family, std::string_view buffer);

// Nibble encoding of 16-bit values: 4 bytes of 0x30 + nibble, most significant first.
void appendNibbles(Bytes &out, uint16_t value);
// The value of 4 nibble bytes, or nothing when a byte lies outside 0x30 to 0x3F.
std::optional<uint16_t> readNibbles(std::string_view four);
// Sum of the bytes modulo 65536.
uint16_t byteSum(std::string_view bytes);

// Hex text of bytes ("01 30 30"), for logs and test messages.
std::string toHex(std::string_view bytes);

} // namespace devsim
