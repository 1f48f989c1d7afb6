#include "grammars.h"

#include <array>
#include <memory>
#include <mutex>

#include <re2/re2.h>

namespace morvane::receipt::detail {

namespace {

// Letter, logical number (1 to 99999), the placeholder block "______,_,__" and its ";".
#define LINE_START(letters)                                                                        \
    "^([" letters "]{1})[,]{1}([1-9][0-9]{0,4})[,]{1}([_]{6}[,]{1}[_]{1}[,]{1}[_]{2})[;]{1}"
// Trailing ";" runs and blanks or tabs.
#define LINE_END "(?:[^\\n\\r\\S]+)?$"

constexpr std::array<std::string_view, 13> kPatterns{
    // S: name, price, quantity, department, a number 1 to 99, VAT, "0", "0", optional unit.
    LINE_START("S|s") "([^\\;\\n\\r\\t]{1,})[;]{1}([-]?[0-9]+(?:\\.[0-9]{1,})?)[;]{1}"
                      "([0-9]+(?:\\.[0-9]{1,})?)[;]{1}([0-99]{1,2})[;]{1}([1-9]{1}[0-9]?)[;]{1}"
                      "([0-99]{1,2}[%]?)[;]{1}[0]{1}[;]{1}[0]{1}[;]{1}"
                      "(?:([A-Za-z0-9]{1,})?(?:[;]{1})?)?(?:[;]){0,}" LINE_END,
    // C: kind, value.
    LINE_START("C|c") "([0-3]{1})[;]{1}([0-9]+(?:\\.[0-9]{1,})?)(?:[;]){1,}" LINE_END,
    // L: no fields.
    LINE_START("L|l") "(?:[;]){0,}" LINE_END,
    // T: optional payment type, optional amount after it.
    LINE_START("T|t") "(?:([0-8]{1})[;](?:([0-9]+(?:\\.[0-9]{1,})?)(?:[;]))?)?(?:[;]){0,}" LINE_END,
    // X, Z: no fields.
    LINE_START("X|Z|x|z") "[;]{1,}" LINE_END,
    // R: kind, a digit 0 or 1, start, end.
    LINE_START("R|r") "([0-6]){1}[;]{1}([0-1]){1}[;]{1}([0-9-]{0,})[;]{1}([0-9-]{0,})[;]{1}[;]{0,"
                      "}" LINE_END,
    // I: type, amount.
    LINE_START("I|i") "([0|1]{1})[;]{1}([0-9]+(?:\\.[0-9]{1,})?)[;]{1,}" LINE_END,
    // P: the text, then up to six fields that are not used.
    LINE_START("P|p") "([^\\;\\n\\r]{1,})(?:(?:[;]{1}[^\\;\\n\\r]{0,})?(?:[;]{1}[^\\;\\n\\r]{0,})?"
                      "(?:[;]{1}[^\\;\\n\\r]{0,})?(?:[;]{1}[^\\;\\n\\r]{0,})?"
                      "(?:[;]{1}[^\\;\\n\\r]{0,})?(?:[;]{1}[^\\;\\n\\r]{0,})?)?"
                      "(?:[;]){1,}" LINE_END,
    // W: styles, text.
    LINE_START("W|w") "([B|b|I|i|U|u|D|d|l|L|C|c|R|r]{0,5})[;]{1}([^;]{1,})(?:[;]){1,}" LINE_END,
    // K: the customer fiscal code.
    LINE_START("K|k") "([^\\;\\r\\n]{1,})(?:[;]){1,}" LINE_END,
    // V: kind, text.
    LINE_START("V|v") "(0|1|2){1}[;]{1}([^;]{1,})(?:[;]){1,}" LINE_END,
    // Q: type, data, optional QR size with its ";".
    LINE_START("Q|q") "([1-4]){1}[;]{1}"
                      "([\\040A-Za-z0-9\\[\\]{}()|/\\\\$&+,:=?@#'<>\\-.^*~%!]{1,}){1}"
                      "[;]{1}([1-8]{0,1}[;]{1})?[;]{0,}" LINE_END,
    // The customer code inside a free text: two letters (optional), blanks, 2 to 10 digits.
    "([A-Z]{1}[A-Z]{1})?(?:[ \\t]*)?([0-9]{2,10})(?:[^\\n\\r]*)",
};

#undef LINE_START
#undef LINE_END

// Each grammar is compiled at its first use, on its own: a receipt of sales and a total needs
// two of the thirteen, and a compile costs more processor time than matching a whole receipt.
const RE2 &compiled(Grammar g) {
    static std::array<std::once_flag, kPatterns.size()> once;
    static std::array<std::unique_ptr<RE2>, kPatterns.size()> all;
    const auto i = static_cast<size_t>(g);
    std::call_once(once[i], [i] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        all[i] = std::make_unique<RE2>(re2::StringPiece(kPatterns[i].data(), kPatterns[i].size()),
                                       options);
    });
    return *all[i];
}

std::optional<std::vector<std::string>> match(Grammar g, std::string_view text,
                                              RE2::Anchor anchor) {
    const RE2 &re = compiled(g);
    if (!re.ok())
        return std::nullopt; // fixed patterns: never happens once the tests pass
    std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
    if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), anchor, groups.data(),
                  static_cast<int>(groups.size())))
        return std::nullopt;
    std::vector<std::string> out;
    out.reserve(groups.size());
    for (const auto &piece : groups)
        out.emplace_back(piece.data() ? std::string(piece.data(), piece.size()) : std::string());
    return out;
}

} // namespace

std::string_view grammarPattern(Grammar g) { return kPatterns[static_cast<size_t>(g)]; }

bool grammarCompiles(Grammar g) { return compiled(g).ok(); }

std::optional<std::vector<std::string>> matchLine(Grammar g, std::string_view line) {
    return match(g, line, RE2::ANCHOR_BOTH);
}

std::optional<std::vector<std::string>> findIn(Grammar g, std::string_view text) {
    return match(g, text, RE2::UNANCHORED);
}

} // namespace morvane::receipt::detail
