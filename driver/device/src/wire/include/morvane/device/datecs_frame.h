// The Datecs request and answer frames. Pure: bytes in, an answer or a decode error out; a
// command in, bytes out.
//
// Request: 01 LEN(4) SEQ CMD(4) DATA 05 BCC(4) 03, LEN = n + 42.
// Answer:  01 LEN(4) SEQ CMD(4) DATA 04 STATUS(8) 05 BCC(4) 03, LEN = n + 51.
// LEN, CMD and BCC are 16-bit values written as four bytes 0x30 + nibble, most significant
// first; BCC is the sum of the bytes from LEN through 05.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/device/command.h"
#include "morvane/device/control_bytes.h"

namespace morvane::device {

// "raw data is null, nu s-a putut encoda": a command without a data field.
extern const Error ErrRawDataNull;

// Writes `v` as four nibble bytes.
void putNibbles16(std::string &out, uint16_t v);
// The value of four nibble bytes; 0 when one lies outside 0x30..0x3F.
uint16_t nibbleValue16(std::string_view four);

// The request frame, or ErrRawDataNull when the command has no data field.
Result<std::string> encode(const Command &cmd);

// Checks and decodes one whole answer frame.
Result<Response> decode(std::string_view frame, DeviceFamily family = DeviceFamily::Datecs);

// Reading an answer: after the start byte come kDatecsLenBytes bytes of LEN; the rest of the
// frame is datecsAnswerRest(LEN) bytes. LEN at most 0x20 means no answer follows.
inline constexpr size_t kDatecsLenBytes = 4;
inline constexpr size_t datecsAnswerRest(uint16_t len) { return len - 31u; }

// The first TAB-separated field of the data; "" for empty data.
std::string getErrorCodeFromResponse(std::string_view data);
// The data fields without the result code: blank fields dropped, the others stripped of
// surrounding blanks.
std::vector<std::string> parseResponseData(std::string_view data);

} // namespace morvane::device
