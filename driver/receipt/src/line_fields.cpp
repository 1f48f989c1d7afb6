/*
 * Turns the text fields of a receipt line into checked values. The two number readers test the
 * shape of the text themselves and then let from_chars convert it, reporting failure as an empty
 * optional so that the caller chooses the error code. The other helpers judge length and blankness
 * after trimming.
 */
#include "line_fields.h"

#include <charconv>

#include "morvane/core/text.h"

namespace morvane::receipt::detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool digitsOnly(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!isDigit(c))
            return false;
    return true;
}

} // namespace

std::string cutWhenLonger(std::string_view text, size_t limit) {
    if (trimSpace(text).size() > limit)
        return std::string(text.substr(0, limit));
    return std::string(text);
}

std::optional<double> parseNumber(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && body[0] == '-')
        body.remove_prefix(1);
    auto dot = body.find('.');
    // The shape is tested first because from_chars for a double also takes "1e5", "inf" and "nan".
    // A bare "12." or ".5" fails too, since both sides of a point need digits.
    if (!digitsOnly(body.substr(0, dot)))
        return std::nullopt;
    if (dot != std::string_view::npos && !digitsOnly(body.substr(dot + 1)))
        return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

std::optional<int64_t> parseWholeNumber(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && (body[0] == '-' || body[0] == '+'))
        body.remove_prefix(1);
    if (!digitsOnly(body))
        return std::nullopt;
    int64_t v = 0;
    // from_chars refuses a leading "+", so it reads the unsigned digits; a value too large for
    // int64_t gives none.
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec != std::errc() || end != body.data() + body.size())
        return std::nullopt;
    return text[0] == '-' ? -v : v;
}

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

} // namespace morvane::receipt::detail
