// Value syntax of the command line: whole numbers with the 0x, 0o, 0b and leading-0 prefixes
// and "_" between digits, decimal numbers (also with a hexadecimal mantissa and a "p" exponent),
// and the switch words 1, t, true, 0, f, false in their usual letter cases. Errors are
// "parse error" and "value out of range".
#pragma once

#include <cstdint>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::cli::detail {

Result<bool> parseSwitchValue(std::string_view s);
Result<std::int64_t> parseWholeNumber(std::string_view s);
Result<std::uint64_t> parseUnsignedNumber(std::string_view s);
// Only finite amounts: "inf", "nan" and an overflow to infinity are refused.
Result<double> parseDecimalNumber(std::string_view s);

} // namespace morvane::cli::detail
