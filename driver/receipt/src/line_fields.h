// Small readers of receipt-line fields shared by the line validators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::receipt::detail {

// The text cut to its first `limit` bytes when it is longer than that once trimmed; else the
// text unchanged (untrimmed).
std::string cutWhenLonger(std::string_view text, size_t limit);

// A plain decimal number: an optional "-", digits, optionally "." and digits; surrounding
// blanks are not allowed.
std::optional<double> parseNumber(std::string_view text);
// A whole number: an optional sign and digits, nothing else.
std::optional<int64_t> parseWholeNumber(std::string_view text);

bool isBlank(std::string_view text);

} // namespace morvane::receipt::detail
