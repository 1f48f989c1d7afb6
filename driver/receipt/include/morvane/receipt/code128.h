// The Code 128 length measure shared by the barcode checks of receipt files and JSON receipts.
#pragma once

#include <string_view>

namespace morvane::receipt {

// The smallest number of Code 128 data symbols that encode the text's bytes: one symbol per
// byte in the character code set, one per pair of adjacent digits in the numeric set, one per
// change of set; the first set, start, check and stop symbols are free.
int code128Symbols(std::string_view text);

} // namespace morvane::receipt
