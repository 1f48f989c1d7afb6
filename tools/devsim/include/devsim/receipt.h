// The receipt model shared by both families: opening, sales, subtotals, payments, closing
// and cancelling, reports and cash moves. Each family parses its own command data and maps
// the refusals to its own codes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/state.h"

namespace devsim {

// Why the device refuses a command, independent of the family.
enum class Refusal {
    None,
    Syntax,           // the data cannot be read
    FiscalOpen,       // a fiscal receipt is open
    NonFiscalOpen,    // a non-fiscal receipt is open
    ReceiptClosed,    // no receipt is open
    SaleAfterPayment, // a sale after the payment started
    NoSale,           // paying or closing a receipt without a sale
    ZeroAmount,       // a payment on a zero total
    BadVat,           // unknown or disabled VAT group
    ZDue,             // 24 hours passed without a Z report
    ZRequired,        // a Z report must be printed first
    CashTooLow,       // cash out above the cash in the drawer
    PaperOut,
    CoverOpen,
    NotAllowed,  // not allowed in this state
    PluNotReset, // the article has sales since the last Z report
    UnknownArticle,
    NoVatChanges,
    UnknownCommand,
    UnknownParameter,
};

const char *refusalName(Refusal refusal);

// Discount kinds of sale and subtotal commands: 0 none, 1 percent surcharge, 2 percent
// discount, 3 value surcharge, 4 value discount.
struct Discount {
    int kind = 0;
    int64_t value = 0; // hundredths (of a percent for kinds 1 and 2)
};

// Every step that the device executes is also written to the ledger.
struct ReceiptModel {
    DeviceState &state;
    std::string now; // the device clock text, for journal documents
    std::vector<nlohmann::json> &ledger;

    Refusal openFiscal(const std::string &customerCode);
    Refusal openNonFiscal();
    // Adds a sale; the line's amount is computed here.
    Refusal addSale(SaleLine line, Discount discount);
    // Applies an optional discount to the receipt total; `subtotal` receives the new total.
    Refusal subtotal(Discount discount, int64_t &subtotal);
    // Pays `amount` (the rest when absent); `rest` receives what is still due (negative: change).
    Refusal pay(int type, std::optional<int64_t> amount, int64_t &rest);
    // Pays what is still due in cash (`cashType`), then closes and counts the receipt.
    Refusal closeFiscal(int cashType);
    Refusal cancelFiscal();
    Refusal closeNonFiscal();
    Refusal printText(const std::string &text, bool fiscal);
    Refusal printBarcode(int type, const std::string &text);

    // Daily report: `z` closes the day (counters, totals, PLU sales when `resetArticles`).
    void report(const std::string &kind, bool z, bool resetArticles);
    Refusal cashMove(int64_t amount); // positive in, negative out
    int64_t cashPaid(int cashType) const;

private:
    void record(nlohmann::json entry) { ledger.push_back(std::move(entry)); }
    void journal(const std::string &type, int number, std::vector<std::string> lines);
};

bool vatUsable(const DeviceState &state, int index);

} // namespace devsim
