// Datecs commands. Data is a row of fields, each followed by a TAB; answers are the result
// code followed by TAB-separated fields.
#include "command_helpers.h"

namespace devsim {
namespace {

using Fields = std::vector<std::string>;

// A closing TAB adds no empty field, but two TABs in a row do: "1", TAB, TAB, "A", TAB gives "1",
// "" and "A".
Fields fields(const std::string &data) { return splitFields(data, '\t'); }

// ---- information -----------------------------------------------------------------------

Reply identity(Device &d, const std::string &) {
    auto &s = d.state();
    return Reply::ok({s.modelName, s.firmwareRevision, s.firmwareDate, s.firmwareTime,
                      s.firmwareChecksum, s.switches, s.serialNumber});
}

Reply vatRates(Device &d, const std::string &) {
    auto &s = d.state();
    // The first field is the number of VAT changes used up out of 30: with 28 left it is 2, and
    // with more than 30 left it is held at 0.
    Fields out{decimal(30 - s.vatChangesLeft > 0 ? 30 - s.vatChangesLeft : 0)};
    // Seven rates are answered whatever the size of s.vats; missing ones are filled in as
    // kVatDisabled.
    for (size_t i = 0; i < 7; ++i)
        out.push_back(formatMoney(i < s.vats.size() ? s.vats[i] : kVatDisabled));
    out.push_back("2");
    return Reply::ok(out);
}

Reply firmData(Device &d, const std::string &data) {
    // The only selector accepted is "1"; a missing field reads as an empty string and is refused
    // too.
    if (fieldAt(fields(data), 0) != "1")
        return Reply::refuse(Refusal::Syntax);
    auto &s = d.state();
    return Reply::ok({s.serialNumber, s.fiscalNumber, fieldAt(s.headerLines, 0),
                      fieldAt(s.headerLines, 1), s.cif});
}

// Parameters derived from the device model; the others live in `params`.
std::optional<std::string> derivedParameter(const DeviceState &s, const std::string &name,
                                            const std::string &index) {
    // parameter() asks here first and looks in `params` only on nullopt, so a value derived here
    // hides an entry of the same name. A Header or Footer index that is not a number from 0 to 8
    // also gives nullopt.
    if (name == "EcrMode")
        return decimal(s.ecrMode);
    if (name == "nZreport")
        return decimal(s.zNumber);
    if (name == "nBon")
        return decimal(static_cast<int64_t>(s.journal.nextNumber()));
    if (name == "nFBonDailyCount")
        return decimal(s.receiptsInZ);
    if (name == "DFR_needed")
        return s.receiptsInZ > 0 ? "1" : "0";
    if (name == "nVatChanges")
        return decimal(s.vatChangesLeft);
    if (name == "Header" || name == "Footer") {
        auto i = parseInteger(index);
        if (!i || *i < 0 || *i > 8)
            return std::nullopt;
        // A valid index past the stored lines reads as an empty line.
        return fieldAt(name == "Header" ? s.headerLines : s.footerLines, static_cast<size_t>(*i));
    }
    return std::nullopt;
}

// Each error is returned before anything is changed, so the caller can refuse without undoing a
// partial write. A derived name such as nZreport has no branch of its own here and is accepted
// only if `params` holds an entry with that name.
Status writeParameter(DeviceState &s, const std::string &name, const std::string &index,
                      const std::string &value) {
    if (name == "EcrMode") {
        auto mode = parseInteger(value);
        if (!mode)
            return Error("bad mode");
        s.ecrMode = static_cast<int>(*mode);
    } else if (name == "Header" || name == "Footer") {
        auto i = parseInteger(index);
        if (!i || *i < 0 || *i > 8)
            return Error("bad index");
        auto &lines = name == "Header" ? s.headerLines : s.footerLines;
        if (lines.size() <= static_cast<size_t>(*i))
            lines.resize(static_cast<size_t>(*i) + 1);
        lines[static_cast<size_t>(*i)] = value;
    } else if (s.params.count(name)) {
        // The key is known to exist, so operator[] replaces a value here and never adds a
        // parameter.
        s.params[name] = value;
    } else {
        return Error("unknown parameter");
    }
    return {};
}

Reply parameter(Device &d, const std::string &data) {
    auto f = splitFields(data, '\t');
    const auto &name = fieldAt(f, 0);
    const auto &index = fieldAt(f, 1);
    const auto &value = fieldAt(f, 2);
    auto &s = d.state();
    // A non-empty third field makes the command a write; an empty or missing one makes it a read.
    if (!value.empty()) {
        if (!writeParameter(s, name, index, value))
            return Reply::refuse(Refusal::UnknownParameter);
        // Recorded only after the write has succeeded, so a refused write leaves no entry.
        d.record({{"op", "param_set"},
                  {"name", jsonText(name)},
                  {"index", jsonText(index)},
                  {"value", jsonText(value)}});
        return Reply::ok();
    }
    if (auto derived = derivedParameter(s, name, index))
        return Reply::ok({*derived});
    auto it = s.params.find(name);
    if (it == s.params.end())
        return Reply::refuse(Refusal::UnknownParameter);
    return Reply::ok({it->second});
}

// ---- receipts --------------------------------------------------------------------------

Reply openFiscal(Device &d, const std::string &data) {
    auto f = fields(data);
    // Field 0 only has to be an integer and field 1 only has to be present; neither value is
    // passed on to the model.
    if (!parseInteger(fieldAt(f, 0)) || fieldAt(f, 1).empty())
        return Reply::refuse(Refusal::Syntax);
    // Field 4 counts as the code only when field 3 is exactly "I". Otherwise the model gets an
    // empty code, whatever field 4 holds.
    std::string code = fieldAt(f, 3) == "I" ? fieldAt(f, 4) : "";
    auto model = d.receipt();
    if (auto r = model.openFiscal(code); r != Refusal::None)
        return Reply::refuse(r);
    // The number is read after openFiscal has succeeded, so it is the one the state holds for the
    // receipt now open.
    return Reply::ok({decimal(d.state().receipt.number)});
}

Reply openNonFiscal(Device &d, const std::string &) {
    auto model = d.receipt();
    // FiscalOpen would normally be answered as -111015. The explicit code given below replaces it,
    // because encodeData prefers a non-empty reply code to the mapped one.
    auto r = model.openNonFiscal();
    // Opening a non-fiscal receipt inside a fiscal one names the fiscal receipt.
    if (r == Refusal::FiscalOpen)
        return Reply{Refusal::FiscalOpen, {}, "-111047"};
    if (r != Refusal::None)
        return Reply::refuse(r);
    return Reply::ok({decimal(d.state().receipt.number)});
}

// nullopt means unusable input, which sale() and subtotal() turn into a syntax refusal. The
// absence of a discount is a valid result and comes back as a default Discount.
std::optional<Discount> readDiscount(const std::string &kind, const std::string &value) {
    auto k = kind.empty() ? std::optional<int64_t>(0) : parseInteger(kind);
    if (!k || *k < 0 || *k > 4)
        return std::nullopt;
    // With kind 0 or an empty kind the value is not parsed, so any text in that field is accepted.
    if (*k == 0)
        return Discount{};
    auto v = parseMoney(value);
    if (!v || *v < 0)
        return std::nullopt;
    return Discount{static_cast<int>(*k), *v};
}

Reply sale(Device &d, const std::string &data) {
    auto f = fields(data);
    SaleLine line;
    line.name = fieldAt(f, 0);
    auto vat = parseInteger(fieldAt(f, 1));
    auto price = parseMoney(fieldAt(f, 2));
    auto quantity = parseFixed(fieldAt(f, 3), 3);
    auto discount = readDiscount(fieldAt(f, 4), fieldAt(f, 5));
    // Every parsed field is checked before the model is created, so a bad one leaves the receipt
    // as it was. Department and unit are plain text and may be missing.
    if (line.name.empty() || !vat || !price || !quantity || !discount)
        return Reply::refuse(Refusal::Syntax);
    line.vat = static_cast<int>(*vat);
    line.price = *price;
    line.quantity = *quantity;
    line.department = fieldAt(f, 6);
    line.unit = fieldAt(f, 7);
    auto model = d.receipt();
    if (auto r = model.addSale(line, *discount); r != Refusal::None)
        return Reply::refuse(r);
    return Reply::ok({decimal(d.state().receipt.number)});
}

Reply subtotal(Device &d, const std::string &data) {
    auto f = fields(data);
    auto discount = readDiscount(fieldAt(f, 2), fieldAt(f, 3));
    if (!discount)
        return Reply::refuse(Refusal::Syntax);
    // Output argument of model.subtotal, answered only when the model has not refused.
    int64_t total = 0;
    auto model = d.receipt();
    if (auto r = model.subtotal(*discount, total); r != Refusal::None)
        return Reply::refuse(r);
    return Reply::ok({decimal(d.state().receipt.number), formatMoney(total)});
}

Reply payment(Device &d, const std::string &data) {
    auto f = fields(data);
    // A missing payment type stands for type 0.
    auto type = parseInteger(fieldAt(f, 0).empty() ? "0" : fieldAt(f, 0));
    std::optional<int64_t> amount;
    if (!fieldAt(f, 1).empty())
        amount = parseMoney(fieldAt(f, 1));
    // An empty amount stays nullopt and goes on to pay() as "not given", while an amount that is
    // present but cannot be parsed is a syntax error. The last condition tells the two apart.
    if (!type || *type < 0 || *type > 9 || (!fieldAt(f, 1).empty() && !amount))
        return Reply::refuse(Refusal::Syntax);
    int64_t rest = 0;
    auto model = d.receipt();
    if (auto r = model.pay(static_cast<int>(*type), amount, rest); r != Refusal::None)
        return Reply::refuse(r);
    return Reply::ok(paymentFields(rest));
}

// Serves commands 54 and 42, which differ only in the flag handed to the model.
Reply text(Device &d, const std::string &data, bool fiscal) {
    // The field is copied because fieldAt returns a reference into the temporary vector, which is
    // gone after this statement.
    std::string line = fieldAt(fields(data), 0);
    auto model = d.receipt();
    if (auto r = model.printText(line, fiscal); r != Refusal::None) {
        if (r == Refusal::FiscalOpen)
            return Reply{Refusal::FiscalOpen, {}, "-111047"};
        return Reply::refuse(r);
    }
    return Reply::ok();
}

// True for exactly n ASCII digits; it looks at the length first, so an empty string fails for any
// n above 0.
bool digits(const std::string &s, size_t n) {
    if (s.size() != n)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

Reply barcode(Device &d, const std::string &data) {
    auto f = fields(data);
    auto type = parseInteger(fieldAt(f, 0));
    const auto &code = fieldAt(f, 1);
    // Types 1 and 2 need exactly 8 and 13 digits, types 3 and 4 take any non-empty code. The test
    // of `type` comes first because the later ones dereference it.
    bool ok = type && !code.empty() &&
              ((*type == 1 && digits(code, 8)) || (*type == 2 && digits(code, 13)) || *type == 3 ||
               *type == 4);
    if (!ok)
        return Reply::refuse(Refusal::Syntax);
    auto model = d.receipt();
    if (auto r = model.printBarcode(static_cast<int>(*type), code); r != Refusal::None)
        return Reply::refuse(r);
    return Reply::ok();
}

Reply closeFiscal(Device &d, const std::string &) {
    // The receipt and Z numbers are taken before closing, so the answer names the receipt being
    // closed whatever closeFiscal does to the state. receiptsInZ is read afterwards and so shows
    // the count after the close.
    int number = d.state().receipt.number;
    int z = d.state().zNumber;
    auto model = d.receipt();
    if (auto r = model.closeFiscal(0); r != Refusal::None)
        return Reply::refuse(r);
    return Reply::ok({decimal(number), decimal(z), decimal(d.state().receiptsInZ)});
}

Reply cancelFiscal(Device &d, const std::string &) {
    int number = d.state().receipt.number;
    auto model = d.receipt();
    // With a non-fiscal receipt open the host therefore gets -111016 and not -111046.
    auto r = model.cancelFiscal();
    // A non-fiscal receipt is not cancelled: the receipt is "closed" for this command.
    if (r == Refusal::NonFiscalOpen)
        r = Refusal::ReceiptClosed;
    if (r != Refusal::None)
        return Reply::refuse(r);
    return Reply::ok({decimal(number)});
}

Reply closeNonFiscal(Device &d, const std::string &) {
    // Taken before the close, for the same reason as in closeFiscal.
    int number = d.state().receipt.number;
    auto model = d.receipt();
    auto r = model.closeNonFiscal();
    if (r == Refusal::FiscalOpen)
        return Reply{Refusal::FiscalOpen, {}, "-111047"};
    if (r != Refusal::None)
        return Reply::refuse(r);
    return Reply::ok({decimal(number)});
}

// ---- reports, cash, VAT ----------------------------------------------------------------

Fields dailyTotals(const DeviceState &s) {
    // Ten fields in a fixed order: the Z number, seven totals by VAT rate and two invoice amounts.
    // Totals absent from the state are sent as 0, so the positions do not shift.
    Fields out{decimal(s.zNumber)};
    for (size_t i = 0; i < 7; ++i)
        out.push_back(formatMoney(i < s.dailyVatTotals.size() ? s.dailyVatTotals[i] : 0));
    out.push_back("0.00"); // invoices
    out.push_back("0.00");
    return out;
}

Reply report(Device &d, const std::string &data) {
    // Copied for the same reason as in text(): the split fields do not outlive the statement.
    std::string kind = fieldAt(fields(data), 0);
    if (kind != "X" && kind != "Z" && kind != "E" && kind != "D" && kind != "G")
        return Reply::refuse(Refusal::Syntax);
    auto &s = d.state();
    if (s.receipt.open())
        return Reply::refuse(s.receipt.fiscal() ? Refusal::FiscalOpen : Refusal::NonFiscalOpen);
    // The totals are copied before the report runs, so a Z answer carries the figures of the
    // period it closes even if the report changes them.
    Fields totals = dailyTotals(s);
    d.receipt().report(kind, kind == "Z", false);
    // Only X and Z answer with totals; E, D and G answer with the bare result code.
    return kind == "X" || kind == "Z" ? Reply::ok(totals) : Reply::ok();
}

// 95 (by Z numbers), 94 (by dates), 111 (articles), 105 (operators): printed reports.
Reply printedReport(Device &d, const std::string &data, const char *kind) {
    auto f = fields(data);
    std::string flag = fieldAt(f, 0);
    // `kind` is a C string, so it is wrapped in std::string to compare text and not pointers. The
    // flag is restricted to "0" or "1" only for the two fiscal memory reports; the other two
    // accept anything there.
    if ((std::string(kind) == "fm_z" || std::string(kind) == "fm_date") && flag != "0" &&
        flag != "1")
        return Reply::refuse(Refusal::Syntax);
    if (d.state().receipt.open())
        return Reply::refuse(Refusal::FiscalOpen);
    // The bounds are recorded as the text received. A flag other than "1" counts as not detailed.
    d.record({{"op", "report"},
              {"kind", kind},
              {"detailed", flag == "1"},
              {"from", jsonText(fieldAt(f, 1))},
              {"to", jsonText(fieldAt(f, 2))}});
    return Reply::ok();
}

Reply cash(Device &d, const std::string &data) {
    auto f = fields(data);
    auto amount = parseMoney(fieldAt(f, 1));
    const auto &type = fieldAt(f, 0);
    // The amount itself must not be negative, because the direction comes from the type field
    // alone.
    if ((type != "0" && type != "1") || !amount || *amount < 0)
        return Reply::refuse(Refusal::Syntax);
    auto &s = d.state();
    // An amount of 0 only answers with the totals, as the device does: nothing moves or prints.
    if (*amount == 0) {
        if (s.receipt.open())
            return Reply::refuse(s.receipt.fiscal() ? Refusal::FiscalOpen : Refusal::NonFiscalOpen);
        return Reply::ok({formatMoney(s.cashSum), formatMoney(s.cashIn), formatMoney(s.cashOut)});
    }
    auto model = d.receipt();
    // Type "0" passes the amount as it is and type "1" passes it negated: 500 becomes -500 for a
    // payout. The totals answered below are read through `s` after the move.
    if (auto r = model.cashMove(type == "0" ? *amount : -*amount); r != Refusal::None)
        return Reply::refuse(r);
    return Reply::ok({formatMoney(s.cashSum), formatMoney(s.cashIn), formatMoney(s.cashOut)});
}

Reply programVat(Device &d, const std::string &data) {
    auto f = fields(data);
    // Exactly five rates are required; a closing TAB after the fifth does not add a sixth.
    if (f.size() != 5)
        return Reply::refuse(Refusal::Syntax);
    std::vector<int64_t> rates;
    // All five rates are parsed, and the state checks below are made, before the first one is
    // stored, so a refusal never leaves the table half changed. A rate is accepted from 0 to 9999,
    // or as the kVatDisabled marker.
    for (auto &field : f) {
        auto rate = parseMoney(field);
        if (!rate || *rate < 0 || (*rate > 9999 && *rate != kVatDisabled))
            return Reply::refuse(Refusal::Syntax);
        rates.push_back(*rate);
    }
    auto &s = d.state();
    if (s.receipt.open())
        return Reply::refuse(Refusal::FiscalOpen);
    if (s.receiptsInZ > 0)
        return Reply::refuse(Refusal::ZRequired);
    if (s.vatChangesLeft <= 0)
        return Reply::refuse(Refusal::NoVatChanges);
    // Stops at the shorter of the two lists; stored rates past the fifth keep their values.
    for (size_t i = 0; i < rates.size() && i < s.vats.size(); ++i)
        s.vats[i] = rates[i];
    // Lowered before the record and the answer are built, so both show what remains: 30 becomes
    // 29, and vatRates then answers 1 as used.
    s.vatChangesLeft -= 1;
    nlohmann::json list = nlohmann::json::array();
    for (auto r : rates)
        list.push_back(formatMoney(r));
    d.record({{"op", "vat_set"}, {"rates", list}, {"remaining", s.vatChangesLeft}});
    return Reply::ok({decimal(s.vatChangesLeft)});
}

} // namespace

// Keys are command numbers. The flag after the name tells execute() that the command prints, and
// so must be refused when paper or cover prevents printing; entries with false still answer then.
// An assignment replaces an entry already in the table under that number.
void addDatecsCommands(CommandTable &t) {
    t[90] = {"identity", false, identity};
    t[50] = {"VAT rates", false, vatRates};
    t[123] = {"firm data", false, firmData};
    t[255] = {"parameter", false, parameter};
    t[76] = {"receipt state", false, [](Device &d, const std::string &) {
                 return Reply::ok(receiptStateFields(d.state()));
             }};
    t[48] = {"open fiscal receipt", true, openFiscal};
    t[38] = {"open non-fiscal receipt", true, openNonFiscal};
    t[49] = {"sale", true, sale};
    t[51] = {"subtotal", true, subtotal};
    t[53] = {"payment", true, payment};
    // The lambda fixes the extra argument, since a table handler takes only the device and the
    // data.
    t[54] = {"fiscal text", true, [](Device &d, const std::string &s) { return text(d, s, true); }};
    t[42] = {"non-fiscal text", true,
             [](Device &d, const std::string &s) { return text(d, s, false); }};
    t[84] = {"barcode", true, barcode};
    t[56] = {"close fiscal receipt", true, closeFiscal};
    t[60] = {"cancel fiscal receipt", true, cancelFiscal};
    t[39] = {"close non-fiscal receipt", true, closeNonFiscal};
    t[69] = {"daily report", true, report};
    t[95] = {"fiscal memory report by Z numbers", true,
             [](Device &d, const std::string &s) { return printedReport(d, s, "fm_z"); }};
    t[94] = {"fiscal memory report by dates", true,
             [](Device &d, const std::string &s) { return printedReport(d, s, "fm_date"); }};
    t[111] = {"articles report", true,
              [](Device &d, const std::string &s) { return printedReport(d, s, "plu"); }};
    t[105] = {"operators report", true,
              [](Device &d, const std::string &s) { return printedReport(d, s, "operators"); }};
    t[70] = {"cash in or out", true, cash};
    t[83] = {"program VAT rates", true, programVat};
}

} // namespace devsim
