// The checks of a JSON sale receipt and of its parts.
#include "morvane/receipt/sale_validate.h"

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/receipt/code128.h"
#include "morvane/receipt/web_receipt.h"

namespace morvane::receipt {

namespace {

// Compared with the trimmed length in bytes, so blanks around a code do not count against it.
constexpr size_t kMaxFiscalCode = 18;
constexpr double kMaxDiscountValue = 21474836.47;
constexpr int64_t kMaxQrSize = 8;
// Shared by Code 128 and QR text, both measured after trimming.
constexpr size_t kMinBarcodeText = 3;
constexpr size_t kMaxQrText = 279;
constexpr int kMaxCode128Symbols = 14;

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// The whole text must be digits and nothing is trimmed: "1234567 " has 8 bytes and still fails for
// length 8.
bool allDigits(std::string_view s, size_t length) {
    if (s.size() != length)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Characters 32 to 127 only; every byte of a character outside ASCII is 128 or above.
bool printableAscii(std::string_view s) {
    // Empty text passes; the callers' length checks refuse it afterwards.
    for (unsigned char c : s)
        if (c < 32 || c > 127)
            return false;
    return true;
}

void add(std::vector<ErrorMessage> &errors, std::optional<ErrorMessage> e) {
    if (e)
        errors.push_back(std::move(*e));
}

// A product name that would shift the fields of its command (the sale fields, or the article
// programming, which ends the name at a carriage return).
bool nameHoldsSeparator(std::string_view name, const device::Family &family) {
    // Judged on the cut text, so a separator beyond the limit is no error.
    return family.nameBreaksFields(sentText(name, kProductNameLimit));
}

// Families that sell programmed articles need the unit to be found in the list of units; for the
// others it is enough that its text does not break the fields of the command.
std::optional<ErrorMessage> unitError(const Product &p, const WebReceipt &wr) {
    if (wr.family().sellsProgrammedArticles()) {
        // The unit as received, so a unit of blanks is not found.
        std::string_view unit = p.Unit.empty() ? std::string_view("BUC") : p.Unit;
        if (!wr.getUnitIndexFromProduct(unit).ok())
            return codeError(codes::kUnit);
        return std::nullopt;
    }
    // Trimmed first and then cut, unlike sentText, which cuts the text with its leading blanks
    // still on.
    std::string_view sent = trimSpace(p.Unit).substr(0, kUnitLimit);
    if (wr.family().textBreaksFields(sent))
        return codeError(codes::kUnit);
    return std::nullopt;
}

// Findings are collected, not stopped at the first, so one product can add several errors.
void validateProduct(const Product &p, const WebReceipt &wr, std::vector<ErrorMessage> &errors) {
    if (blank(p.Name) || nameHoldsSeparator(p.Name, wr.family()))
        errors.push_back(codeError(codes::kProductName));
    if (p.Quantity <= 0)
        errors.push_back(codeError(codes::kQuantity));
    if (!wr.getVatIndexFromProduct(p.Vat).ok())
        errors.push_back(codeError(codes::kVat));
    add(errors, unitError(p, wr));
    // Both 0 and 99 are accepted.
    if (p.Department < 0 || p.Department > 99)
        errors.push_back(codeError(codes::kDepartment));
    if (p.Discount)
        add(errors, Validate(*p.Discount));
    // Empty entries are skipped here, because Validate itself reports a null barcode as a type
    // error.
    if (p.Barcodes)
        for (const auto &b : *p.Barcodes)
            if (b)
                add(errors, Validate(&*b));
}

// Adds one error for each offending comment; text past the limit is not looked at.
void validateComments(const std::vector<std::optional<Comment>> &comments,
                      const device::Family &family, std::vector<ErrorMessage> &errors) {
    for (const auto &c : comments)
        if (c && family.textBreaksFields(sentText(c->Message, kCommentLimit)))
            errors.push_back(codeError(codes::kSyntax));
}

// The products in one walk: their own errors, and apart those of their comments, which come
// after the header comments' among the errors.
void validateProducts(const SaleReceipt &r, const WebReceipt &wr, std::vector<ErrorMessage> &errors,
                      std::vector<ErrorMessage> &commentErrors) {
    Discard(ForEachProduct(r,
                           [&](const Product *p) -> Status {
                               // A null product is reported as a name error and has no further
                               // checks.
                               if (!p) {
                                   errors.push_back(codeError(codes::kProductName));
                                   return okStatus();
                               }
                               validateProduct(*p, wr, errors);
                               if (p->Comments)
                                   validateComments(*p->Comments, wr.family(), commentErrors);
                               return okStatus();
                           }),
            "the visit never fails: every finding goes into the lists");
}

} // namespace

// The trimmed length decides whether to cut, but the cut counts from the start of the untrimmed
// text. With limit 5, two blanks and "abcde" come back whole, while two blanks and "abcdef" become
// two blanks and "abc". The result is a view into the caller's text and must not outlive it.
std::string_view sentText(std::string_view text, size_t limit) {
    if (trimSpace(text).size() > limit)
        return text.substr(0, limit);
    return text;
}

// A null receipt or a bad fiscal code is returned alone, before anything else is looked at. After
// that the findings add up in a fixed order: discount, products, payments, barcodes, then header,
// product and footer comments.
std::vector<ErrorMessage> Validate(const SaleReceipt *receipt, const WebReceipt &wr) {
    if (!receipt)
        return {codeError(codes::kNoReceipt)};
    const SaleReceipt &r = *receipt;
    if (trimSpace(r.FiscalCode).size() > kMaxFiscalCode ||
        wr.family().textBreaksFields(r.FiscalCode))
        return {codeError(codes::kFiscalCode)};

    std::vector<ErrorMessage> errors;
    std::vector<ErrorMessage> productComments;
    // A non-fiscal receipt skips the discount, product and payment checks, so productComments
    // stays empty for it; barcodes and the header and footer comments are still checked.
    if (!r.IsNonFiscalReceipt) {
        if (r.Discount)
            add(errors, Validate(*r.Discount));
        if (ProductCount(r) == 0)
            errors.push_back(codeError(codes::kNoProducts));
        validateProducts(r, wr, errors, productComments);
        if (r.Payments.empty())
            errors.push_back(codeError(codes::kNoPayments));
        for (const auto &p : r.Payments)
            if (p)
                add(errors, Validate(&*p));
    }
    for (const auto &b : r.Barcodes)
        if (b)
            add(errors, Validate(&*b));
    // Comments enter text commands as their first field where text commands have fields.
    validateComments(r.HeaderComments, wr.family(), errors);
    errors.insert(errors.end(), productComments.begin(), productComments.end());
    validateComments(r.FooterComments, wr.family(), errors);
    return errors;
}

// The device lists are filled only when this receipt needs them, and under the device lock. The
// filling changes wr itself, so the same object must go on to the checks.
std::vector<ErrorMessage> Validate(const SaleReceipt *receipt, const Env &env) {
    WebReceipt wr = WebReceipt::FromEnv(env);
    if (receipt && env.withDeviceLock && wr.needsDeviceLists(*receipt))
        env.withDeviceLock([&wr] { wr.fillEmptyDeviceLists(); });
    return Validate(receipt, wr);
}

// The kind gives the direction, so a discount and an increase alike carry a non-negative amount.
// Both ends of each range pass: 100 percent is accepted, 100.5 is not.
std::optional<ErrorMessage> Validate(const Discount &d) {
    switch (d.Kind()) {
    case DiscountType::UnspecifiedDiscount:
        return codeError(codes::kDiscountType);
    case DiscountType::PercentIncrease:
    case DiscountType::PercentDiscount:
        if (d.Amount < 0 || d.Amount > 100)
            return codeError(codes::kDiscountPercent);
        return std::nullopt;
    case DiscountType::ValueIncrease:
    case DiscountType::ValueDiscount:
        if (d.Amount < 0 || d.Amount > kMaxDiscountValue)
            return codeError(codes::kDiscountValue);
        return std::nullopt;
    }
    return std::nullopt;
}

// An amount of zero passes; only a negative one is refused.
std::optional<ErrorMessage> Validate(const Payment *p) {
    if (!p || p->Kind() == PaymentType::UnspecifiedPayment)
        return codeError(codes::kPaymentType);
    if (p->Amount < 0)
        return codeError(codes::kPaymentAmount);
    return std::nullopt;
}

std::optional<ErrorMessage> Validate(const Barcode *b) {
    if (!b)
        return codeError(codes::kBarcodeType);
    const std::string &text = b->Text;
    switch (b->Kind()) {
    case BarcodeType::UnspecifiedBarcode:
        return codeError(codes::kBarcodeType);
    case BarcodeType::Ean8:
        if (!allDigits(text, 8))
            return codeError(codes::kBarcodeText);
        return std::nullopt;
    case BarcodeType::Ean13:
        if (!allDigits(text, 13))
            return codeError(codes::kBarcodeText);
        return std::nullopt;
    case BarcodeType::Code128:
        if (!printableAscii(text))
            return codeError(codes::kBarcodeText);
        // The upper limit counts encoded symbols, not characters. The character check above runs
        // first, so code128Symbols sees only bytes 32 to 127.
        if (trimSpace(text).size() < kMinBarcodeText || code128Symbols(text) > kMaxCode128Symbols)
            return codeError(codes::kBarcodeLength);
        return std::nullopt;
    case BarcodeType::QRCode: {
        if (b->BarcodeSize > kMaxQrSize)
            return codeError(codes::kQrSize);
        if (!printableAscii(text))
            return codeError(codes::kBarcodeText);
        size_t n = trimSpace(text).size();
        // Trimmed lengths from 3 to 279 pass, both ends included.
        if (n < kMinBarcodeText || n > kMaxQrText)
            return codeError(codes::kBarcodeLength);
        return std::nullopt;
    }
    }
    return std::nullopt;
}

// Location 0 is accepted without looking at the message; locations 1 and 2 need text that is not
// blank and does not break the command's fields.
std::optional<ErrorMessage> Validate(const CustomerDisplayMessage *m,
                                     const device::Family &family) {
    if (!m)
        return codeError(codes::kDisplayNull);
    if (m->Location < 0 || m->Location > 2)
        return codeError(codes::kDisplayLocation);
    if (m->Location == 0)
        return std::nullopt;
    if (blank(m->Message))
        return codeError(codes::kDisplayText);
    if (family.textBreaksFields(sentText(m->Message, kDisplayLimit)))
        return codeError(codes::kDisplayText);
    return std::nullopt;
}

// Only the device family is taken from the environment, so no lists are filled and no lock is
// taken here.
std::optional<ErrorMessage> Validate(const CustomerDisplayMessage *m, const Env &env) {
    return Validate(m, WebReceipt::FromEnv(env).family());
}

} // namespace morvane::receipt
