/*
 * Does money and quantity arithmetic on scaled 64-bit integers, so that no binary fraction ever
 * enters an amount. Text is parsed into and formatted from such integers with a given number of
 * decimals, and products are rounded once, at the final division.
 */
#include "devsim/money.h"

#include <cstdlib>

namespace devsim {
namespace {

// Rounds halves away from zero on both sides: 15 / 10 gives 2 and -15 / 10 gives -2. The
// denominator must be positive.
int64_t divideRounded(int64_t numerator, int64_t denominator) {
    int64_t half = denominator / 2;
    return numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator);
}

int64_t pow10(int n) {
    int64_t v = 1;
    while (n-- > 0)
        v *= 10;
    return v;
}

} // namespace

// With two decimals "12.5" gives 1250. A sign is allowed, but "", ".5" and "5." give nullopt.
std::optional<int64_t> parseFixed(std::string_view text, int decimals) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    auto point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    // Surplus decimals are refused, not rounded. The limit of 12 digits leaves room for scaling
    // within 64 bits at small values of decimals.
    if (whole.empty() || whole.size() > 12 || static_cast<int>(fraction.size()) > decimals)
        return std::nullopt;
    if (point != std::string_view::npos && fraction.empty())
        return std::nullopt;
    int64_t value = 0;
    for (char c : whole) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    int64_t frac = 0;
    for (char c : fraction) {
        if (c < '0' || c > '9')
            return std::nullopt;
        frac = frac * 10 + (c - '0');
    }
    // Fills up the missing places: in "12.5" the fraction 5 becomes 50.
    frac *= pow10(decimals - static_cast<int>(fraction.size()));
    value = value * pow10(decimals) + frac;
    return negative ? -value : value;
}

std::string formatFixed(int64_t value, int decimals) {
    int64_t scale = pow10(decimals);
    // The sign is handled apart because -5 / 100 is 0 and would lose it; -5 with two decimals
    // gives "-0.05".
    int64_t magnitude = value < 0 ? -value : value;
    std::string out = value < 0 ? "-" : "";
    out += std::to_string(magnitude / scale);
    if (decimals > 0) {
        std::string frac = std::to_string(magnitude % scale);
        out += '.';
        out += std::string(static_cast<size_t>(decimals) - frac.size(), '0') + frac;
    }
    return out;
}

// Quantity is in thousandths: 333 cents times 1500 is 499500, which rounds to 500 cents.
int64_t lineAmount(int64_t priceCents, int64_t quantityMilli) {
    return divideRounded(priceCents * quantityMilli, 1000);
}

// Percent is in hundredths: 5.50% is 550, and of 1250 cents that is 68.75, rounded to 69.
int64_t percentOf(int64_t cents, int64_t percentHundredths) {
    return divideRounded(cents * percentHundredths, 10000);
}

std::optional<int64_t> parseInteger(std::string_view text) {
    auto value = parseFixed(text, 0);
    return value;
}

std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n'))
        ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' ||
                     text[e - 1] == '\n'))
        --e;
    return std::string(text.substr(b, e - b));
}

} // namespace devsim
