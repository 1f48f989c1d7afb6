/*
 * Adds up the value of the products sold and the money paid from one flat list of receipt
 * instructions, and compares the two. Entries with OperatieTotal are the payments; the others, in
 * their order, make up the product total. Position carries meaning, since an adjustment acts on
 * the entry just before it. The functions keep no state, and a caller passes the product total
 * into the payment check itself.
 */
#include "morvane/receipt/totals_check.h"

#include <cmath>
#include <cstddef>

namespace morvane::receipt {

namespace {

bool isAdjustment(TipOperatieValidare op) {
    return op == OperatieDiscountProcentual || op == OperatieDiscountValoric ||
           op == OperatieAdaosProcentual || op == OperatieAdaosValoric;
}

// Evaluated exactly in this order: p × A, / 100, × 100, rounded half away from zero, / 100.
double percentOf(double amount, double percent) {
    // For 15 percent of 9.99 this gives 1.4985, which is 149.85 hundredths, rounded to 150, so
    // 1.50.
    return std::round(percent * amount / 100 * 100) / 100;
}

double adjusted(double amount, const InstructiuneValidare &adjustment) {
    double v = adjustment.valoare;
    switch (adjustment.operatie) {
    case OperatieDiscountProcentual:
        return amount - percentOf(amount, v);
    case OperatieDiscountValoric:
        return amount - v;
    case OperatieAdaosProcentual:
        return amount + percentOf(amount, v);
    case OperatieAdaosValoric:
        return amount + v;
    default:
        return amount;
    }
}

double roundedToHundredths(double v) { return std::round(v * 100) / 100; }

// The pointers refer to the caller's list, which must stay alive and unchanged while they are
// used.
std::vector<const InstructiuneValidare *> payments(const std::vector<InstructiuneValidare> &list) {
    std::vector<const InstructiuneValidare *> out;
    for (const auto &i : list)
        if (i.operatie == OperatieTotal)
            out.push_back(&i);
    return out;
}

} // namespace

// Payments are dropped first, so that one standing between a sale and its adjustment does not part
// them. A sale of 2 × 10 with a 10 percent discount gives 18; a subtotal and a value discount of 3
// after it give 15.
double CalculTotalProduseVandute(const std::vector<InstructiuneValidare> &instructions) {
    std::vector<const InstructiuneValidare *> kept;
    for (const auto &i : instructions)
        if (i.operatie != OperatieTotal)
            kept.push_back(&i);
    double sum = 0;
    for (size_t k = 0; k < kept.size(); ++k) {
        const auto &entry = *kept[k];
        if (entry.operatie == OperatieVanzare) {
            double line = entry.cantitate * entry.valoare;
            // Just the one adjustment right after the sale changes its line; a second in a row
            // follows neither a sale nor a subtotal and has no effect.
            if (k + 1 < kept.size() && isAdjustment(kept[k + 1]->operatie))
                line = adjusted(line, *kept[k + 1]);
            sum += line;
        } else if (isAdjustment(entry.operatie) && k > 0 &&
                   kept[k - 1]->operatie == OperatieSubtotal) {
            // After a subtotal the adjustment applies to the whole sum so far, not to one line.
            sum = adjusted(sum, entry);
        }
    }
    return roundedToHundredths(sum);
}

double CalculTotalIncasare(const std::vector<InstructiuneValidare> &instructions) {
    double sum = 0;
    for (const auto *p : payments(instructions))
        sum += p->valoare;
    return roundedToHundredths(sum);
}

bool EsteNecesaraValidareaSumelorDeVanzare(const std::vector<InstructiuneValidare> &instructions) {
    auto list = payments(instructions);
    double sum = 0;
    for (const auto *p : list)
        sum += p->valoare;
    // With no payments, -1 keeps the value apart from a real last payment of zero, and the
    // function returns true.
    double last = list.empty() ? -1 : list.back()->valoare;
    if (list.size() == 1 && sum == 0)
        return false;
    if (list.size() > 1 && sum > 0 && last == 0)
        return false;
    return true;
}

bool EsteValidaSumaIncasata(const std::vector<InstructiuneValidare> &instructions,
                            double productsValue) {
    double paid = 0;
    for (const auto *p : payments(instructions))
        paid += p->valoare;
    // Both sides are compared as whole hundredths, so 0.1 + 0.2 covers 0.3 despite binary
    // fractions. Paying more than the products cost also passes.
    return std::round(paid * 100) >= std::round(100 * productsValue);
}

} // namespace morvane::receipt
