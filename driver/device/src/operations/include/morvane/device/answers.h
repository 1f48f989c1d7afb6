// Small helpers of the device operations: one command through the exchange, field access of
// an answer and the number readers the operations share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/device/conn.h"

namespace morvane::device::detail {

// Builds the command with the next sequence number and runs it: the device's answer, valid or
// not, or the failure of the link.
Result<Response> runCommand(ReadWriteCloserConn &link, const CommandRequest &request);

// Field `i` of a field list, or "" when the list is shorter.
inline std::string field(const std::vector<std::string> &fields, size_t i) {
    return i < fields.size() ? fields[i] : std::string();
}

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> parseDecimalInteger(std::string_view s);
// A finite plain decimal number: an optional sign, digits and at most one decimal point (at
// least one digit). "NaN", "inf", exponents and hexadecimal forms are not numbers here.
std::optional<double> parsePlainDecimal(std::string_view s);

// The answer's error texts joined by ", ".
inline Error deviceRefusal(const Response &answer) {
    return Error(answer.GetErrorListAsCommaDelimited());
}

} // namespace morvane::device::detail
