// Reading and writing the JSON sale receipt, and its name tables.
#include "morvane/receipt/sale_receipt.h"

#include <array>
#include <functional>
#include <limits>
#include <span>

#include "morvane/core/text.h"

namespace morvane::receipt {

namespace {

// One row ties a payment's JSON name to its enum value and its code on each device family. The
// codes stand in the order Datecs, Daisy, so Credit is "2" on the first and "7" on the second.
struct PaymentEntry {
    std::string_view name;
    PaymentType type;
    device::PerFamily<std::string_view> code;
};
// On a Daisy device "Cash" and "CardAvansNumerar" share code 3.
constexpr std::array<PaymentEntry, 10> kPayments{{
    {"UnspecifiedPayment", PaymentType::UnspecifiedPayment, {"", ""}},
    {"Cash", PaymentType::Cash, {"0", "3"}},
    {"Card", PaymentType::Card, {"1", "1"}},
    {"Credit", PaymentType::Credit, {"2", "7"}},
    {"MealTicket", PaymentType::MealTicket, {"3", "4"}},
    {"ValueTicket", PaymentType::ValueTicket, {"4", "5"}},
    {"Voucher", PaymentType::Voucher, {"5", "6"}},
    {"Modern", PaymentType::Modern, {"6", "8"}},
    {"CardAvansNumerar", PaymentType::CardAvansNumerar, {"7", "3"}},
    {"Other", PaymentType::Other, {"8", "9"}},
}};

struct DiscountEntry {
    std::string_view name;
    DiscountType type;
};
// The array size must match the number of rows: a size left too large adds rows with an empty
// name, which lookup would then match for an empty text.
constexpr std::array<DiscountEntry, 5> kDiscounts{{
    {"UnspecifiedDiscount", DiscountType::UnspecifiedDiscount},
    {"PercentIncrease", DiscountType::PercentIncrease},
    {"PercentDiscount", DiscountType::PercentDiscount},
    {"ValueIncrease", DiscountType::ValueIncrease},
    {"ValueDiscount", DiscountType::ValueDiscount},
}};

// The members must be called name and type, as in the other two tables, because lookup reads them
// by those names.
struct BarcodeEntry {
    std::string_view name;
    BarcodeType type;
};
constexpr std::array<BarcodeEntry, 5> kBarcodes{{
    {"UnspecifiedBarcode", BarcodeType::UnspecifiedBarcode},
    {"Ean8", BarcodeType::Ean8},
    {"Ean13", BarcodeType::Ean13},
    {"Code128", BarcodeType::Code128},
    {"QRCode", BarcodeType::QRCode},
}};

// Compares names exactly, letter case included, and takes the first match. "Cash" is found, "cash"
// gives the none value.
template <class Table, class Kind>
Kind lookup(const Table &table, std::string_view name, Kind none) {
    for (const auto &e : table)
        if (e.name == name)
            return e.type;
    return none;
}

// An enum value without a row falls back to the first one, so UnspecifiedPayment with its empty
// codes has to stay at the top of kPayments.
const PaymentEntry &paymentEntry(PaymentType type) {
    for (const auto &e : kPayments)
        if (e.type == type)
            return e;
    return kPayments[0];
}

} // namespace

// An unknown name and the literal "UnspecifiedPayment" give the same result, so a caller cannot
// tell them apart from the return value.
PaymentType PaymentTypeFromName(std::string_view name) {
    return lookup(kPayments, name, PaymentType::UnspecifiedPayment);
}
DiscountType DiscountTypeFromName(std::string_view name) {
    return lookup(kDiscounts, name, DiscountType::UnspecifiedDiscount);
}
BarcodeType BarcodeTypeFromName(std::string_view name) {
    return lookup(kBarcodes, name, BarcodeType::UnspecifiedBarcode);
}
std::string_view DatecsPaymentCode(PaymentType type) {
    return PaymentCode(type, device::DatecsFamily());
}
std::string_view DaisyPaymentCode(PaymentType type) {
    return PaymentCode(type, device::DaisyFamily());
}
// The view points into the constant table and stays valid for the whole run. An unspecified
// payment gives an empty code rather than an error.
std::string_view PaymentCode(PaymentType type, const device::Family &family) {
    return paymentEntry(type).code.of(family);
}

// Reading: sale_receipt_reader.cpp.

size_t ProductCount(const SaleReceipt &r) {
    // Null entries are counted in both cases, so the number equals the calls ForEachProduct makes
    // when none of them fails.
    return r.ProductStream ? r.ProductStream->count() : r.Products.size();
}

// Calls each in list order, with nullptr for a null entry, and stops at the first error, which it
// returns. Products from a stream are decoded anew on every pass: the pointer is good only during
// the call and changes made through it are lost, while changes to a product in the list remain.
Status ForEachProduct(SaleReceipt &r, const std::function<Status(Product *)> &each) {
    if (!r.ProductStream) {
        for (auto &p : r.Products)
            TRY(each(p ? &*p : nullptr));
        return okStatus();
    }
    return r.ProductStream->forEach(
        [&each](std::optional<Product> &p) { return each(p ? &*p : nullptr); });
}

// Const is cast away only to share the loop above, which itself alters nothing in the receipt; the
// wrapper hands the callback a pointer to const.
Status ForEachProduct(const SaleReceipt &r, const std::function<Status(const Product *)> &each) {
    return ForEachProduct(const_cast<SaleReceipt &>(r), [&each](Product *p) { return each(p); });
}

// ---- writing ---------------------------------------------------------------------------

namespace {

// The type is written as the text the receipt holds, without a check against kDiscounts. The keys
// here and in the writers below must match those the reader looks for.
Json discountJson(const Discount &d) {
    return Json::object({{"discountType", d.DiscountType}, {"amount", d.Amount}});
}
Json commentJson(const Comment &c) {
    return Json::object({{"message", c.Message},
                         {"bold", c.Bold},
                         {"italic", c.Italic},
                         {"underline", c.Underline},
                         {"doubleSize", c.DoubleSize},
                         {"align", c.Align}});
}
Json barcodeJson(const Barcode &b) {
    return Json::object(
        {{"barcode", b.Text}, {"barcodeType", b.BarcodeType}, {"barcodeSize", b.BarcodeSize}});
}
Json paymentJson(const Payment &p) {
    return Json::object({{"paymentType", p.PaymentType}, {"amount", p.Amount}});
}

// An empty entry is written as an empty Json value instead of being dropped, so the others keep
// their positions and the list its length.
template <class T>
Json listJson(const std::vector<std::optional<T>> &items, Json (*write)(const T &)) {
    Json out = Json::array();
    for (const auto &item : items)
        out.push(item ? write(*item) : Json());
    return out;
}

// Every key is written, even for absent parts, unlike in SaleReceiptToJson. An absent comment list
// gives an empty Json value and a present list without entries gives an empty array, which keeps
// the two apart.
Json productJson(const Product &p) {
    return Json::object({{"name", p.Name},
                         {"quantity", p.Quantity},
                         {"price", p.Price},
                         {"department", p.Department},
                         {"vat", p.Vat},
                         {"unit", p.Unit},
                         {"comments", p.Comments ? listJson(*p.Comments, commentJson) : Json()},
                         {"barcodes", p.Barcodes ? listJson(*p.Barcodes, barcodeJson) : Json()},
                         {"discount", p.Discount ? discountJson(*p.Discount) : Json()},
                         {"isSubtotalDiscount", p.IsSubtotalDiscount}});
}

} // namespace

// Empty texts, empty lists and an absent discount are left out. The reader starts from an empty
// receipt, so a missing key reads back as the same empty value; isNonFiscalReceipt is written even
// when false.
Json SaleReceiptToJson(const SaleReceipt &r) {
    Json j = Json::object();
    if (!r.Uuid.empty())
        j.set("uuid", r.Uuid);
    if (!r.FiscalCode.empty())
        j.set("fiscalCode", r.FiscalCode);
    j.set("isNonFiscalReceipt", r.IsNonFiscalReceipt);
    if (r.Discount)
        j.set("discount", discountJson(*r.Discount));
    if (!r.HeaderComments.empty())
        j.set("headerComments", listJson(r.HeaderComments, commentJson));
    if (!r.Products.empty())
        j.set("products", listJson(r.Products, productJson));
    if (!r.Payments.empty())
        j.set("payments", listJson(r.Payments, paymentJson));
    if (!r.FooterComments.empty())
        j.set("footerComments", listJson(r.FooterComments, commentJson));
    if (!r.Barcodes.empty())
        j.set("barcodes", listJson(r.Barcodes, barcodeJson));
    return j;
}

} // namespace morvane::receipt
