// Text forms the stored memory hands out: standard Base64, XML escaping and the ISO-8859-2
// bytes in which the device keeps journal lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace devsim::store {

// Standard Base64 with "=" padding.
std::string base64Encode(std::string_view bytes);
// Strict decoding of standard padded Base64; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);

// Escapes &, <, >, " and ' for XML text and attribute values.
std::string xmlEscape(std::string_view text);

// UTF-8 text written as ISO-8859-2 bytes; an error names a character that has no such byte.
morvane::Result<std::string> utf8ToLatin2(std::string_view text);
// Bytes as UTF-8 text of one code point per byte (U+0000 to U+00FF), and back.
std::string latin1ToUtf8(std::string_view bytes);
morvane::Result<std::string> utf8ToLatin1(std::string_view text);

} // namespace devsim::store
