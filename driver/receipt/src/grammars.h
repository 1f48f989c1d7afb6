// The line grammars of receipt files, compiled once in Latin-1 mode so that any byte of a
// CP1250 file is one character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::receipt::detail {

enum class Grammar : int {
    Sale,
    Discount,
    Subtotal,
    Total,
    ReportXZ,
    Reports,
    Cash,
    FreeText,
    StyledText,
    FiscalCode,
    Display,
    Barcode,
    CustomerCodeInText
};

// The pattern text of a grammar, and whether it compiled.
std::string_view grammarPattern(Grammar g);
bool grammarCompiles(Grammar g);

// The capture groups of a whole-line match (index 0 is the whole line; a group that took no
// part is empty), or none when the line does not match.
std::optional<std::vector<std::string>> matchLine(Grammar g, std::string_view line);

// The leftmost match of the grammar anywhere in the text (for the customer code in a text).
std::optional<std::vector<std::string>> findIn(Grammar g, std::string_view text);

// Capture group numbers shared by every line grammar.
inline constexpr size_t kGroupLogicalNumber = 2;
inline constexpr size_t kGroupFirstField = 4;

} // namespace morvane::receipt::detail
