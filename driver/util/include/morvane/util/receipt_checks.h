// Checks of receipt file names and sizes, and the decimal cutter of receipt-file amounts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"

namespace morvane {

// The largest receipt file taken in, in bytes (0.2 MB).
inline constexpr int64_t kMaxReceiptFileBytes = 209715;

// True when the name's extension (from the last "." after the last "/", dot included; "" when
// there is none) equals one of `extensions`, letter case ignored.
bool IsPermittedExtension(const std::vector<std::string> &extensions, std::string_view name);

// No error up to kMaxReceiptFileBytes; a larger file gives "Marimea maxima admisa de 0.2MB per
// fisier de bon a fost atinsa la fisierul <path>! Marime actuala <whole MB> MB."
Status VerificaMarimeFisierBon(std::string_view path, int64_t size);

// A decimal-number text with exactly `decimals` decimals: cut (never rounded) or padded with
// zeros; 0 or fewer decimals gives the integer part; a blank text gives "".
std::string TruncateString(std::string_view text, int decimals);

} // namespace morvane
