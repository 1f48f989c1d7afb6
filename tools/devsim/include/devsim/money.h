// Fixed-point amounts: money in hundredths (bani), quantities in thousandths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devsim {

// Reads an optionally signed decimal text with at most `decimals` digits after the point
// ("2.5" with 2 decimals is 250). Nothing for any other text.
std::optional<int64_t> parseFixed(std::string_view text, int decimals);
// Writes a fixed-point value with exactly `decimals` decimals ("-3.00").
std::string formatFixed(int64_t value, int decimals);

inline std::optional<int64_t> parseMoney(std::string_view text) { return parseFixed(text, 2); }
inline std::string formatMoney(int64_t cents) { return formatFixed(cents, 2); }

// price (hundredths) x quantity (thousandths), rounded half away from zero to hundredths.
int64_t lineAmount(int64_t priceCents, int64_t quantityMilli);
// `percent` (hundredths of a percent) of an amount, rounded half away from zero.
int64_t percentOf(int64_t cents, int64_t percentHundredths);

// Whole decimal number, or nothing.
std::optional<int64_t> parseInteger(std::string_view text);
std::string trim(std::string_view text);

} // namespace devsim
