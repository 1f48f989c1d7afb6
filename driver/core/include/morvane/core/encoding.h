// The text encodings the driver shares: HTML escaping, standard Base64 both ways, hexadecimal
// digits read and lower-case hexadecimal written, and the check of a UUID's text form. Each is
// written once here; the callers (configuration pages, HTTP listings and credentials, device
// transfers, cloud messages, release signatures) use these.
#pragma once

#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane {

// The text with "&", "<", ">", '"' and "'" written as "&amp;", "&lt;", "&gt;", "&#34;" and
// "&#39;", and a NUL byte as U+FFFD, so that it stands as text in an element or an attribute.
std::string EscapeHtml(std::string_view text);

// Standard Base64 with "=" padding, no line breaks.
std::string Base64Encode(std::string_view data);

// The strict inverse of Base64Encode: the standard alphabet with "=" padding and nothing else,
// so that a text some lax decoder would take (blanks, misplaced or missing padding) is refused
// with "illegal base64 data at input byte <n>".
Result<std::string> Base64Decode(std::string_view text);

// Standard Base64 read up to its first fault, as the Basic credentials of a request are: the
// bytes of the whole four-character groups before it (and of a padded last group), with line
// breaks skipped.
std::string Base64DecodePrefix(std::string_view text);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int HexValue(char c);

// Every byte as two lower-case hexadecimal digits.
std::string HexLower(std::string_view bytes);

// True for the 36-character form of a UUID: hexadecimal digits of either case in groups of
// 8, 4, 4, 4 and 12 separated by "-".
bool ValidUUID(std::string_view text);

} // namespace morvane
