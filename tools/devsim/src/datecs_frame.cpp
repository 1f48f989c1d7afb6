// Datecs frames. Request: 01 LEN(4) SEQ CMD(4) DATA 05 BCC(4) 03 with LEN = n + 42.
// Answer: 01 LEN(4) SEQ CMD(4) DATA 04 STATUS(8) 05 BCC(4) 03 with LEN = n + 51.
// LEN, CMD and BCC are nibble-encoded; BCC is the sum of the bytes from LEN through 05.
#include "frame_internal.h"

namespace devsim::datecs {
namespace {

// The overhead is LEN for an empty data field, so it is also the smallest valid LEN. Less 26, it
// gives the shortest frames: 16 bytes for a request, 25 for an answer.
constexpr size_t kRequestOverhead = 42;
constexpr size_t kAnswerOverhead = 51;
constexpr size_t kStatusBytes = 8;
// A whole frame is LEN - 26 bytes long, for requests and answers alike.
constexpr size_t kLenToSize = 26;

FrameScan scan(std::string_view buffer, size_t overhead) {
    // Five bytes are the start byte and the four LEN characters, the least from which a size can
    // be told.
    if (buffer.size() < 5)
        return {FrameScan::NeedMore, 5};
    auto len = readNibbles(buffer.substr(1, 4));
    // Unreadable nibbles and a LEN below the overhead are both bad. The order keeps the unsigned
    // subtraction below from wrapping: LEN 45 gives 19 bytes.
    if (!len || *len < overhead)
        return {FrameScan::BadLength, 1};
    size_t size = *len - kLenToSize;
    if (buffer.size() < size)
        return {FrameScan::NeedMore, size};
    return {FrameScan::Complete, size};
}

// Both decoders check the minimum size first, so the LEN and CMD positions lie inside the frame.
Result<uint16_t> checkLengthAndSum(std::string_view frame, size_t overhead) {
    auto len = readNibbles(frame.substr(1, 4));
    if (!len || *len < overhead || frame.size() != *len - kLenToSize)
        return Error("bad length");
    TRY(detail::checkTrailer(frame));
    auto cmd = readNibbles(frame.substr(6, 4));
    if (!cmd || *cmd == 0)
        return Error("bad command number");
    return *cmd;
}

} // namespace

Bytes encodeRequest(const Request &request) {
    Bytes frame;
    frame += kStart;
    appendNibbles(frame, static_cast<uint16_t>(request.data.size() + kRequestOverhead));
    frame += detail::seqByte(request.seq);
    appendNibbles(frame, request.cmd);
    frame += request.data;
    detail::finishFrame(frame);
    return frame;
}

Result<Request> decodeRequest(std::string_view frame) {
    // SEQ stands at index 5, after the start byte and the four LEN characters.
    auto seq = TRY(detail::checkEnvelope(frame, 5));
    if (frame.size() < 16)
        return Error("bad length");
    auto cmd = TRY(checkLengthAndSum(frame, kRequestOverhead));
    // Ten bytes precede the data and six follow it.
    return Request{seq, cmd, Bytes(frame.substr(10, frame.size() - 16))};
}

FrameScan scanRequest(std::string_view buffer) { return scan(buffer, kRequestOverhead); }

Bytes encodeAnswer(const Answer &answer) {
    Bytes frame;
    frame += kStart;
    appendNibbles(frame, static_cast<uint16_t>(answer.data.size() + kAnswerOverhead));
    frame += detail::seqByte(answer.seq);
    appendNibbles(frame, answer.cmd);
    frame += answer.data;
    frame += kSeparator;
    Bytes status = answer.status;
    // Brings the status to eight bytes, padding with 0x80 or cutting, since decodeAnswer finds the
    // fields by counting from the frame size.
    status.resize(kStatusBytes, static_cast<char>(0x80));
    frame += status;
    detail::finishFrame(frame);
    return frame;
}

Result<Answer> decodeAnswer(std::string_view frame) {
    auto seq = TRY(detail::checkEnvelope(frame, 5));
    if (frame.size() < 25)
        return Error("bad length");
    auto cmd = TRY(checkLengthAndSum(frame, kAnswerOverhead));
    // A 30-byte answer has n = 5: data at 10 to 14, the 04 at 15 and the status at 16 to 23.
    size_t n = frame.size() - 25;
    Bytes data(frame.substr(10, n));
    // TAB is the only control byte allowed, so a 04 or 05 within the data is refused before the
    // separator is checked.
    for (char c : data)
        if (detail::u8(c) < 0x20 && c != '\t')
            return Error("bad data byte");
    if (frame[10 + n] != kSeparator)
        return Error("missing 04 byte");
    return Answer{seq, cmd, std::move(data), Bytes(frame.substr(11 + n, kStatusBytes))};
}

FrameScan scanAnswer(std::string_view buffer) { return scan(buffer, kAnswerOverhead); }

} // namespace devsim::datecs
