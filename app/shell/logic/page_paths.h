// Which embedded file a request of the page's scheme names: only exact paths after decoding;
// an encoded slash, a NUL, a "." or ".." segment, an empty segment or a bad escape names none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::app {

// The decoded path ("/index.html") of a request's raw path, or none.
std::optional<std::string> PageFilePath(std::string_view raw_path);
// The content type of an embedded file, by its extension.
std::string_view PageContentType(std::string_view path);
// The security policy's lines joined into one header value ("a; b; c").
std::string PolicyHeader(std::string_view policy_lines);

} // namespace morvane::app
