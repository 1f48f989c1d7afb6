// The sale and payment totals check: pure computation over the amount facts that the receipt
// lines contribute, in receipt order (a receipt file's S, C, L and T lines, or a JSON receipt's
// products, discounts and payments). No device, no state, no failure.
#pragma once

#include <vector>

namespace morvane::receipt {

// The kind of line one amount fact comes from.
enum TipOperatieValidare : int {
    OperatieVanzare = 1,            // sale of `cantitate` at unit price `valoare`
    OperatieDiscountProcentual = 2, // discount of `valoare` percent
    OperatieDiscountValoric = 3,    // discount of the amount `valoare`
    OperatieAdaosProcentual = 4,    // surcharge of `valoare` percent
    OperatieAdaosValoric = 5,       // surcharge of the amount `valoare`
    OperatieTotal = 6,              // payment of the amount `valoare` (0 when none is given)
    OperatieSubtotal = 7,           // subtotal
};

// One amount fact. A discount or surcharge applies to the entry just before it: the sale it
// follows or, after a subtotal, the running total.
struct InstructiuneValidare {
    // The quantity of a sale; -1 on a discount or surcharge; 1 on a payment; 0 on a subtotal.
    double cantitate = 0;
    TipOperatieValidare operatie = OperatieVanzare;
    // The unit price of a sale, the percentage or amount of an adjustment, the paid amount.
    double valoare = 0;

    bool operator==(const InstructiuneValidare &) const = default;
};

// The value of the products sold, rounded to two decimals (payments left out first; only the
// first adjustment right after a sale or a subtotal counts).
double CalculTotalProduseVandute(const std::vector<InstructiuneValidare> &instructions);
// The sum of the payments, rounded to two decimals.
double CalculTotalIncasare(const std::vector<InstructiuneValidare> &instructions);
// Whether the payments must be checked against the products at all: not for a single payment
// without an amount, nor for several payments whose last has no amount while some have one.
bool EsteNecesaraValidareaSumelorDeVanzare(const std::vector<InstructiuneValidare> &instructions);
// Whether the payments cover `productsValue`, compared in whole hundredths.
bool EsteValidaSumaIncasata(const std::vector<InstructiuneValidare> &instructions,
                            double productsValue);

} // namespace morvane::receipt
