// Daisy frames. Request: 01 LEN SEQ CMD DATA 05 BCC(4) 03 with LEN = n + 36 (one byte).
// Answer: 01 LEN SEQ CMD DATA 04 STATUS(6) 05 BCC(4) 03 with LEN = n + 43.
// BCC is the nibble-encoded sum of the bytes from LEN through 05.
#include "frame_internal.h"

namespace devsim::daisy {
namespace {

constexpr size_t kRequestOverhead = 36;
constexpr size_t kAnswerOverhead = 43;
constexpr size_t kStatusBytes = 6;
// A frame is LEN - 26 bytes long: a request without data has LEN 36 and takes 10 bytes, an answer
// without data has LEN 43 and takes 17.
constexpr size_t kLenToSize = 26;
// The largest data field a one-byte LEN can describe.
constexpr size_t kMaxRequestData = 255 - kRequestOverhead;
constexpr size_t kMaxAnswerData = 255 - kAnswerOverhead;

// Judges the buffer by its LEN byte alone; the start byte, the sum and the trailer are left to the
// decoders.
FrameScan scan(std::string_view buffer, size_t overhead) {
    if (buffer.size() < 2)
        return {FrameScan::NeedMore, 2};
    size_t len = detail::u8(buffer[1]);
    // This test must come before the subtraction, which is unsigned and would wrap for LEN below
    // 26. For a request, LEN 40 passes and gives 14 bytes, four of them data.
    if (len < overhead)
        return {FrameScan::BadLength, 1};
    size_t size = len - kLenToSize;
    if (buffer.size() < size)
        return {FrameScan::NeedMore, size};
    return {FrameScan::Complete, size};
}

// Reads bytes 1 and 3 directly, so the decoders compare the frame with the minimum size before
// calling it.
Result<uint16_t> checkLengthAndSum(std::string_view frame, size_t overhead) {
    size_t len = detail::u8(frame[1]);
    if (len < overhead || frame.size() != len - kLenToSize)
        return Error("bad length");
    TRY(detail::checkTrailer(frame));
    uint16_t cmd = detail::u8(frame[3]);
    if (cmd == 0)
        return Error("bad command number");
    return cmd;
}

} // namespace

Bytes encodeRequest(const Request &request) {
    // Data past 219 bytes is cut off, so that LEN still fits in one byte.
    Bytes data = request.data.substr(0, kMaxRequestData);
    Bytes frame;
    frame += kStart;
    frame += static_cast<char>(data.size() + kRequestOverhead);
    frame += detail::seqByte(request.seq);
    frame += static_cast<char>(request.cmd & 0xFF);
    frame += data;
    detail::finishFrame(frame);
    return frame;
}

Result<Request> decodeRequest(std::string_view frame) {
    auto seq = TRY(detail::checkEnvelope(frame, 2));
    if (frame.size() < 10)
        return Error("bad length");
    auto cmd = TRY(checkLengthAndSum(frame, kRequestOverhead));
    // Four bytes precede the data and six follow it, hence offset 4 and size - 10.
    return Request{seq, cmd, Bytes(frame.substr(4, frame.size() - 10))};
}

FrameScan scanRequest(std::string_view buffer) { return scan(buffer, kRequestOverhead); }

Bytes encodeAnswer(const Answer &answer) {
    Bytes data = answer.data.substr(0, kMaxAnswerData);
    Bytes frame;
    frame += kStart;
    frame += static_cast<char>(data.size() + kAnswerOverhead);
    frame += detail::seqByte(answer.seq);
    frame += static_cast<char>(answer.cmd & 0xFF);
    frame += data;
    frame += kSeparator;
    Bytes status = answer.status;
    // A short status is padded with 0x80 and a long one is cut, so the field keeps its six bytes.
    status.resize(kStatusBytes, static_cast<char>(0x80));
    frame += status;
    detail::finishFrame(frame);
    return frame;
}

Result<Answer> decodeAnswer(std::string_view frame) {
    auto seq = TRY(detail::checkEnvelope(frame, 2));
    if (frame.size() < 17)
        return Error("bad length");
    auto cmd = TRY(checkLengthAndSum(frame, kAnswerOverhead));
    size_t n = frame.size() - 17;
    Bytes data(frame.substr(4, n));
    // TAB, LF and CR are the only control bytes let through, so a 04 or 05 inside the data is
    // refused here.
    for (char c : data)
        if (detail::u8(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return Error("bad data byte");
    if (frame[4 + n] != kSeparator)
        return Error("missing 04 byte");
    return Answer{seq, cmd, std::move(data), Bytes(frame.substr(5 + n, kStatusBytes))};
}

FrameScan scanAnswer(std::string_view buffer) { return scan(buffer, kAnswerOverhead); }

} // namespace devsim::daisy
