// Family-specific codecs behind the dispatch of frame.h.
#pragma once

#include "devsim/frame.h"

namespace devsim::datecs {
Bytes encodeRequest(const Request &request);
Result<Request> decodeRequest(std::string_view frame);
FrameScan scanRequest(std::string_view buffer);
Bytes encodeAnswer(const Answer &answer);
Result<Answer> decodeAnswer(std::string_view frame);
FrameScan scanAnswer(std::string_view buffer);
} // namespace devsim::datecs

namespace devsim::daisy {
Bytes encodeRequest(const Request &request);
Result<Request> decodeRequest(std::string_view frame);
FrameScan scanRequest(std::string_view buffer);
Bytes encodeAnswer(const Answer &answer);
Result<Answer> decodeAnswer(std::string_view frame);
FrameScan scanAnswer(std::string_view buffer);
} // namespace devsim::daisy

namespace devsim::detail {
inline uint8_t u8(char c) { return static_cast<uint8_t>(c); }
inline char seqByte(uint8_t seq) { return static_cast<char>(seq % kSeqModulus + kSeqOffset); }
// Checks shared by both families: start and end bytes, SEQ range.
Result<uint8_t> checkEnvelope(std::string_view frame, size_t seqOffset);
// The checksum over LEN through 05, and the 05 byte before it.
Status checkTrailer(std::string_view frame);
// Appends 05, the checksum and 03.
void finishFrame(Bytes &frame);
} // namespace devsim::detail
