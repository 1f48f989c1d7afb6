// The Base64 of the device's chunked transfers (the ANAF files and the journal's records):
// the standard alphabet with "=" padding and nothing else, so that a text some lax decoder
// would take (blanks, misplaced or missing padding) is refused.
#pragma once

#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::device {

// The decoded bytes, or "illegal base64 data at input byte <n>".
Result<std::string> decodeBase64(std::string_view text);

} // namespace morvane::device
