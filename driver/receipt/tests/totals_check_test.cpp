// The totals check and the Code 128 measure, on the cases that show their rules.
#include <gtest/gtest.h>

#include "morvane/receipt/code128.h"
#include "morvane/receipt/totals_check.h"

namespace morvane::receipt {
namespace {

using List = std::vector<InstructiuneValidare>;

// The braces fill quantity, operation and value in that order, so all four helpers must change
// together if the fields are reordered.
InstructiuneValidare sale(double q, double p) { return {q, OperatieVanzare, p}; }
InstructiuneValidare adjust(TipOperatieValidare op, double v) { return {-1, op, v}; }
InstructiuneValidare pay(double v) { return {1, OperatieTotal, v}; }
InstructiuneValidare subtotal() { return {0, OperatieSubtotal, 0}; }

TEST(TotalsCheck, ProductsValue) {
    struct Case {
        const char *name;
        List list;
        double value;
    };
    // Traced by hand: 2 x 10 less 10% is 18. After a subtotal the 10% falls on the whole 15 and
    // leaves 13.50, where the last line alone would give 14.50. A second adjustment in a row is
    // dropped, so 10 - 2 stays 8, while a payment standing between a sale and its discount does
    // not part them: 10 - 1 is 9. In the surcharge case 10 becomes 11, then 1 and 0.5 bring it to
    // 12.50.
    for (const auto &c : std::vector<Case>{
             {"percent discount", {sale(2, 10), adjust(OperatieDiscountProcentual, 10)}, 18.00},
             {"discount rounded half away",
              {sale(1, 9.99), adjust(OperatieDiscountProcentual, 15)},
              8.49},
             {"discount on the subtotal",
              {sale(1, 10), sale(1, 5), subtotal(), adjust(OperatieDiscountProcentual, 10)},
              13.50},
             {"second adjustment ignored",
              {sale(1, 10), adjust(OperatieDiscountValoric, 2), adjust(OperatieDiscountValoric, 1)},
              8.00},
             {"payments left out first",
              {sale(1, 10), pay(10), adjust(OperatieDiscountValoric, 1)},
              9.00},
             {"adjustment at the start changes nothing",
              {adjust(OperatieAdaosValoric, 5), sale(1, 10)},
              10.00},
             {"surcharges",
              {sale(1, 10), adjust(OperatieAdaosProcentual, 10), sale(1, 1),
               adjust(OperatieAdaosValoric, 0.5)},
              12.50},
             {"surcharge on the subtotal",
              {sale(2, 2.5), subtotal(), adjust(OperatieAdaosValoric, 1)},
              6.00},
             {"three at 3.33", {sale(3, 3.33)}, 9.99},
         }) {
        // The comparison allows only a few units in the last place, so a result left unrounded,
        // such as 8.4915 for the 15% case, fails.
        EXPECT_DOUBLE_EQ(CalculTotalProduseVandute(c.list), c.value) << c.name;
    }
}

TEST(TotalsCheck, PaymentsCoverTheProducts) {
    List sold{sale(3, 3.33)};
    // Copies the sale list on each call, so payments from one expectation never add up with those
    // of the next.
    auto with = [&](std::initializer_list<double> payments) {
        List l = sold;
        for (double p : payments)
            l.push_back(pay(p));
        return l;
    };
    EXPECT_TRUE(EsteValidaSumaIncasata(with({9.99}), 9.99));
    // One hundredth short is refused, while the overpayment of 10.00 below passes: the payments
    // must reach the total, not equal it.
    EXPECT_FALSE(EsteValidaSumaIncasata(with({9.98}), 9.99));
    EXPECT_TRUE(EsteValidaSumaIncasata(with({10.00}), 9.99));
    EXPECT_TRUE(EsteValidaSumaIncasata(with({5, 4.99}), 9.99));
    // 12.345 is 1235 hundredths: half away from zero after the multiplication.
    EXPECT_TRUE(EsteValidaSumaIncasata(with({12.345}), 12.35));
    // The sale line of 9.99 in the same list does not count towards the money received.
    EXPECT_DOUBLE_EQ(CalculTotalIncasare(with({12.345})), 12.35);
    EXPECT_DOUBLE_EQ(CalculTotalIncasare(with({5, 4.99})), 9.99);
}

// One closing payment of 0 turns the check off, even after a payment of 10. A zero followed by
// another payment leaves it on, also when that other one is zero.
TEST(TotalsCheck, WhenTheCheckIsNeeded) {
    EXPECT_FALSE(EsteNecesaraValidareaSumelorDeVanzare({sale(1, 1), pay(0)}));
    EXPECT_FALSE(EsteNecesaraValidareaSumelorDeVanzare({sale(1, 1), pay(10), pay(0)}));
    EXPECT_TRUE(EsteNecesaraValidareaSumelorDeVanzare({sale(1, 1), pay(0), pay(10)}));
    EXPECT_TRUE(EsteNecesaraValidareaSumelorDeVanzare({sale(1, 1)}));
    EXPECT_TRUE(EsteNecesaraValidareaSumelorDeVanzare({sale(1, 1), pay(1)}));
    EXPECT_TRUE(EsteNecesaraValidareaSumelorDeVanzare({sale(1, 1), pay(0), pay(0)}));
}

TEST(Code128, SymbolCounts) {
    struct Case {
        std::string text;
        int symbols;
    };
    // Digits pack two to a symbol and a change of code set costs one more. "AB123456CD" is 2
    // letters, a switch, 3 pairs, a switch and 2 letters, so 9. An odd run pays a switch and a
    // single digit: 29 digits need 14 + 1 + 1 = 16, more than the 15 of 30 digits. Start, check
    // and stop symbols are not counted, as "ABC" gives 3.
    for (const auto &c : std::vector<Case>{{"", 0},
                                           {"ABC", 3},
                                           {"123456", 3},
                                           {"12345", 4},
                                           {"1234A", 4},
                                           {std::string(28, '7'), 14},
                                           {std::string(29, '7'), 16},
                                           {std::string(30, '7'), 15},
                                           {std::string(14, 'Z'), 14},
                                           {"AB123456CD", 9}}) {
        EXPECT_EQ(code128Symbols(c.text), c.symbols) << c.text;
    }
}

} // namespace
} // namespace morvane::receipt
