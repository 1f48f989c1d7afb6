/*
 * Keeps the rules of fiscal and non-fiscal receipts, reports and cash moves, working on one shared
 * device state. At most one receipt is open at a time: it is opened, filled with lines, sales and
 * payments, then closed or cancelled, which writes it to the journal where due and resets
 * state.receipt. An operation checks first and returns a Refusal, or changes the state, emits a
 * structured record and returns None. A Z report stores the daily totals and starts the next
 * period. Journal entries are built from the current state, so they must be written before that
 * state is cleared.
 */
#include "devsim/receipt.h"

#include "devsim/money.h"
#include "devsim/state.h"

namespace devsim {

// The enum value is the index into the table, so names must follow the order of Refusal and have
// an entry for each value.
const char *refusalName(Refusal refusal) {
    static const char *names[] = {"none",
                                  "syntax",
                                  "fiscal_open",
                                  "nonfiscal_open",
                                  "receipt_closed",
                                  "sale_after_payment",
                                  "no_sale",
                                  "zero_amount",
                                  "bad_vat",
                                  "z_due",
                                  "z_required",
                                  "cash_too_low",
                                  "paper_out",
                                  "cover_open",
                                  "not_allowed",
                                  "plu_not_reset",
                                  "unknown_article",
                                  "no_vat_changes",
                                  "unknown_command",
                                  "unknown_parameter"};
    return names[static_cast<int>(refusal)];
}

// VAT groups are numbered from 1 while the vector starts at 0. A group that exists but is set to
// kVatDisabled is not usable either.
bool vatUsable(const DeviceState &state, int index) {
    return index >= 1 && index <= static_cast<int>(state.vats.size()) &&
           state.vats[static_cast<size_t>(index - 1)] != kVatDisabled;
}

namespace {

// For operations that need no receipt open: the refusal tells which kind is in the way.
Refusal openState(const OpenReceipt &r) {
    if (r.kind == OpenReceipt::Kind::Fiscal)
        return Refusal::FiscalOpen;
    if (r.kind == OpenReceipt::Kind::NonFiscal)
        return Refusal::NonFiscalOpen;
    return Refusal::None;
}

// Kinds 1 and 2 add or take off a percentage in hundredths, 3 and 4 a fixed amount in cents; any
// other kind, such as 0, changes nothing. Kind 2 with value 1000 is 10% off and turns 1000 cents
// into 900.
int64_t applyDiscount(int64_t amount, Discount d) {
    switch (d.kind) {
    case 1:
        return amount + percentOf(amount, d.value);
    case 2:
        return amount - percentOf(amount, d.value);
    case 3:
        return amount + d.value;
    case 4:
        return amount - d.value;
    default:
        return amount;
    }
}

// Spreads a change of the total over the VAT groups in proportion, the rest on the last group
// that has sales.
void spread(std::vector<int64_t> &groups, int64_t before, int64_t change) {
    // before is the divisor below, so it must not be zero; the groups are expected to add up to
    // it.
    if (before == 0 || change == 0)
        return;
    int64_t given = 0;
    size_t last = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i] == 0)
            continue;
        // Integer division drops the fraction of each part. For groups 300 and 700 with a change
        // of -101 the parts are -30 and -70.
        int64_t part = groups[i] * change / before;
        groups[i] += part;
        given += part;
        last = i;
    }
    // Puts the lost cents back, so the groups add up to the new total: in the example given is
    // -100, the last group takes the missing -1, and the result is 270 and 629.
    groups[last] += change - given;
}

} // namespace

// A due Z report blocks new fiscal receipts, though not non-fiscal ones.
Refusal ReceiptModel::openFiscal(const std::string &customerCode) {
    if (auto r = openState(state.receipt); r != Refusal::None)
        return r;
    if (state.zDue)
        return Refusal::ZDue;
    OpenReceipt receipt;
    receipt.kind = OpenReceipt::Kind::Fiscal;
    // The number is only borrowed here. state.receiptNumber moves on when the receipt is closed,
    // or cancelled with sales, so an empty cancelled receipt leaves no gap.
    receipt.number = state.receiptNumber + 1;
    receipt.customerCode = customerCode;
    // One total for each VAT group, so that addSale can index by group number.
    receipt.vatTotals.assign(state.vats.size(), 0);
    receipt.lines = state.headerLines;
    if (!customerCode.empty())
        receipt.lines.push_back("CIF CLIENT: " + customerCode);
    state.receipt = std::move(receipt);
    record({{"op", "receipt_open"},
            {"receipt", state.receipt.number},
            {"customerCode", bytesToJsonText(customerCode)}});
    return Refusal::None;
}

// Non-fiscal receipts count in a series of their own, which closeNonFiscal moves on.
Refusal ReceiptModel::openNonFiscal() {
    if (auto r = openState(state.receipt); r != Refusal::None)
        return r;
    OpenReceipt receipt;
    receipt.kind = OpenReceipt::Kind::NonFiscal;
    receipt.number = state.nonFiscalNumber + 1;
    receipt.lines = state.headerLines;
    receipt.lines.push_back("BON NEFISCAL");
    state.receipt = std::move(receipt);
    record({{"op", "nonfiscal_open"}, {"receipt", state.receipt.number}});
    return Refusal::None;
}

// The checks run before anything changes, so a refused sale leaves the receipt as it was. line is
// taken by value because its amount is filled in here.
Refusal ReceiptModel::addSale(SaleLine line, Discount discount) {
    auto &r = state.receipt;
    if (r.kind == OpenReceipt::Kind::NonFiscal)
        return Refusal::NonFiscalOpen;
    if (!r.fiscal())
        return Refusal::ReceiptClosed;
    if (r.paymentStarted())
        return Refusal::SaleAfterPayment;
    // Has to pass before vatTotals is indexed with vat - 1 below.
    if (!vatUsable(state, line.vat))
        return Refusal::BadVat;
    if (line.quantity <= 0)
        return Refusal::Syntax;
    // The discount applies to the rounded line amount: 250 cents times 1.500 is 375, and 10% off
    // takes 38 (37.5 rounded), leaving 337.
    line.amount = applyDiscount(lineAmount(line.price, line.quantity), discount);
    r.total += line.amount;
    r.vatTotals[static_cast<size_t>(line.vat - 1)] += line.amount;
    r.lines.push_back(line.name + " " + formatFixed(line.quantity, 3) + " x " +
                      formatMoney(line.price) + " = " + formatMoney(line.amount));
    record({{"op", "sale"},
            {"receipt", r.number},
            {"name", bytesToJsonText(line.name)},
            {"vat", line.vat},
            {"price", formatMoney(line.price)},
            {"quantity", formatFixed(line.quantity, 3)},
            {"amount", formatMoney(line.amount)},
            {"department", bytesToJsonText(line.department)},
            {"unit", bytesToJsonText(line.unit)},
            {"plu", line.plu}});
    // Moved from last, since the printed line and the record above still read it.
    r.sales.push_back(std::move(line));
    return Refusal::None;
}

// The output parameter is set only on success.
Refusal ReceiptModel::subtotal(Discount discount, int64_t &subtotal) {
    auto &r = state.receipt;
    if (!r.fiscal())
        return r.open() ? Refusal::NonFiscalOpen : Refusal::ReceiptClosed;
    // Once payment has begun a plain subtotal is still allowed, but a discount would change the
    // total that is being paid.
    if (r.paymentStarted() && discount.kind != 0)
        return Refusal::SaleAfterPayment;
    int64_t after = applyDiscount(r.total, discount);
    // Must run before r.total is overwritten, because it needs the old total to work out the
    // shares; this keeps the VAT totals in step with the receipt total.
    spread(r.vatTotals, r.total, after - r.total);
    r.total = after;
    r.lines.push_back("SUBTOTAL " + formatMoney(r.total));
    subtotal = r.total;
    record({{"op", "subtotal"},
            {"receipt", r.number},
            {"amount", formatMoney(r.total)},
            {"discountKind", discount.kind},
            {"discount", formatMoney(discount.value)}});
    return Refusal::None;
}

// Several payments may add up. For a total of 1000, paying 600 leaves a rest of 400; a further 500
// makes it -100, which is the change due to the customer.
Refusal ReceiptModel::pay(int type, std::optional<int64_t> amount, int64_t &rest) {
    auto &r = state.receipt;
    if (!r.fiscal())
        return r.open() ? Refusal::NonFiscalOpen : Refusal::ReceiptClosed;
    if (r.sales.empty())
        return Refusal::NoSale;
    if (r.total <= 0)
        return Refusal::ZeroAmount;
    int64_t due = r.total - r.paid;
    // Fully paid already, so there is nothing left to pay.
    if (due <= 0)
        return Refusal::NotAllowed;
    // No amount means paying exactly what is left.
    int64_t paid = amount.value_or(due);
    if (paid < 0)
        return Refusal::Syntax;
    r.payments.push_back({type, paid});
    r.paid += paid;
    r.lines.push_back("PLATA " + std::to_string(type) + " " + formatMoney(paid));
    rest = r.total - r.paid;
    record({{"op", "payment"},
            {"receipt", r.number},
            {"type", type},
            {"amount", formatMoney(paid)},
            {"rest", formatMoney(rest)}});
    return Refusal::None;
}

// Gives the cash that stays in the drawer. With a total of 1000, 600 paid by card and 500 in cash,
// 100 goes back as change and the result is 400.
int64_t ReceiptModel::cashPaid(int cashType) const {
    int64_t cash = 0;
    for (auto &p : state.receipt.payments)
        if (p.type == cashType)
            cash += p.amount;
    // Change is given back in cash.
    int64_t change = state.receipt.paid - state.receipt.total;
    return cash - (change > 0 ? change : 0);
}

// Ends the receipt and books it: cash, daily VAT totals, receipt number and the count for the next
// Z report.
Refusal ReceiptModel::closeFiscal(int cashType) {
    auto &r = state.receipt;
    if (!r.fiscal())
        return r.open() ? Refusal::NonFiscalOpen : Refusal::ReceiptClosed;
    if (r.sales.empty())
        return Refusal::NoSale;
    // Whatever is still unpaid is settled with cashType, through pay, so it gets its own payment
    // line and record. A receipt whose total is zero skips this and closes without payment.
    if (r.paid < r.total) {
        int64_t rest = 0;
        if (auto refused = pay(cashType, std::nullopt, rest); refused != Refusal::None)
            return refused;
    }
    state.cashSum += cashPaid(cashType);
    // Bounded by both sizes, as the daily totals may hold fewer groups than the receipt.
    for (size_t i = 0; i < r.vatTotals.size() && i < state.dailyVatTotals.size(); ++i)
        state.dailyVatTotals[i] += r.vatTotals[i];
    state.receiptNumber = r.number;
    state.receiptsInZ += 1;
    r.lines.push_back("TOTAL " + formatMoney(r.total));
    r.lines.insert(r.lines.end(), state.footerLines.begin(), state.footerLines.end());
    // journal takes the sales and payments from state.receipt, and r refers to that same object,
    // so the reset has to come last.
    journal("fiscal", r.number, r.lines);
    record({{"op", "receipt_close"},
            {"receipt", r.number},
            {"z", state.zNumber},
            {"total", formatMoney(r.total)}});
    state.receipt = OpenReceipt{};
    return Refusal::None;
}

// Neither the cash sum nor the daily VAT totals are touched, since only closeFiscal books them.
Refusal ReceiptModel::cancelFiscal() {
    auto &r = state.receipt;
    if (!r.fiscal())
        return r.open() ? Refusal::NonFiscalOpen : Refusal::ReceiptClosed;
    record({{"op", "receipt_cancel"}, {"receipt", r.number}});
    // A cancelled receipt with sales keeps its number in the journal; an empty one gives it back.
    if (!r.sales.empty()) {
        state.receiptNumber = r.number;
        r.lines.push_back("BON ANULAT");
        journal("cancelled", r.number, r.lines);
    }
    state.receipt = OpenReceipt{};
    return Refusal::None;
}

// Moves the non-fiscal number on only now, at the close, and leaves the daily totals and the cash
// alone.
Refusal ReceiptModel::closeNonFiscal() {
    auto &r = state.receipt;
    if (r.kind != OpenReceipt::Kind::NonFiscal)
        return r.open() ? Refusal::FiscalOpen : Refusal::ReceiptClosed;
    state.nonFiscalNumber = r.number;
    journal("nonfiscal", r.number, r.lines);
    record({{"op", "nonfiscal_close"}, {"receipt", r.number}});
    state.receipt = OpenReceipt{};
    return Refusal::None;
}

// fiscal tells which kind of receipt the text is meant for; if the other kind is open, the refusal
// names that one.
Refusal ReceiptModel::printText(const std::string &text, bool fiscal) {
    auto &r = state.receipt;
    if (!r.open())
        return Refusal::ReceiptClosed;
    if (fiscal != r.fiscal())
        return fiscal ? Refusal::NonFiscalOpen : Refusal::FiscalOpen;
    r.lines.push_back(text);
    record({{"op", "text"},
            {"receipt", r.number},
            {"fiscal", fiscal},
            {"text", bytesToJsonText(text)}});
    return Refusal::None;
}

// Unlike printText, this accepts either kind of open receipt.
Refusal ReceiptModel::printBarcode(int type, const std::string &text) {
    auto &r = state.receipt;
    if (!r.open())
        return Refusal::ReceiptClosed;
    r.lines.push_back("[COD DE BARE] " + text);
    record({{"op", "barcode"},
            {"receipt", r.number},
            {"type", type},
            {"text", bytesToJsonText(text)}});
    return Refusal::None;
}

// Prints the daily VAT totals. An X report ends after its journal entry and changes no counter,
// while a Z report also closes the period.
void ReceiptModel::report(const std::string &kind, bool z, bool resetArticles) {
    record({{"op", "report"}, {"kind", kind}, {"z", state.zNumber}});
    std::vector<std::string> lines{"RAPORT " + kind};
    if (kind == "X")
        lines.push_back("INFORMATIV");
    for (size_t i = 0; i < state.dailyVatTotals.size(); ++i)
        lines.push_back("TVA " + std::to_string(i + 1) + " " +
                        formatMoney(state.dailyVatTotals[i]));
    if (!z) {
        journal("x", state.zNumber, lines);
        return;
    }
    // Before the counters move, because journal reads the Z number, receipt count and totals for
    // the fiscal memory: report 12 is stored as 12 with its own totals, and only then does zNumber
    // become 13.
    journal("z", state.zNumber, lines);
    state.zNumber += 1;
    state.receiptsInZ = 0;
    state.zDue = false;
    // assign also fits the vector to the present number of VAT groups.
    state.dailyVatTotals.assign(state.vats.size(), 0);
    // Clears the mark on each article that it has sales since the last Z report.
    if (resetArticles)
        for (auto &[plu, article] : state.articles)
            article.salesSinceZ = false;
}

// Positive amounts go into the drawer and negative ones come out; zero counts as cash in. cashIn
// and cashOut both grow by the absolute value.
Refusal ReceiptModel::cashMove(int64_t amount) {
    if (state.receipt.open())
        return state.receipt.fiscal() ? Refusal::FiscalOpen : Refusal::NonFiscalOpen;
    // The drawer may be emptied but not overdrawn: with 5000 in it, -5000 is accepted and -5001
    // refused.
    if (amount < 0 && -amount > state.cashSum)
        return Refusal::CashTooLow;
    state.cashSum += amount;
    (amount >= 0 ? state.cashIn : state.cashOut) += amount >= 0 ? amount : -amount;
    record({{"op", amount >= 0 ? "cash_in" : "cash_out"},
            {"amount", formatMoney(amount >= 0 ? amount : -amount)}});
    journal("cash", 0,
            {(amount >= 0 ? "INTRODUCERE NUMERAR " : "RETRAGERE NUMERAR ") + formatMoney(amount)});
    return Refusal::None;
}

namespace {

// A cancelled receipt is filed as fiscal, so its sales are recorded too. X reports, cash moves and
// non-fiscal receipts end up in the last group.
int journalType(const std::string &type) {
    if (type == "fiscal" || type == "cancelled")
        return store::kTypeFiscalReceipt;
    if (type == "z")
        return store::kTypeZReport;
    return store::kTypeNonFiscal;
}

// A frame cannot carry control bytes or a line longer than the journal keeps.
std::string journalLine(std::string line) {
    // The cast keeps bytes above 0x7F: as a signed char they would be negative, fall below 0x20
    // and turn into question marks.
    for (auto &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    if (line.size() > store::kMaxJournalItemBytes)
        line.resize(store::kMaxJournalItemBytes);
    return line;
}

// The structured records of a fiscal receipt: its sales, payments and total.
std::vector<std::string> receiptRecords(const OpenReceipt &r) {
    // Discounts given at a subtotal change only the total, so the S amounts need not add up to T;
    // the P amounts may exceed it when change was given.
    std::vector<std::string> out;
    for (auto &l : r.sales)
        out.push_back("S|" + l.name + "|" + std::to_string(l.vat) + "|" + formatMoney(l.price) +
                      "|" + formatFixed(l.quantity, 3) + "|" + formatMoney(l.amount));
    for (auto &p : r.payments)
        out.push_back("P|" + std::to_string(p.type) + "|" + formatMoney(p.amount));
    out.push_back("T|" + formatMoney(r.total));
    return out;
}

} // namespace

// Files one document and, for a Z report, a record in the fiscal memory as well. Callers get no
// result: a failed append shows up only as a journal_error record, and the operation still goes
// through. number is used just for those records.
void ReceiptModel::journal(const std::string &type, int number, std::vector<std::string> lines) {
    store::Document doc;
    // If now cannot be parsed, the document and the Z record keep their default time.
    auto time = store::DeviceTime::parse(now);
    if (time)
        doc.time = *time;
    doc.dst = now.ends_with(" DST");
    doc.type = journalType(type);
    doc.zNumber = static_cast<uint64_t>(state.zNumber);
    for (auto &l : lines)
        doc.lines.push_back(journalLine(std::move(l)));
    // Reads the receipt that is still open, so closeFiscal and cancelFiscal call journal before
    // they reset it.
    if (doc.type == store::kTypeFiscalReceipt)
        doc.records = receiptRecords(state.receipt);
    auto added = state.journal.append(std::move(doc));
    if (!added)
        record({{"op", "journal_error"},
                {"document", type},
                {"number", number},
                {"error", added.error().text()}});
    // A failed journal append does not stop the fiscal memory entry of a Z report.
    if (type != "z")
        return;
    store::ZRecord z;
    z.zNumber = static_cast<uint64_t>(state.zNumber);
    if (time)
        z.closedAt = *time;
    z.receipts = static_cast<uint64_t>(state.receiptsInZ);
    // Rates are held in hundredths of a percent, so 1900 becomes 19.0.
    for (auto v : state.vats)
        z.rates.push_back(static_cast<double>(v) / 100);
    // These are still the totals of the period being closed; report clears them after this
    // returns.
    z.totals = state.dailyVatTotals;
    if (auto st = state.fiscalMemory.append(std::move(z)); !st)
        record({{"op", "journal_error"},
                {"document", "fiscal memory"},
                {"number", number},
                {"error", st.error().text()}});
}

} // namespace devsim
