// Reading and writing the JSON sale receipt, and its name tables.
#include "morvane/receipt/sale_receipt.h"

#include <array>
#include <functional>
#include <limits>
#include <span>

#include "morvane/core/text.h"

namespace morvane::receipt {

namespace {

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
constexpr std::array<DiscountEntry, 5> kDiscounts{{
    {"UnspecifiedDiscount", DiscountType::UnspecifiedDiscount},
    {"PercentIncrease", DiscountType::PercentIncrease},
    {"PercentDiscount", DiscountType::PercentDiscount},
    {"ValueIncrease", DiscountType::ValueIncrease},
    {"ValueDiscount", DiscountType::ValueDiscount},
}};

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

template <class Table, class Kind>
Kind lookup(const Table& table, std::string_view name, Kind none) {
    for (const auto& e : table)
        if (e.name == name) return e.type;
    return none;
}

const PaymentEntry& paymentEntry(PaymentType type) {
    for (const auto& e : kPayments)
        if (e.type == type) return e;
    return kPayments[0];
}

} // namespace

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
std::string_view PaymentCode(PaymentType type, const device::Family& family) {
    return paymentEntry(type).code.of(family);
}

// ---- reading ---------------------------------------------------------------------------

namespace {

// One field of a record: its key and how a value that is not null is read into it. A null
// value leaves a text, number or boolean as it is, and empties a record or a list.
struct Field {
    std::string_view key;
    std::function<Status(const JsonNode&)> read;
    std::function<void()> null = [] {};
};

Error notObject(const JsonNode& node, std::string_view type) {
    return Error("json: cannot unmarshal " + std::string(JsonKindName(node.kind)) +
                 " into Go value of type " + std::string(type));
}

// The members in text order, each to the field whose key equals it exactly, else ignoring
// letter case; members without a field are skipped.
Status readFields(const JsonNode& node, std::span<const Field> fields, std::string_view type) {
    if (node.kind != JsonKind::Object) return notObject(node, type);
    for (const auto& member : node.members) {
        const Field* target = nullptr;
        for (const auto& f : fields)
            if (f.key == member.first) target = &f;
        if (!target)
            for (const auto& f : fields)
                if (equalFold(f.key, member.first)) {
                    target = &f;
                    break;
                }
        if (!target) continue;
        if (member.second.isNull()) {
            target->null();
            continue;
        }
        TRY(target->read(member.second));
    }
    return okStatus();
}

Field text(std::string_view key, std::string& out) {
    return {key, [&out](const JsonNode& n) -> Status {
                out = TRY(JsonToString(n));
                return okStatus();
            }};
}
Field flag(std::string_view key, bool& out) {
    return {key, [&out](const JsonNode& n) -> Status {
                out = TRY(JsonToBool(n));
                return okStatus();
            }};
}
Field number(std::string_view key, double& out) {
    return {key, [&out](const JsonNode& n) -> Status {
                out = TRY(JsonToDouble(n));
                return okStatus();
            }};
}
Field integer(std::string_view key, int64_t& out) {
    return {key, [&out](const JsonNode& n) -> Status {
                out = TRY(JsonToInt(n, std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max(), "int"));
                return okStatus();
            }};
}

Status readDiscount(const JsonNode& n, Discount& d) {
    const Field fields[] = {text("discountType", d.DiscountType), number("amount", d.Amount)};
    return readFields(n, fields, "receipt.Discount");
}
Status readPayment(const JsonNode& n, Payment& p) {
    const Field fields[] = {text("paymentType", p.PaymentType), number("amount", p.Amount)};
    return readFields(n, fields, "receipt.Payment");
}
Status readComment(const JsonNode& n, Comment& c) {
    const Field fields[] = {text("message", c.Message),       flag("bold", c.Bold),
                            flag("italic", c.Italic),         flag("underline", c.Underline),
                            flag("doubleSize", c.DoubleSize), integer("align", c.Align)};
    return readFields(n, fields, "receipt.Comment");
}
Status readBarcode(const JsonNode& n, Barcode& b) {
    const Field fields[] = {text("barcode", b.Text), text("barcodeType", b.BarcodeType),
                            integer("barcodeSize", b.BarcodeSize)};
    return readFields(n, fields, "receipt.Barcode");
}
Status readDisplay(const JsonNode& n, CustomerDisplayMessage& m) {
    const Field fields[] = {integer("location", m.Location), text("message", m.Message)};
    return readFields(n, fields, "receipt.CustomerDisplayMessage");
}

// A record that may be null: a second object for the same key fills the record already read.
template <class T>
Field record(std::string_view key, std::optional<T>& out, Status (*read)(const JsonNode&, T&)) {
    return {key,
            [&out, read](const JsonNode& n) -> Status {
                if (!out) out.emplace();
                return read(n, *out);
            },
            [&out] { out.reset(); }};
}

// A list whose entries may be null; a list replaces what an earlier key gave.
template <class T>
Result<std::vector<std::optional<T>>> readList(const JsonNode& n,
                                               Status (*read)(const JsonNode&, T&)) {
    if (n.kind != JsonKind::Array) return notObject(n, "[]receipt.Entry");
    std::vector<std::optional<T>> items;
    for (const auto& item : n.items) {
        if (item.isNull()) {
            items.emplace_back();
            continue;
        }
        T value;
        TRY(read(item, value));
        items.emplace_back(std::move(value));
    }
    return items;
}

template <class T>
Field list(std::string_view key, std::vector<std::optional<T>>& out,
           Status (*read)(const JsonNode&, T&)) {
    return {key,
            [&out, read](const JsonNode& n) -> Status {
                out = TRY(readList(n, read));
                return okStatus();
            },
            [&out] { out.clear(); }};
}

template <class T>
Field optionalList(std::string_view key, std::optional<std::vector<std::optional<T>>>& out,
                   Status (*read)(const JsonNode&, T&)) {
    return {key,
            [&out, read](const JsonNode& n) -> Status {
                out = TRY(readList(n, read));
                return okStatus();
            },
            [&out] { out.reset(); }};
}

Status readProduct(const JsonNode& n, Product& p) {
    const Field fields[] = {text("name", p.Name),
                            number("quantity", p.Quantity),
                            number("price", p.Price),
                            integer("department", p.Department),
                            text("vat", p.Vat),
                            text("unit", p.Unit),
                            optionalList("comments", p.Comments, readComment),
                            optionalList("barcodes", p.Barcodes, readBarcode),
                            record("discount", p.Discount, readDiscount),
                            flag("isSubtotalDiscount", p.IsSubtotalDiscount)};
    return readFields(n, fields, "receipt.Product");
}

Status readReceipt(const JsonNode& n, SaleReceipt& r) {
    const Field fields[] = {text("uuid", r.Uuid),
                            text("fiscalCode", r.FiscalCode),
                            flag("isNonFiscalReceipt", r.IsNonFiscalReceipt),
                            record("discount", r.Discount, readDiscount),
                            list("headerComments", r.HeaderComments, readComment),
                            list("products", r.Products, readProduct),
                            list("payments", r.Payments, readPayment),
                            list("footerComments", r.FooterComments, readComment),
                            list("barcodes", r.Barcodes, readBarcode)};
    return readFields(n, fields, "receipt.SaleReceipt");
}

} // namespace

Result<std::optional<SaleReceipt>> SaleReceiptFromJson(const JsonNode& node) {
    if (node.isNull()) return std::optional<SaleReceipt>();
    SaleReceipt r;
    TRY(readReceipt(node, r));
    return std::optional<SaleReceipt>(std::move(r));
}

Result<std::optional<SaleReceipt>> DecodeSaleReceipt(std::string_view text) {
    auto first = TRY(ParseFirstJson(text, InvalidUtf8::Replace));
    return SaleReceiptFromJson(first.value);
}

Result<std::optional<CustomerDisplayMessage>> CustomerDisplayMessageFromJson(const JsonNode& node) {
    if (node.isNull()) return std::optional<CustomerDisplayMessage>();
    CustomerDisplayMessage m;
    TRY(readDisplay(node, m));
    return std::optional<CustomerDisplayMessage>(std::move(m));
}

Result<std::vector<std::optional<CustomerDisplayMessage>>>
CustomerDisplayMessagesFromJson(const JsonNode& node) {
    if (node.isNull()) return std::vector<std::optional<CustomerDisplayMessage>>();
    return readList(node, readDisplay);
}

// ---- writing ---------------------------------------------------------------------------

namespace {

Json discountJson(const Discount& d) {
    return Json::object({{"discountType", d.DiscountType}, {"amount", d.Amount}});
}
Json commentJson(const Comment& c) {
    return Json::object({{"message", c.Message},
                         {"bold", c.Bold},
                         {"italic", c.Italic},
                         {"underline", c.Underline},
                         {"doubleSize", c.DoubleSize},
                         {"align", c.Align}});
}
Json barcodeJson(const Barcode& b) {
    return Json::object(
        {{"barcode", b.Text}, {"barcodeType", b.BarcodeType}, {"barcodeSize", b.BarcodeSize}});
}
Json paymentJson(const Payment& p) {
    return Json::object({{"paymentType", p.PaymentType}, {"amount", p.Amount}});
}

template <class T>
Json listJson(const std::vector<std::optional<T>>& items, Json (*write)(const T&)) {
    Json out = Json::array();
    for (const auto& item : items)
        out.push(item ? write(*item) : Json());
    return out;
}

Json productJson(const Product& p) {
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

Json SaleReceiptToJson(const SaleReceipt& r) {
    Json j = Json::object();
    if (!r.Uuid.empty()) j.set("uuid", r.Uuid);
    if (!r.FiscalCode.empty()) j.set("fiscalCode", r.FiscalCode);
    j.set("isNonFiscalReceipt", r.IsNonFiscalReceipt);
    if (r.Discount) j.set("discount", discountJson(*r.Discount));
    if (!r.HeaderComments.empty()) j.set("headerComments", listJson(r.HeaderComments, commentJson));
    if (!r.Products.empty()) j.set("products", listJson(r.Products, productJson));
    if (!r.Payments.empty()) j.set("payments", listJson(r.Payments, paymentJson));
    if (!r.FooterComments.empty()) j.set("footerComments", listJson(r.FooterComments, commentJson));
    if (!r.Barcodes.empty()) j.set("barcodes", listJson(r.Barcodes, barcodeJson));
    return j;
}

} // namespace morvane::receipt
