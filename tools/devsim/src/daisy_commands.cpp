// Daisy commands. Data follows each command's own syntax with commas; answers are "P" (or
// "F" on failure) followed by comma-separated fields, with the error number in status byte 3.
#include "command_helpers.h"

namespace devsim {
// The handlers have a namespace of their own: the Datecs handlers share their names and may
// compile in the same batch.
namespace daisy_handlers {
namespace {

using Fields = std::vector<std::string>;

// Payment codes of command 53 that pay in cash.
constexpr int kDaisyCash = 3;

// ---- information -----------------------------------------------------------------------

Reply identity(Device &d, const std::string &) {
    auto &s = d.state();
    auto reply = Reply::ok({s.firmwareRevision + " " + s.firmwareDate + " " + s.firmwareTime,
                            s.firmwareChecksum, s.switches, s.fiscalNumber, s.serialNumber});
    // The flag is inverted: a device whose state has identityResultCode unset gets a bare reply.
    reply.bare = !s.identityResultCode;
    return reply;
}

// Gives one field per entry of vats, in table order, so a field's position is its VAT group.
Reply vatRates(Device &d, const std::string &) {
    Fields out;
    for (auto v : d.state().vats)
        out.push_back(formatMoney(v));
    return Reply::ok(out);
}

// "R<n>" reads, "P<n>,<value>" writes system parameter n (10 is the fiscal number).
Reply systemParameter(Device &d, const std::string &data) {
    auto &s = d.state();
    if (data.size() < 2 || (data[0] != 'R' && data[0] != 'P'))
        return Reply::refuse(Refusal::Syntax);
    auto comma = data.find(',');
    // For "P13,1" the comma is at 3, so the number is "13" and the value "1". For "R13" there is
    // no comma and the rest of the data is the number.
    std::string number = data.substr(1, comma == std::string::npos ? std::string::npos : comma - 1);
    if (!parseInteger(number))
        return Reply::refuse(Refusal::Syntax);
    if (data[0] == 'P') {
        // A write without a value and a write to the fiscal number are both refused as not
        // allowed, not as bad syntax.
        if (comma == std::string::npos || number == "10")
            return Reply::refuse(Refusal::NotAllowed);
        // Parameters are keyed by the number's text as it was sent, and the value is kept
        // unparsed. The daily report later looks up "13" here.
        s.systemParams[number] = data.substr(comma + 1);
        d.record(
            {{"op", "param_set"}, {"name", number}, {"value", jsonText(s.systemParams[number])}});
        return Reply::ok();
    }
    // Number 10 is answered from fiscalNumber and not from the map, which the check above keeps
    // free of that key.
    if (number == "10")
        return Reply::ok({number, s.fiscalNumber});
    auto it = s.systemParams.find(number);
    if (it == s.systemParams.end())
        return Reply::refuse(Refusal::UnknownParameter);
    return Reply::ok({number, it->second});
}

// "R40".."R45" header lines, "R46", "R47" footer lines.
Reply headerLine(Device &d, const std::string &data) {
    auto n = data.size() > 1 && data[0] == 'R' ? parseInteger(data.substr(1)) : std::nullopt;
    // The range check must precede the subtractions below, whose results are cast to an unsigned
    // index. "R43" reads header index 3 and "R47" footer index 1.
    if (!n || *n < 40 || *n > 47)
        return Reply::refuse(Refusal::Syntax);
    auto &s = d.state();
    return Reply::ok({*n < 46 ? fieldAt(s.headerLines, static_cast<size_t>(*n - 40))
                              : fieldAt(s.footerLines, static_cast<size_t>(*n - 46))});
}

// Takes "R1" to "R10" and reads list index n - 1. A slot without a name is still a success,
// answered with the number alone.
Reply unit(Device &d, const std::string &data) {
    auto n = data.size() > 1 && data[0] == 'R' ? parseInteger(data.substr(1)) : std::nullopt;
    if (!n || *n < 1 || *n > 10)
        return Reply::refuse(Refusal::Syntax);
    const auto &name = fieldAt(d.state().units, static_cast<size_t>(*n - 1));
    if (name.empty())
        return Reply::ok({decimal(*n)});
    return Reply::ok({decimal(*n), name});
}

// ---- programming -----------------------------------------------------------------------

Reply customerCode(Device &d, const std::string &data) {
    // The size test refuses a lone "P", so this command cannot store an empty code.
    if (data.size() < 2 || data[0] != 'P')
        return Reply::refuse(Refusal::Syntax);
    // The code waits in the device state until openFiscal passes it to the next fiscal receipt and
    // clears it. Sending the command again before that replaces it.
    d.state().customerCode = data.substr(1);
    d.record({{"op", "customer_code"}, {"code", jsonText(d.state().customerCode)}});
    return Reply::ok();
}

// "P<id>,<name>\r<vat>,0,9,<unit>"
Reply department(Device &d, const std::string &data) {
    auto comma = data.find(',');
    auto cr = data.find('\r');
    // The first comma ends the id and must come before the carriage return; later commas belong to
    // the name.
    if (data.empty() || data[0] != 'P' || comma == std::string::npos || cr == std::string::npos ||
        cr < comma)
        return Reply::refuse(Refusal::Syntax);
    // For "P3,Food\r1,0,9,2" the comma is at 2 and the return at 7, giving id "3", name "Food",
    // VAT 1 and unit 2. There must be four fields after the return, but the two middle ones are
    // not compared with 0 and 9.
    auto rest = splitFields(data.substr(cr + 1), ',');
    auto vat = parseInteger(fieldAt(rest, 0));
    auto unitIndex = parseInteger(fieldAt(rest, 3));
    if (rest.size() != 4 || !vat || !unitIndex)
        return Reply::refuse(Refusal::Syntax);
    if (!vatUsable(d.state(), static_cast<int>(*vat)))
        return Reply::refuse(Refusal::BadVat);
    Department dep{data.substr(1, comma - 1), data.substr(comma + 1, cr - comma - 1),
                   static_cast<int>(*vat), static_cast<int>(*unitIndex)};
    // Storing by id replaces a department that already has it. The id stays text, and sale() finds
    // it by comparing it with the article's department text.
    d.state().departments[dep.id] = dep;
    d.record({{"op", "department"},
              {"id", jsonText(dep.id)},
              {"name", jsonText(dep.name)},
              {"vat", dep.vat},
              {"unit", dep.unit}});
    return Reply::ok();
}

// "P <plu>,1,<name>\r,<department>,1"
Reply article(Device &d, const std::string &data) {
    auto cr = data.find('\r');
    if (data.size() < 3 || data.compare(0, 2, "P ") != 0 || cr == std::string::npos)
        return Reply::refuse(Refusal::Syntax);
    // For "P 12,1,Bread\r,3,1" head is "12,1,Bread" and its comma is at 2. The name starts three
    // characters further on, past ",1,". The tail begins with a comma, so its field 0 is empty and
    // the department "3" is field 1.
    auto head = data.substr(2, cr - 2);
    auto comma = head.find(',');
    auto plu = parseInteger(head.substr(0, comma));
    auto tail = splitFields(data.substr(cr + 1), ',');
    // The test for a missing comma must come first, because compare throws when its start lies
    // beyond the end of the string.
    if (comma == std::string::npos || head.compare(comma, 3, ",1,") != 0 || !plu || *plu < 1 ||
        tail.size() < 2)
        return Reply::refuse(Refusal::Syntax);
    auto &articles = d.state().articles;
    auto it = articles.find(static_cast<int>(*plu));
    // An article sold since its last reset cannot be redefined. sale() sets the flag, and the
    // articles report with "Z" clears it.
    if (it != articles.end() && it->second.salesSinceZ)
        return Reply::refuse(Refusal::PluNotReset);
    Article a{static_cast<int>(*plu), head.substr(comma + 3), fieldAt(tail, 1), false};
    articles[a.plu] = a;
    d.record({{"op", "article"},
              {"plu", a.plu},
              {"name", jsonText(a.name)},
              {"department", jsonText(a.department)}});
    return Reply::ok();
}

// ---- receipts --------------------------------------------------------------------------

Reply openFiscal(Device &d, const std::string &data) {
    auto f = splitFields(data, ',');
    // The first field must be a number and the second must not be empty. Neither value is used
    // further, and extra fields are ignored.
    if (!parseInteger(fieldAt(f, 0)) || fieldAt(f, 1).empty())
        return Reply::refuse(Refusal::Syntax);
    auto &s = d.state();
    auto model = d.receipt();
    if (auto r = model.openFiscal(s.customerCode); r != Refusal::None)
        return Reply::refuse(r);
    // Cleared only after the receipt has opened, so a refused opening keeps the code for the next
    // try.
    s.customerCode.clear();
    // Both numbers are read after the opening. With receipt number 7 and non-fiscal number 2 the
    // answer is 9 and 7.
    return Reply::ok({decimal(s.receipt.number + s.nonFiscalNumber), decimal(s.receipt.number)});
}

Reply openNonFiscal(Device &d, const std::string &) {
    auto model = d.receipt();
    if (auto r = model.openNonFiscal(); r != Refusal::None)
        return Reply::refuse(r);
    // Answers with the receipt number alone, where openFiscal gives a combined count as well.
    return Reply::ok({decimal(d.state().receipt.number)});
}

// Reads a discount after the quantity (",+v" / ",-v") or after the price ("$+v" / "$-v").
std::optional<Discount> trailingDiscount(std::string &text, char mark, int plusKind) {
    // There are three outcomes: no mark gives a default Discount, a malformed one gives nullopt,
    // and a good one gives the discount and cuts it off text. With mark ',' and plusKind 1,
    // "2,-10" becomes kind 2 with the value of "10", and text is left as "2".
    auto at = text.find(mark);
    if (at == std::string::npos)
        return Discount{};
    if (at + 1 >= text.size() || (text[at + 1] != '+' && text[at + 1] != '-'))
        return std::nullopt;
    auto value = parseMoney(text.substr(at + 2));
    if (!value)
        return std::nullopt;
    // A reduction's kind is one above its surcharge's, so sale() gets 1 or 2 after the quantity
    // and 3 or 4 after the price.
    int kind = text[at + 1] == '+' ? plusKind : plusKind + 1;
    text.erase(at);
    return Discount{kind, *value};
}

// "+<plu>*<qty>[,+v|,-v]@<price>[$+v|$-v]"
Reply sale(Device &d, const std::string &data) {
    auto star = data.find('*');
    auto at = data.find('@');
    if (data.empty() || (data[0] != '+' && data[0] != '-') || star == std::string::npos ||
        at == std::string::npos || at < star)
        return Reply::refuse(Refusal::Syntax);
    auto plu = parseInteger(data.substr(1, star - 1));
    std::string quantityText = data.substr(star + 1, at - star - 1);
    std::string priceText = data.substr(at + 1);
    // Both calls shorten their text, so they must run before the quantity and the price are
    // parsed.
    auto percent = trailingDiscount(quantityText, ',', 1);
    auto value = trailingDiscount(priceText, '$', 3);
    auto quantity = parseFixed(quantityText, 3);
    auto price = parseMoney(priceText);
    // A line may carry a discount after the quantity or after the price, but not both. A kind of 0
    // means that none was given.
    if (!plu || !percent || !value || !quantity || !price || (percent->kind && value->kind))
        return Reply::refuse(Refusal::Syntax);
    auto &s = d.state();
    auto it = s.articles.find(static_cast<int>(*plu));
    if (it == s.articles.end())
        return Reply::refuse(Refusal::UnknownArticle);
    auto dep = s.departments.find(it->second.department);
    // A department names its unit by slot number 1 to 10, as command 196 reads them.
    std::string unitName;
    if (dep != s.departments.end() && dep->second.unit >= 1)
        unitName = fieldAt(s.units, static_cast<size_t>(dep->second.unit - 1));
    SaleLine line{it->second.name,
                  dep == s.departments.end() ? 1 : dep->second.vat,
                  data[0] == '-' ? -*price : *price,
                  *quantity,
                  0,
                  it->second.department,
                  unitName,
                  it->second.plu};
    auto model = d.receipt();
    // When neither discount was given, value is the default Discount, so the model receives one of
    // kind 0.
    if (auto r = model.addSale(line, percent->kind ? *percent : *value); r != Refusal::None)
        return Reply::refuse(r);
    // Set only once the model has accepted the line, so a refused sale does not block redefining
    // the article.
    it->second.salesSinceZ = true;
    return Reply::ok();
}

Reply receiptCustomerCode(Device &d, const std::string &data) {
    auto &r = d.state().receipt;
    // Without a fiscal receipt the answer is NotAllowed even when data is empty; an empty code
    // counts as a syntax error only inside one.
    if (!r.fiscal() || data.empty())
        return Reply::refuse(r.fiscal() ? Refusal::Syntax : Refusal::NotAllowed);
    // This writes to the receipt directly instead of going through the model, so the receipt's
    // code, its lines and the record have to be kept in step here.
    r.customerCode = data;
    r.lines.push_back("CIF CLIENT: " + data);
    d.record({{"op", "receipt_customer_code"}, {"receipt", r.number}, {"code", jsonText(data)}});
    return Reply::ok();
}

// "11[,+v|,-v]"
Reply subtotal(Device &d, const std::string &data) {
    if (data.compare(0, 2, "11") != 0)
        return Reply::refuse(Refusal::Syntax);
    std::string rest = data.substr(2);
    auto discount =
        rest.empty() ? std::optional<Discount>(Discount{}) : trailingDiscount(rest, ',', 1);
    // A valid discount is cut off from its comma on, which leaves rest empty: "11,+5" passes.
    // "11x" has no comma and yields a default discount, but the leftover "x" gets it refused.
    if (!discount || !rest.empty())
        return Reply::refuse(Refusal::Syntax);
    int64_t total = 0;
    auto model = d.receipt();
    if (auto r = model.subtotal(*discount, total); r != Refusal::None)
        return Reply::refuse(r);
    return Reply::ok({formatMoney(total)});
}

// "\t<code>[,amount]"
Reply payment(Device &d, const std::string &data) {
    if (data.empty() || data[0] != '\t')
        return Reply::refuse(Refusal::Syntax);
    auto f = splitFields(data.substr(1), ',');
    auto code = parseInteger(fieldAt(f, 0));
    std::optional<int64_t> amount;
    // A missing amount is passed to the model as nullopt. An amount that is present but cannot be
    // parsed is refused below and not taken as missing.
    if (f.size() > 1)
        amount = parseMoney(f[1]);
    if (!code || *code < 0 || *code > 9 || (f.size() > 1 && !amount))
        return Reply::refuse(Refusal::Syntax);
    int64_t rest = 0;
    auto model = d.receipt();
    if (auto r = model.pay(static_cast<int>(*code), amount, rest); r != Refusal::None)
        return Reply::refuse(r);
    // pay() sets rest to what is still due, or to a negative number for change: 150 gives "D" and
    // 150, -150 gives "R" and 150, both formatted as money. Exactly 0 gives "R".
    return Reply::ok(paymentFields(rest));
}

// Serves commands 54 and 42, which differ only in the fiscal flag passed to the model. A closed
// receipt is reported as NotAllowed; other refusals go out unchanged.
Reply text(Device &d, const std::string &data, bool fiscal) {
    auto model = d.receipt();
    if (auto r = model.printText(data, fiscal); r != Refusal::None)
        return Reply::refuse(r == Refusal::ReceiptClosed ? Refusal::NotAllowed : r);
    return Reply::ok();
}

Reply closeFiscal(Device &d, const std::string &) {
    auto &s = d.state();
    // Copied before the close, so that the answer names the receipt being closed whatever the
    // model does to the state.
    int number = s.receipt.number;
    auto model = d.receipt();
    // The model gets the cash code to close with. Its ReceiptClosed is turned into NoSale here,
    // while text() turns the same refusal into NotAllowed.
    if (auto r = model.closeFiscal(kDaisyCash); r != Refusal::None)
        return Reply::refuse(r == Refusal::ReceiptClosed ? Refusal::NoSale : r);
    return Reply::ok({decimal(number), decimal(s.receiptsInZ)});
}

Reply cancelFiscal(Device &d, const std::string &) {
    auto model = d.receipt();
    // Without an open fiscal receipt the device has nothing to close: error 25.
    if (auto r = model.cancelFiscal(); r != Refusal::None)
        return Reply::refuse(Refusal::NoSale);
    return Reply::ok();
}

Reply closeNonFiscal(Device &d, const std::string &) {
    // As in closeFiscal, the number is taken before the model touches the receipt. Here, though,
    // every refusal becomes NotAllowed.
    int number = d.state().receipt.number;
    auto model = d.receipt();
    if (auto r = model.closeNonFiscal(); r != Refusal::None)
        return Reply::refuse(Refusal::NotAllowed);
    return Reply::ok({decimal(number)});
}

// ---- reports, cash, VAT ----------------------------------------------------------------

Reply report(Device &d, const std::string &data) {
    if (data != "0" && data != "1" && data != "2")
        return Reply::refuse(Refusal::Syntax);
    auto &s = d.state();
    if (s.receipt.open())
        return Reply::refuse(Refusal::FiscalOpen);
    // The answer is collected before the model runs the report, so it holds the Z number and the
    // totals as they stood beforehand.
    Fields totals{decimal(s.zNumber)};
    int64_t notTaxable = 0;
    // dailyVatTotals runs parallel to vats. With a not-taxable third group and totals of 500, 200
    // and 100, the fields after the Z number are 100, 500, 200, 100 and 0: the third group counts
    // in the sum and also shows in its own place.
    for (size_t i = 0; i < s.vats.size(); ++i)
        if (s.vats[i] == kVatNotTaxable)
            notTaxable += s.dailyVatTotals[i];
    totals.push_back(formatMoney(notTaxable));
    // There are always four group fields, with zero for groups the device does not have, so the
    // answer keeps its length.
    for (size_t i = 0; i < 4; ++i)
        totals.push_back(formatMoney(i < s.dailyVatTotals.size() ? s.dailyVatTotals[i] : 0));
    // "0" and "1" both run a Z report; only "2" runs an X report.
    bool z = data != "2";
    // System parameter 13 starting with 1 makes the Z report reset the articles report too.
    auto p13 = s.systemParams.find("13");
    bool resetArticles =
        p13 != s.systemParams.end() && !p13->second.empty() && p13->second[0] == '1';
    d.receipt().report(z ? "Z" : "X", z, resetArticles);
    return Reply::ok(totals);
}

// Shared by the report commands whose lambdas supply the kind. It answers without totals, and what
// was asked for is seen in the record.
Reply printedReport(Device &d, const std::string &data, const char *kind) {
    auto &s = d.state();
    if (s.receipt.open())
        return Reply::refuse(Refusal::FiscalOpen);
    auto f = splitFields(data, ',');
    // Only the articles report checks its data. The others record their first two fields as from
    // and to without testing them. Building a string makes this compare text and not pointers.
    if (std::string(kind) == "plu") {
        if (data != "Z" && data != "X")
            return Reply::refuse(Refusal::Syntax);
        // Clearing the flags lets the article command redefine these PLUs again; "X" leaves them
        // set.
        if (data == "Z")
            for (auto &[plu, a] : s.articles)
                a.salesSinceZ = false;
    }
    d.record({{"op", "report"},
              {"kind", kind},
              {"from", jsonText(fieldAt(f, 0))},
              {"to", jsonText(fieldAt(f, 1))}});
    return Reply::ok();
}

// "<amount>" or "+<amount>" in, "-<amount>" out.
Reply cash(Device &d, const std::string &data) {
    auto amount = parseMoney(data);
    if (!amount)
        return Reply::refuse(Refusal::Syntax);
    auto &s = d.state();
    // An amount of 0 only answers with the totals, as the device does: nothing moves or prints.
    if (*amount == 0) {
        // The zero case skips the model, so it has to make its own check for an open receipt.
        if (s.receipt.open())
            return Reply::refuse(Refusal::FiscalOpen);
        return Reply::ok({formatMoney(s.cashSum), formatMoney(s.cashIn), formatMoney(-s.cashOut)});
    }
    auto model = d.receipt();
    if (auto r = model.cashMove(*amount); r != Refusal::None)
        return Reply::refuse(r);
    // s refers to the live state, so these totals already include the move. The cash-out total is
    // sent with its sign turned.
    return Reply::ok({formatMoney(s.cashSum), formatMoney(s.cashIn), formatMoney(-s.cashOut)});
}

// "<password>,r1,r2,r3,r4[,r5]"
Reply programVat(Device &d, const std::string &data) {
    auto f = splitFields(data, ',');
    // Five or six fields mean four or five rates after the password.
    if (f.size() < 5 || f.size() > 6)
        return Reply::refuse(Refusal::Syntax);
    auto &s = d.state();
    // The rates are collected here first, so that a bad one, an open receipt or a pending Z report
    // leaves the device's table untouched.
    std::vector<int64_t> rates;
    for (size_t i = 1; i < f.size(); ++i) {
        auto rate = parseMoney(f[i]);
        // A rate lies between 0 and 9999 in parseMoney's units; kVatDisabled is the one value
        // accepted above that.
        if (!rate || *rate < 0 || (*rate > 9999 && *rate != kVatDisabled))
            return Reply::refuse(Refusal::Syntax);
        rates.push_back(*rate);
    }
    if (s.receipt.open())
        return Reply::refuse(Refusal::FiscalOpen);
    // The day's totals are kept per VAT group, so changing a rate after receipts were issued would
    // mix two rates in one total.
    if (s.receiptsInZ > 0)
        return Reply::refuse(Refusal::ZRequired);
    // Stops at the shorter list: with four rates sent, a fifth group keeps its old rate. The
    // record below lists the rates received, not the resulting table.
    for (size_t i = 0; i < s.vats.size() && i < rates.size(); ++i)
        s.vats[i] = rates[i];
    nlohmann::json list = nlohmann::json::array();
    for (auto r : rates)
        list.push_back(formatMoney(r));
    d.record({{"op", "vat_set"}, {"rates", list}});
    return Reply::ok();
}

Reply currentDay(Device &d, const std::string &) {
    auto &s = d.state();
    // Adds up all groups, so totals of 500, 200 and 100 give a first field of 800, formatted as
    // money.
    int64_t total = 0;
    for (auto v : s.dailyVatTotals)
        total += v;
    return Reply::ok(
        {formatMoney(total), decimal(s.zNumber), decimal(s.receiptNumber), decimal(s.receiptsInZ)});
}

} // namespace
} // namespace daisy_handlers

// Fills the table that maps a command number to its name, a flag and its handler. Assigning
// through the index replaces an entry already present under that number. Handlers must take the
// device and the data text, so text() and printedReport(), which need a third argument, are
// wrapped in lambdas that fix it.
void addDaisyCommands(CommandTable &t) {
    namespace h = daisy_handlers;
    t[90] = {"identity", false, h::identity};
    t[97] = {"VAT rates", false, h::vatRates};
    t[150] = {"system parameter", false, h::systemParameter};
    t[99] = {"fiscal code", false,
             [](Device &d, const std::string &) { return Reply::ok({d.state().cif}); }};
    t[149] = {"header line", false, h::headerLine};
    t[196] = {"unit of measure", false, h::unit};
    // Unlike the receipt commands, this one works without an open receipt: the first field then
    // says "0".
    t[76] = {"receipt state", false, [](Device &d, const std::string &) {
                 return Reply::ok(receiptStateFields(d.state()));
             }};
    t[110] = {"current day", false, h::currentDay};
    t[113] = {
        "last receipt", false, [](Device &d, const std::string &) {
            return Reply::ok({decimal(d.state().receiptNumber), decimal(d.state().receiptsInZ)});
        }};
    t[152] = {"customer code", false, h::customerCode};
    t[131] = {"department", false, h::department};
    t[107] = {"article", false, h::article};
    t[48] = {"open fiscal receipt", true, h::openFiscal};
    t[38] = {"open non-fiscal receipt", true, h::openNonFiscal};
    t[58] = {"sale", true, h::sale};
    t[57] = {"receipt customer code", true, h::receiptCustomerCode};
    t[51] = {"subtotal", true, h::subtotal};
    t[53] = {"payment", true, h::payment};
    t[54] = {"fiscal text", true,
             [](Device &d, const std::string &s) { return h::text(d, s, true); }};
    t[42] = {"non-fiscal text", true,
             [](Device &d, const std::string &s) { return h::text(d, s, false); }};
    t[56] = {"close fiscal receipt", true, h::closeFiscal};
    t[130] = {"cancel fiscal receipt", true, h::cancelFiscal};
    t[39] = {"close non-fiscal receipt", true, h::closeNonFiscal};
    t[69] = {"daily report", true, h::report};
    t[165] = {"departments report", true, [](Device &d, const std::string &s) {
                  return h::printedReport(d, s, "departments");
              }};
    // The kind "plu" must match the text that printedReport compares with; under another kind, "Z"
    // would no longer clear the sales flags.
    t[111] = {"articles report", true,
              [](Device &d, const std::string &s) { return h::printedReport(d, s, "plu"); }};
    t[105] = {"operators report", true,
              [](Device &d, const std::string &s) { return h::printedReport(d, s, "operators"); }};
    t[95] = {"fiscal memory report by Z numbers", true,
             [](Device &d, const std::string &s) { return h::printedReport(d, s, "fm_z"); }};
    t[73] = {
        "detailed fiscal memory report by Z numbers", true,
        [](Device &d, const std::string &s) { return h::printedReport(d, s, "fm_z_detailed"); }};
    t[79] = {"fiscal memory report by dates", true,
             [](Device &d, const std::string &s) { return h::printedReport(d, s, "fm_date"); }};
    t[94] = {"detailed fiscal memory report by dates", true, [](Device &d, const std::string &s) {
                 return h::printedReport(d, s, "fm_date_detailed");
             }};
    t[70] = {"cash in or out", true, h::cash};
    t[96] = {"program VAT rates", true, h::programVat};
}

} // namespace devsim
