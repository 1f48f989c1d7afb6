// The body lines of a fiscal receipt: S (sale), C (discount or surcharge on the line before),
// L (subtotal) and T (total and payment), with the amount facts they give the totals check.
#include <fmt/format.h>

#include "grammars.h"
#include "line_fields.h"
#include "morvane/core/text.h"
#include "morvane/receipt/payment_mapping.h"
#include "morvane/receipt/receipt_file.h"
#include "morvane/util/receipt_checks.h"

namespace morvane::receipt {

using detail::Grammar;
using detail::kGroupFirstField;

namespace {

// The record and its facts as one answer, both moved in (a braced {record, {}} copies the
// record: the pair's moving constructor cannot take a bare {}).
LineValidation answer(ComandaFisier record, std::vector<InstructiuneValidare> facts = {}) {
    return {std::move(record), std::move(facts)};
}

// These codes go to markClientCommandAsInvalid as text. kDiscountValueError covers both an amount
// that does not parse and a fixed amount out of range, and kPriceError also serves a T line whose
// amount does not parse.
constexpr std::string_view kVatError = "-1005";
constexpr std::string_view kDiscountValueError = "-1006";
constexpr std::string_view kDiscountPercentError = "-1007";
constexpr std::string_view kQuantityError = "-1014";
constexpr std::string_view kPriceError = "-1015";
constexpr std::string_view kDiscountKindError = "-1022";
constexpr std::string_view kUnitError = "-1026";

// The unit limit is applied with substr, so it counts bytes rather than characters.
constexpr size_t kNameBytes = 72;
constexpr size_t kUnitBytes = 6;
constexpr double kMaxPercent = 100;
constexpr double kMaxDiscountValue = 21474836.47;

// The payment code of each payment type 0 to 8 on a device whose codes do not follow the
// configured payment mapping (Daisy).
constexpr std::string_view kDaisyPaymentCodes[9] = {"3", "1", "7", "4", "5", "6", "8", "3", "9"};

// The discount kind digit of a C line as an amount fact.
constexpr TipOperatieValidare kDiscountOperations[4] = {
    OperatieAdaosProcentual, OperatieDiscountProcentual, OperatieAdaosValoric,
    OperatieDiscountValoric};

} // namespace

// What an S or L line takes from the C line right after it.
struct Receipt::DiscountInformation {
    // "0" means no discount; a C line's kinds 0 to 3 are held here as "1" to "4", which keeps a
    // percentage surcharge (kind 0) apart from no discount.
    std::string kindCode = "0";
    std::string value;
    std::optional<InstructiuneValidare> instruction;
};

// Looks ahead without consuming the line: the C text is parsed again here and only its kind,
// amount and fact are kept. A missing, overlong, blank, different or invalid next line gives the
// default answer, so a bad C line does not make the S or L line before it invalid.
Receipt::DiscountInformation Receipt::getDiscountInformation(size_t nextIndex) {
    DiscountInformation info;
    if (nextIndex >= comenziFisier_.size() || overlong_[nextIndex])
        return info;
    const std::string &next = comenziFisier_[nextIndex];
    if (detail::isBlank(next) || (next[0] != 'C' && next[0] != 'c'))
        return info;
    // nextIndex counts from 0 and line numbers from 1, hence the + 1. A lower-case c is handed on
    // as 'C'.
    auto [record, instruction] =
        processDiscountRequestCommand('C', next, static_cast<int>(nextIndex) + 1);
    if (!record.esteComandaValida)
        return info;
    // Moves the digit from the line's 0 to 3 to the 1 to 4 used in commands: a value discount,
    // kind 3, becomes "4".
    info.kindCode = std::to_string(record.tipDiscount + 1);
    info.value = record.valoareDiscount;
    if (!instruction.empty())
        info.instruction = instruction.front();
    return info;
}

// Accepts either a VAT index or a rate marked by a percent sign. "2" is taken as index 2, while
// "19%" is stripped to 19 and gives the index of the first device rate equal to 19. Both ways end
// in the same check against the device's table.
std::optional<int64_t> Receipt::vatIndexFromField(const std::string &field) {
    auto vats = device::deviceVats(device_, client_);
    std::optional<int64_t> index;
    if (field.find('%') == std::string::npos) {
        index = detail::parseWholeNumber(field);
    } else {
        std::string rate;
        for (char c : field)
            if (c != '%')
                rate.push_back(c);
        auto value = detail::parseNumber(rate);
        for (const auto &v : vats) {
            if (value && v.Value == *value) {
                index = v.Index;
                break;
            }
        }
    }
    if (!index)
        return std::nullopt;
    // An index counts only if the device lists it with a rate that is not disabled, so a number
    // typed directly in the line cannot select an unknown or switched-off group.
    for (const auto &v : vats)
        if (v.Index == *index && v.Value != device::kVatDisabled)
            return index;
    return std::nullopt;
}

// The unit list is fetched through the client only while the one held by device_ is empty, then
// stored there for later sales. Matching ignores letter case and spaces around the wanted unit; no
// match gives nullopt, which the sale reports as kUnitError.
std::optional<int64_t> Receipt::getIndexByUnitOfMeasureValue(const std::string &unit) {
    auto units = device_.UnitList();
    if (units.empty()) {
        units = device::RetrieveUnitOfMeasureList(client_);
        device_.SetUnits(units);
    }
    std::string_view wanted = trimSpace(unit);
    for (const auto &u : units)
        if (equalFold(u.Value, wanted))
            return u.Index;
    return std::nullopt;
}

// Checks run in the order VAT, price, quantity, unit, and the first failure decides the error
// code. Only when all pass is the family's command built and the sale's facts returned.
LineValidation Receipt::processSaleRequestCommand(char letter, const std::string &line,
                                                  int lineNumber) {
    auto record = newRecord(line, letter);
    record.esteComandaVanzare = true;
    auto fields = lineFields(Grammar::Sale, record, lineNumber);
    if (!fields)
        return answer(std::move(record));
    const auto &f = *fields;
    std::string name = detail::cutWhenLonger(f[kGroupFirstField], kNameBytes);
    const std::string &department = f[kGroupFirstField + 3];
    auto vatIndex = vatIndexFromField(f[kGroupFirstField + 5]);
    if (!vatIndex)
        return {markClientCommandAsInvalid(record, lineNumber, kVatError), {}};
    auto discount = getDiscountInformation(static_cast<size_t>(lineNumber));
    // The number is parsed from the truncated text, not from the raw field, so the price in the
    // facts is the one the command carries. Quantity below follows the same rule.
    std::string priceText = TruncateString(f[kGroupFirstField + 1], 2);
    auto price = detail::parseNumber(priceText);
    if (!price)
        return {markClientCommandAsInvalid(record, lineNumber, kPriceError), {}};
    std::string quantityText = TruncateString(f[kGroupFirstField + 2], 3);
    auto quantity = detail::parseNumber(quantityText);
    // Zero and negative quantities are refused, whereas a negative price is allowed and passed to
    // the family as negativePrice.
    if (!quantity || *quantity <= 0)
        return {markClientCommandAsInvalid(record, lineNumber, kQuantityError), {}};
    // The cut comes after trimming, so leading spaces do not use up the 6 bytes, and the shortened
    // text is what the unit lookup sees: "kilogram" is searched as "kilogr". A blank field falls
    // back to BUC.
    std::string unit = std::string(trimSpace(f[kGroupFirstField + 6])).substr(0, kUnitBytes);
    if (unit.empty())
        unit = "BUC";

    std::optional<int64_t> unitIndex;
    // Only families that sell programmed articles need the unit's index, so on others an unlisted
    // unit is no error and its text goes to saleLine as it is.
    if (family().sellsProgrammedArticles()) {
        unitIndex = getIndexByUnitOfMeasureValue(unit);
        if (!unitIndex)
            return {markClientCommandAsInvalid(record, lineNumber, kUnitError), {}};
    }
    acceptWithCommand(record, lineNumber,
                      family().saleLine({.name = name,
                                         .vatIndex = *vatIndex,
                                         .price = priceText,
                                         .negativePrice = *price < 0,
                                         .quantity = quantityText,
                                         .discountKind = discount.kindCode,
                                         .discountAmount = discount.value,
                                         .department = department,
                                         .unit = unit}));
    // The article the sale names is programmed before the receipt opens.
    if (unitIndex)
        record.produsVandut = ProdusVanzare{
            0,         name,       *quantity, discount.kindCode, discount.value, *price,
            *vatIndex, *unitIndex, unit};
    // The sale's fact comes first and the discount's, if there is one, right after it.
    std::vector<InstructiuneValidare> facts{{*quantity, OperatieVanzare, *price}};
    if (discount.instruction)
        facts.push_back(*discount.instruction);
    return {std::move(record), std::move(facts)};
}

// A C line gets no command of its own: its kind and amount are stored in the record, where
// getDiscountInformation picks them up for the S or L line before.
LineValidation Receipt::processDiscountRequestCommand(char letter, const std::string &line,
                                                      int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::Discount, record, lineNumber);
    if (!fields)
        return answer(std::move(record));
    // The digit later indexes kDiscountOperations, so the grammar must let through only 0 to 3
    // here.
    int kind = (*fields)[kGroupFirstField][0] - '0';
    const std::string &valueText = (*fields)[kGroupFirstField + 1];
    auto value = detail::parseNumber(valueText);
    if (!value)
        return {markClientCommandAsInvalid(record, lineNumber, kDiscountValueError), {}};
    // Kinds 0 and 1 are percentages, 2 and 3 fixed amounts. Both limits are inclusive: 100 passes
    // as a percentage, 100.5 fails with kDiscountPercentError, yet 100.5 is fine as a fixed
    // amount.
    bool percent = kind <= 1;
    if (*value < 0 || *value > (percent ? kMaxPercent : kMaxDiscountValue))
        return {markClientCommandAsInvalid(record, lineNumber,
                                           percent ? kDiscountPercentError : kDiscountValueError),
                {}};
    record.tipDiscount = kind;
    record.valoareDiscount = TruncateString(valueText, 2);
    acceptIgnored(record, lineNumber);
    return answer(std::move(record), {{-1, kDiscountOperations[kind], *value}});
}

LineValidation Receipt::processSubtotalRequestCommand(char letter, const std::string &line,
                                                      int lineNumber) {
    auto record = newRecord(line, letter);
    if (!lineFields(Grammar::Subtotal, record, lineNumber))
        return answer(std::move(record));
    auto discount = getDiscountInformation(static_cast<size_t>(lineNumber));
    // These are kinds 2 and 3 of the C line after the shift by one. A family that cannot take
    // fixed amounts on a subtotal makes the L line itself invalid.
    bool valueDiscount = discount.kindCode == "3" || discount.kindCode == "4";
    if (valueDiscount && !family().subtotalTakesValues())
        return {markClientCommandAsInvalid(record, lineNumber, kDiscountKindError), {}};
    acceptWithCommand(record, lineNumber, family().subtotal(discount.kindCode, discount.value));
    std::vector<InstructiuneValidare> facts{{0, OperatieSubtotal, 0}};
    if (discount.instruction)
        facts.push_back(*discount.instruction);
    return {std::move(record), std::move(facts)};
}

// Works out the code for both families and lets PerFamily choose. Datecs follows the configured
// mapping, or the default one without a General section; an empty type means the position of
// NUMERAR there and type 0 on Daisy.
std::string Receipt::paymentCode(const std::string &type) const {
    auto mapping =
        config_.General ? config_.MapareModalitatiDePlata() : generareModalitatiPlataDefault();
    std::string mapped = type.empty() ? extragePozitiePlataDinMapare(mapping, "NUMERAR")
                                      : transformareTipPlataConformMapare(mapping, type);
    // Only the first character counts: "3" gives "4" on Daisy. A character below '0' wraps round
    // to a huge size_t, so the one range test below turns it, like '9', into an empty code.
    size_t typeDigit = type.empty() ? 0 : static_cast<size_t>(type[0] - '0');
    std::string fixed(typeDigit < std::size(kDaisyPaymentCodes) ? kDaisyPaymentCodes[typeDigit]
                                                                : std::string_view());
    return device::PerFamily<std::string>{.datecs = mapped, .daisy = fixed}.of(family());
}

LineValidation Receipt::processTotalRequestCommand(char letter, const std::string &line,
                                                   int lineNumber) {
    auto record = newRecord(line, letter);
    // Set before parsing, so a T line that proves invalid is still recorded as a total being
    // present.
    record.esteDefinitaComandaDeTotal = true;
    auto fields = lineFields(Grammar::Total, record, lineNumber);
    if (!fields)
        return answer(std::move(record));
    std::string type(trimSpace((*fields)[kGroupFirstField]));
    const std::string &amountField = (*fields)[kGroupFirstField + 1];
    bool hasAmount = !amountField.empty();
    std::string amountText = hasAmount ? TruncateString(amountField, 2) : std::string();
    // Starting from 0.0 lets a T line without an amount pass: its command gets an empty amount
    // text and its fact a 0. Only an amount that is present but does not parse leaves this empty.
    std::optional<double> amount = 0.0;
    if (hasAmount)
        amount = detail::parseNumber(amountText);
    // Checked before the command is built, so that no invalid line ever carries a command.
    if (!amount)
        return {markClientCommandAsInvalid(record, lineNumber, kPriceError), {}};
    acceptWithCommand(record, lineNumber, family().payment(paymentCode(type), amountText));
    return answer(std::move(record), {{1, OperatieTotal, *amount}});
}

} // namespace morvane::receipt
