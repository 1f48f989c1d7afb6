// The Daisy request and answer frames and the meaning of a Daisy answer's status bytes. Pure.
//
// Request: 01 LEN SEQ CMD DATA 05 BCC(4) 03, LEN = n + 36 (one byte).
// Answer:  01 LEN SEQ CMD DATA 04 STATUS(6) 05 BCC(4) 03, LEN = n + 43.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/device/command.h"

namespace morvane::device {

// The most data a Daisy request can carry: LEN is one byte (n + 36 <= 255).
inline constexpr size_t kDaisyMaxData = 219;
// A command whose data does not fit a Daisy frame.
extern const Error ErrDaisyDataTooLong;

// The request frame; ErrRawDataNull without a data field, ErrDaisyDataTooLong above
// kDaisyMaxData bytes of data.
Result<std::string> encodeDaisy(const Command &cmd);

// Checks and decodes one whole answer frame.
Result<Response> decodeDaisy(std::string_view frame);

// Reading an answer: after the start byte comes one LEN byte, then daisyAnswerRest(LEN)
// bytes. LEN at most 0x20 means no answer follows.
inline constexpr size_t daisyAnswerRest(uint8_t len) { return len - 28u; }

// The first comma-separated field, cut to its first character; "" for empty data.
std::string getErrorCodeFromResponseDaisy(std::string_view data);
// The messages of the six status bytes: the error number of byte 3 first, then the status
// bits of bytes 0, 1, 2, 4 and 5 that are not ignored and have a text.
std::vector<Message> checkStatusForErrorsInDaisy(std::string_view status);
// The data fields without the "F" and "P" markers, trimmed, empty fields kept.
std::vector<std::string> parseResponseDataDaisy(std::string_view data);

// Whether the status bytes say the device refused the command: an error number, or a status
// bit that reports a failure. The bits of a condition the device ran the command in (a Z
// report due, paper out or low) are no refusal: they are warnings for the driver.
bool daisyStatusRefuses(std::string_view status);
// Whether an answer with the given result code and status bytes is an accepted command: "P"
// means the device ran it, whatever the status says; "F" that it did not; any other answer
// (data without a result code) is judged by its status bytes alone.
bool daisyAnswerAccepted(std::string_view resultCode, std::string_view status);

} // namespace morvane::device
