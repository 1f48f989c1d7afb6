// A valid JSON sale receipt as the device commands between its open and its close, for Datecs
// and Daisy devices, with the totals check; and the VAT and unit lookups they share with the
// receipt checks.
#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/sequence.h"
#include "morvane/receipt/sale_validate.h"
#include "morvane/receipt/web_receipt.h"
#include "numbers.h"

namespace morvane::receipt {

namespace {

using detail::amount2;
using detail::quantity3;
using detail::readInteger;
using detail::readNumber;
using detail::rounded;
using device::Command;
using device::CommandId;

constexpr std::string_view kTotalMissing =
    "Totalul de bon nu este trecut ori este trecut in ordine incorecta";

bool blankText(std::string_view s) { return trimSpace(s).empty(); }

// Kinds other than the three named fall to the value discount, so callers run Validate on the
// discount first.
TipOperatieValidare discountOperation(DiscountType kind) {
    switch (kind) {
    case DiscountType::PercentIncrease:
        return OperatieAdaosProcentual;
    case DiscountType::PercentDiscount:
        return OperatieDiscountProcentual;
    case DiscountType::ValueIncrease:
        return OperatieAdaosValoric;
    default:
        return OperatieDiscountValoric;
    }
}

bool isPercent(DiscountType kind) {
    return kind == DiscountType::PercentIncrease || kind == DiscountType::PercentDiscount;
}

std::string styleField(bool set) { return set ? "1" : ""; }

// Values other than 0, 1 and 2, such as -1 or 5, leave the field empty and do not fail the
// comment.
std::string alignmentField(int64_t align) {
    return align >= 0 && align <= 2 ? std::to_string(align) : std::string();
}

} // namespace

// ---- lookups ---------------------------------------------------------------------------

const device::Family &WebReceipt::family() const {
    // Without a configured device the Datecs family is used, so the builders have rules to follow
    // even then.
    if (!cfg || !cfg->Echipament)
        return device::DatecsFamily();
    return device::familyOf(*cfg);
}

// With noSeq each command gets sequence 0 and the shared counter is not advanced; otherwise the
// next number is cut to one byte.
Command WebReceipt::newCommand(device::DeviceCommand number, std::string_view data,
                               bool internal) const {
    uint8_t seq = noSeq ? 0 : static_cast<uint8_t>(device::nextSequenceNumber());
    return Command{seq, number, std::string(data), internal};
}

Command WebReceipt::newCommand(const device::CommandRequest &request) const {
    const auto &info = device::commandInfo(request.id);
    Command cmd = newCommand(info.number, request.data, info.kind == device::CommandKind::Internal);
    // The overload above knows just the device number, so the id has to be set here.
    cmd.id = request.id;
    return cmd;
}

// Percent signs are dropped wherever they stand, so "19%" is read as 19. The rate must equal a
// device rate exactly, and the first match wins. A rate that cannot be read, a missing device and
// an unlisted rate all give -1.
int64_t WebReceipt::getIndexByVatValue(std::string_view vat) const {
    std::string rate;
    for (char c : vat)
        if (c != '%')
            rate += c;
    auto value = readNumber(rate);
    if (!value || !device)
        return -1;
    for (const auto &v : device->VatList())
        if (v.Value == *value)
            return v.Index;
    return -1;
}

bool WebReceipt::vatIndexIsPresent(int64_t index) const {
    if (!device)
        return false;
    for (const auto &v : device->VatList())
        if (v.Index == index && v.Value != device::kVatDisabled)
            return true;
    return false;
}

// The percent sign decides how the text is read: "9%" is looked up as a rate, while "2" is taken
// as the device's own index.
Result<int64_t> WebReceipt::getVatIndexFromProduct(std::string_view vat) const {
    int64_t index = -1;
    if (vat.find('%') == std::string_view::npos)
        index = readInteger(vat).value_or(-1);
    else
        index = getIndexByVatValue(vat);
    // Both forms pass this check, since a typed index may not exist on the device and a rate found
    // by value may belong to a disabled entry.
    if (index == -1 || !vatIndexIsPresent(index))
        return codeFailure(codes::kVat);
    return index;
}

// The comparison ignores case and outer spaces. generateSaleProductCommand replaces a failure from
// here with the unit code before it reports it.
Result<int64_t> WebReceipt::getUnitIndexFromProduct(std::string_view unit) const {
    std::string_view wanted = trimSpace(unit);
    if (wanted.empty() || !device)
        return codeFailure(codes::kVat);
    for (const auto &u : device->UnitList())
        if (equalFold(u.Value, wanted))
            return u.Index;
    return codeFailure(codes::kVat);
}

// Asks the device just for lists that are still empty, so a list already loaded is left alone.
void WebReceipt::fillEmptyDeviceLists() {
    if (!device || !client)
        return;
    if (device->VatList().empty())
        device::deviceVats(*device, *client);
    if (family().hasUnitList() && device->UnitList().empty())
        device->SetUnits(device::RetrieveUnitOfMeasureList(*client));
}

// Makes the same tests as fillEmptyDeviceLists without talking to the device. A non-fiscal
// receipt, or one without products, builds no sale line and so needs neither list.
bool WebReceipt::needsDeviceLists(const SaleReceipt &receipt) const {
    if (receipt.IsNonFiscalReceipt || ProductCount(receipt) == 0 || !device)
        return false;
    return device->VatList().empty() || (family().hasUnitList() && device->UnitList().empty());
}

// ---- element builders --------------------------------------------------------------------

std::optional<Command> WebReceipt::generateCommentCommand(Comment *c, bool nonFiscal) const {
    if (!c)
        return std::nullopt;
    // Measured in bytes without outer spaces. A trimmed text over the limit means the raw one is
    // over it too, so resize can only shorten; the cut is made in the caller's comment.
    if (trimSpace(c->Message).size() > kCommentLimit)
        c->Message.resize(kCommentLimit);
    device::TextStyle style{{styleField(c->Bold), styleField(c->Italic), styleField(c->DoubleSize),
                             styleField(c->Underline), alignmentField(c->Align), ""}};
    auto id = nonFiscal ? CommandId::PrintNonFiscalText : CommandId::PrintFiscalText;
    return newCommand(family().textLine(id, c->Message, style));
}

void WebReceipt::appendCommentCommands(std::vector<Command> &commands,
                                       std::vector<std::optional<Comment>> &comments,
                                       bool nonFiscal) const {
    // An empty slot is passed as null and gives no command.
    for (auto &c : comments)
        if (auto cmd = generateCommentCommand(c ? &*c : nullptr, nonFiscal))
            commands.push_back(std::move(*cmd));
}

void WebReceipt::appendCommentCommands(CommandList &commands,
                                       std::vector<std::optional<Comment>> &comments,
                                       bool nonFiscal) const {
    for (auto &c : comments)
        if (auto cmd = generateCommentCommand(c ? &*c : nullptr, nonFiscal))
            commands.push_back(*cmd);
}

// A non-fiscal receipt prints the code as a bold comment. A family that takes the code in its open
// command gets nothing here, because generateStartReceiptCommand carries it. The remaining
// families get a command of their own.
std::optional<Command> WebReceipt::generateFiscalCodeCommand(std::string_view code,
                                                             bool nonFiscal) const {
    if (nonFiscal) {
        Comment line;
        line.Message = std::string(code);
        line.Bold = true;
        line.Align = 1;
        return generateCommentCommand(&line, true);
    }
    if (family().takesCustomerCodeInOpen())
        return std::nullopt;
    return newCommand({CommandId::DaisyReceiptCustomerCode, std::string(code)});
}

namespace {

// The discount check, and the value kinds that a subtotal of the family cannot take.
std::optional<ErrorMessage> subtotalDiscountError(const Discount &d, const device::Family &family) {
    if (auto e = Validate(d))
        return e;
    // On a family whose subtotal takes no values, a discount of 5.00 by value fails here while one
    // of 5 percent passes.
    if (!family.subtotalTakesValues() && !isPercent(d.Kind()))
        return codeError(codes::kDiscountType);
    return std::nullopt;
}

} // namespace

// Builds a discount on the subtotal, for one product or for the whole receipt. The device gets the
// amount as text with two decimals and the totals check gets it rounded to two, so both work with
// the same figure.
Result<CommandWithInstruction> WebReceipt::generateDiscountCommand(const Discount &d) const {
    if (auto e = subtotalDiscountError(d, family()))
        return ErrorFromMessage(*e);
    DiscountType kind = d.Kind();
    std::string amount = amount2(d.Amount);
    InstructiuneValidare instruction{-1, discountOperation(kind), rounded(d.Amount, 2)};
    return CommandWithInstruction{
        newCommand(family().subtotal(std::to_string(static_cast<int>(kind)), amount)), instruction};
}

Result<CommandWithInstruction> WebReceipt::generatePaymentCommand(const Payment *p) const {
    if (auto e = Validate(p))
        return ErrorFromMessage(*e);
    // An amount that is not above zero is sent as an empty field and counts as 0 in the facts,
    // which validateReceiptTotals accepts on the last payment. Other amounts are read back from
    // the text that is sent: 12.5 becomes "12.50" and then 12.5 again, so the check sees what the
    // device sees.
    std::string amount = p->Amount > 0 ? amount2(p->Amount) : std::string();
    InstructiuneValidare instruction{1, OperatieTotal,
                                     amount.empty() ? 0 : std::strtod(amount.c_str(), nullptr)};
    return CommandWithInstruction{
        newCommand(family().payment(PaymentCode(p->Kind(), family()), amount)), instruction};
}

Result<Command> WebReceipt::generateBarcodeCommand(const Barcode *b) const {
    if (auto e = Validate(b))
        return ErrorFromMessage(*e);
    std::string data = fmt::format("{}\t{}\t", static_cast<int>(b->Kind()), b->Text);
    // A QR code has one more field: BarcodeSize 4 adds "6" and a tab, while size 0 adds an empty
    // field with its tab.
    if (b->Kind() == BarcodeType::QRCode)
        data += (b->BarcodeSize > 0 ? std::to_string(b->BarcodeSize + 2) : std::string()) + "\t";
    return newCommand({CommandId::DatecsBarcode, std::move(data)});
}

namespace {

// The discount a sale line carries inside its own command.
struct LineDiscount {
    // These defaults stay for a product without a discount and for one whose discount goes on the
    // subtotal, as that is sent as a separate command.
    std::string kind = "0";
    std::string amount;
    std::optional<InstructiuneValidare> instruction;
};

// The item's own discount: inside the sale line, or (on the subtotal) checked here and made
// after the sale command.
Result<LineDiscount> lineDiscountOf(const Product &p, const device::Family &family) {
    LineDiscount line;
    if (!p.Discount)
        return line;
    if (auto e = Validate(*p.Discount))
        return ErrorFromMessage(*e);
    // Checked before the sale command is built, so a subtotal discount the family cannot take
    // fails the product early. The returned line carries no discount, which keeps it from being
    // applied twice.
    if (p.IsSubtotalDiscount) {
        if (auto e = subtotalDiscountError(*p.Discount, family))
            return ErrorFromMessage(*e);
        return line;
    }
    DiscountType kind = p.Discount->Kind();
    line.kind = std::to_string(static_cast<int>(kind));
    line.amount = amount2(p.Discount->Amount);
    line.instruction =
        InstructiuneValidare{-1, discountOperation(kind), rounded(p.Discount->Amount, 2)};
    return line;
}

} // namespace

// Builds one product's commands in sending order: the sale, its subtotal discount, comments,
// barcodes. The facts follow the same order without the last two. Any error returns in place of
// the whole response, so the caller does not see half a product. The product is taken by reference
// because a long name is cut in it.
Result<SaleProductResponse> WebReceipt::generateSaleProductCommand(Product &p,
                                                                   bool nonFiscal) const {
    if (blankText(p.Name))
        return codeFailure(codes::kProductName);
    // The quantity must be above zero; a negative sale is expressed through the price, whose sign
    // is passed on as negativePrice.
    if (p.Quantity <= 0)
        return codeFailure(codes::kQuantity);
    if (trimSpace(p.Name).size() > kProductNameLimit)
        p.Name.resize(kProductNameLimit);
    // A blank unit becomes "BUC" and a long one is cut to kUnitLimit bytes. The unit lookup below
    // uses this shortened text, so that is what has to match the device's list.
    std::string unit =
        blankText(p.Unit) ? "BUC" : std::string(trimSpace(p.Unit).substr(0, kUnitLimit));
    auto vat = getVatIndexFromProduct(p.Vat);
    if (!vat.ok())
        return vat.error();

    // The flag has no effect on a product without a discount.
    bool subtotal = p.Discount && p.IsSubtotalDiscount;
    auto discounted = lineDiscountOf(p, family());
    if (!discounted.ok())
        return discounted.error();
    const LineDiscount &line = discounted.value();

    SaleProductResponse out;
    std::optional<int64_t> unitIndex;
    if (family().sellsProgrammedArticles()) {
        auto index = getUnitIndexFromProduct(unit);
        if (!index.ok())
            return codeFailure(codes::kUnit);
        unitIndex = index.value();
    }
    out.commands.push_back(newCommand(family().saleLine({.name = p.Name,
                                                         .vatIndex = vat.value(),
                                                         .price = amount2(p.Price),
                                                         .negativePrice = p.Price < 0,
                                                         .quantity = quantity3(p.Quantity),
                                                         .discountKind = line.kind,
                                                         .discountAmount = line.amount,
                                                         .department = std::to_string(p.Department),
                                                         .unit = unit})));
    // The article the sale names is programmed before the receipt opens.
    if (unitIndex) {
        ProdusVanzare item{0,           p.Name,      p.Quantity,
                           line.kind,   line.amount, rounded(p.Price, 2),
                           vat.value(), *unitIndex,  unit};
        // The sequence number ties the article to its sale command, which is the first one in the
        // list. The index stays 0 until buildFiscalBodyCommands knows the place in the whole
        // receipt.
        out.comandaWebReceipt = ComandaWebReceipt{out.commands[0].seq, 0, std::move(item)};
    }
    // Rounded to the decimals of the sale line, three for the quantity and two for the price:
    // 1.23456 at 2.499 is counted as 1.235 at 2.50.
    out.instructiuni.push_back({rounded(p.Quantity, 3), OperatieVanzare, rounded(p.Price, 2)});

    if (subtotal) {
        auto discount = generateDiscountCommand(*p.Discount);
        if (!discount.ok())
            return discount.error();
        out.commands.push_back(discount.value().command);
        // The subtotal fact goes before the discount, so the totals check can tell it from a
        // discount on the line alone.
        out.instructiuni.push_back({0, OperatieSubtotal, 0});
        out.instructiuni.push_back(discount.value().instruction);
    } else if (line.instruction) {
        out.instructiuni.push_back(*line.instruction);
    }

    if (p.Comments)
        appendCommentCommands(out.commands, *p.Comments, nonFiscal);
    // On a family that prints no barcodes they are left out without an error.
    if (family().printsBarcodes() && p.Barcodes)
        for (const auto &b : *p.Barcodes) {
            auto cmd = generateBarcodeCommand(b ? &*b : nullptr);
            if (!cmd.ok())
                return cmd.error();
            out.commands.push_back(cmd.value());
        }
    return out;
}

// ---- the receipt -------------------------------------------------------------------------

Status WebReceipt::buildFiscalBodyCommands(SaleReceipt &r, ReceiptCommands &out,
                                           std::vector<InstructiuneValidare> *validation) const {
    // A null validation list turns off the gathering of facts; the commands are built the same
    // way.
    auto check = [validation](const InstructiuneValidare &i) {
        if (validation)
            validation->push_back(i);
    };
    out.commands.reserve(out.commands.size() + ProductCount(r) + r.Payments.size() + 1);
    // The first failing product ends the walk and its error is returned. Commands already added
    // stay in out, but buildCommands then returns the error and drops them.
    TRY(ForEachProduct(r, [&](Product *p) -> Status {
        if (!p)
            return codeFailure(codes::kProductName);
        auto sale = TRY(generateSaleProductCommand(*p, false));
        if (sale.comandaWebReceipt) {
            // Taken before the product's commands are appended, so the size is the index its sale
            // line will get: with two commands already in the list it is 2. Later commands go to
            // the end, so the index stays true.
            sale.comandaWebReceipt->commandIndex = out.commands.size();
            out.soldProducts.push_back(std::move(sale.comandaWebReceipt));
        }
        for (const auto &c : sale.commands)
            out.commands.push_back(c);
        for (const auto &i : sale.instructiuni)
            check(i);
        return okStatus();
    }));
    if (r.Discount) {
        auto discount = TRY(generateDiscountCommand(*r.Discount));
        check({0, OperatieSubtotal, 0});
        check(discount.instruction);
        out.commands.push_back(discount.command);
    }
    for (auto &p : r.Payments) {
        auto payment = TRY(generatePaymentCommand(p ? &*p : nullptr));
        check(payment.instruction);
        out.commands.push_back(payment.command);
    }
    return okStatus();
}

std::optional<ErrorMessage>
WebReceipt::validateReceiptTotals(const std::vector<InstructiuneValidare> &instructions) const {
    // With the setting off the receipt passes here even without payments, and its amounts are not
    // compared.
    if (!cfg || !cfg->General || !cfg->GetPrevalidareValoareBon())
        return std::nullopt;
    std::vector<double> payments;
    for (const auto &i : instructions)
        if (i.operatie == OperatieTotal)
            payments.push_back(i.valoare);
    ErrorMessage missing{"", std::string(kTotalMissing)};
    if (payments.empty())
        return missing;
    // Only the last payment may leave its amount out.
    for (size_t i = 0; i + 1 < payments.size(); ++i)
        if (payments[i] == 0)
            return missing;
    if (!EsteNecesaraValidareaSumelorDeVanzare(instructions))
        return std::nullopt;
    double sold = CalculTotalProduseVandute(instructions);
    if (EsteValidaSumaIncasata(instructions, sold))
        return std::nullopt;
    return ErrorMessage{
        "",
        fmt::format("Totalul de incasat al bonului specificat in fisier ({:.2f}) nu coincide cu "
                    "valoarea produselor de pe acesta ({:.2f}). Va rugam reincercati sa "
                    "retrimiteti bonul fara a specifica totalul in comanda de Total.",
                    CalculTotalIncasare(instructions), sold)};
}

// Puts the commands in printing order: customer code, header comments, products, receipt discount,
// payments, footer comments, barcodes. A non-fiscal receipt leaves out the products, discount and
// payments. The receipt is not const because long names and comments are cut in it.
Result<ReceiptCommands> WebReceipt::buildCommands(SaleReceipt &r) const {
    bool nonFiscal = r.IsNonFiscalReceipt;
    ReceiptCommands out;
    std::string code(trimSpace(r.FiscalCode));
    if (!code.empty())
        if (auto cmd = generateFiscalCodeCommand(code, nonFiscal))
            out.commands.push_back(*cmd);
    appendCommentCommands(out.commands, r.HeaderComments, nonFiscal);

    // The facts of the totals check are gathered only when it is on.
    bool checkTotals = cfg && cfg->General && cfg->GetPrevalidareValoareBon();
    std::vector<InstructiuneValidare> validation;
    // With the check off no facts are gathered. validateReceiptTotals tests the same setting, so
    // the empty list is not mistaken for missing payments; the two conditions must stay alike.
    if (!nonFiscal)
        TRY(buildFiscalBodyCommands(r, out, checkTotals ? &validation : nullptr));
    appendCommentCommands(out.commands, r.FooterComments, nonFiscal);
    if (family().printsBarcodes())
        for (const auto &b : r.Barcodes) {
            auto cmd = generateBarcodeCommand(b ? &*b : nullptr);
            if (!cmd.ok())
                return cmd.error();
            out.commands.push_back(cmd.value());
        }
    if (!nonFiscal) {
        // Comes after all elements are built, so an error in a single product, payment or barcode
        // is reported ahead of a totals mismatch.
        if (auto e = validateReceiptTotals(validation))
            return ErrorFromMessage(*e);
        // A fiscal receipt needs at least one command between open and close, while a non-fiscal
        // one may have none.
        if (out.commands.empty())
            return codeFailure(codes::kNoProducts);
    }
    return out;
}

Command WebReceipt::generateStartReceiptCommand(const SaleReceipt &r) const {
    if (r.IsNonFiscalReceipt)
        return newCommand({CommandId::OpenNonFiscalReceipt, ""});
    // Without a configured device the default values of Echipament go into the open command.
    Echipament e = cfg && cfg->Echipament ? *cfg->Echipament : Echipament{};
    return newCommand(family().openFiscalReceipt({.operatorNumber = e.NumarOperator,
                                                  .password = e.ParolaOperator,
                                                  .logicalNumber = e.NumarLogic,
                                                  .invoice = !blankText(r.FiscalCode),
                                                  .customerCode = r.FiscalCode}));
}

// The same flag picks the open command, so both must be generated from the same receipt for the
// close to fit the open.
Command WebReceipt::generateCloseReceiptCommand(const SaleReceipt &r) const {
    return newCommand(
        {r.IsNonFiscalReceipt ? CommandId::CloseNonFiscalReceipt : CommandId::CloseFiscalReceipt,
         ""});
}

} // namespace morvane::receipt
