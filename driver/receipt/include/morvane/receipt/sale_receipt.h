// The JSON sale receipt of the local API, the bulk route and the cloud command "bon_fiscal":
// the document, its reading rules, its written form, and the name tables that turn payment,
// discount and barcode names into kinds and device codes.
//
// Reading: a key matches a field by its exact name, else ignoring letter case (the last key
// that matches wins); unknown keys are ignored; an absent key or null leaves the zero value; a
// value of the wrong JSON type, or a fraction for an integer, makes the document unreadable.
// Null entries inside the lists are kept (as empty optionals) because the checks treat them
// apart. The text is read as a stream, never as a tree, and a receipt's products may stay in it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/result.h"
#include "morvane/device/family.h"

namespace morvane::receipt {

// The payment names; a name outside the table is kind 0, which every check refuses.
enum class PaymentType : int {
    UnspecifiedPayment = 0,
    Cash = 1,
    Card = 2,
    Credit = 3,
    MealTicket = 4,
    ValueTicket = 5,
    Voucher = 6,
    Modern = 7,
    CardAvansNumerar = 8,
    Other = 9,
};

enum class DiscountType : int {
    UnspecifiedDiscount = 0,
    PercentIncrease = 1,
    PercentDiscount = 2,
    ValueIncrease = 3,
    ValueDiscount = 4,
};

enum class BarcodeType : int {
    UnspecifiedBarcode = 0,
    Ean8 = 1,
    Ean13 = 2,
    Code128 = 3,
    QRCode = 4,
};

// Exact names, letter case included.
PaymentType PaymentTypeFromName(std::string_view name);
DiscountType DiscountTypeFromName(std::string_view name);
BarcodeType BarcodeTypeFromName(std::string_view name);
// The payment code of each device ("" for kind 0).
std::string_view DatecsPaymentCode(PaymentType type);
std::string_view DaisyPaymentCode(PaymentType type);
// The payment code of a type on a device of `family`.
std::string_view PaymentCode(PaymentType type, const device::Family &family);

struct Discount {
    std::string DiscountType;
    // A percentage (0 to 100) for the percent kinds, a value (0 to 21474836.47) otherwise.
    double Amount = 0;

    ::morvane::receipt::DiscountType Kind() const { return DiscountTypeFromName(DiscountType); }
};

struct Payment {
    std::string PaymentType;
    // 0: the payment takes the rest of the receipt's total.
    double Amount = 0;

    ::morvane::receipt::PaymentType Kind() const { return PaymentTypeFromName(PaymentType); }
};

struct Comment {
    std::string Message;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool DoubleSize = false;
    // 0, 1 or 2; any other value sends an empty alignment field.
    int64_t Align = 0;
};

struct Barcode {
    std::string Text; // "barcode"
    std::string BarcodeType;
    // The QR code size 1 to 8; 0 or less leaves it to the device.
    int64_t BarcodeSize = 0;

    ::morvane::receipt::BarcodeType Kind() const { return BarcodeTypeFromName(BarcodeType); }
};

struct Product {
    std::string Name;
    double Quantity = 0;
    double Price = 0;
    int64_t Department = 0;
    // The VAT group: its index ("1") or its rate with "%" ("19%").
    std::string Vat;
    std::string Unit;
    // Absent (written as null) apart from an empty list.
    std::optional<std::vector<std::optional<Comment>>> Comments;
    std::optional<std::vector<std::optional<Barcode>>> Barcodes;
    std::optional<::morvane::receipt::Discount> Discount;
    bool IsSubtotalDiscount = false;
};

struct SaleReceipt;

// The products of a receipt left in its JSON text (DecodeSaleReceiptStreaming) and read one at a
// time when they are wanted: a receipt of many products costs its text, not a record for each.
class ProductSource {
public:
    ProductSource(std::shared_ptr<const std::string> text, size_t member, size_t count)
        : text_(std::move(text)), member_(member), count_(count) {}
    size_t count() const { return count_; }
    // Reads each product in order (empty for a null entry) and hands it to `each`; the first
    // error of `each` ends it.
    Status forEach(const std::function<Status(std::optional<Product> &)> &each) const;

private:
    std::shared_ptr<const std::string> text_;
    // Which of the members that name the products holds them (the last one).
    size_t member_;
    size_t count_;
};

struct SaleReceipt {
    std::string Uuid;
    std::string FiscalCode;
    bool IsNonFiscalReceipt = false;
    std::optional<::morvane::receipt::Discount> Discount;
    std::vector<std::optional<Comment>> HeaderComments;
    std::vector<std::optional<Product>> Products;
    std::vector<std::optional<Payment>> Payments;
    std::vector<std::optional<Comment>> FooterComments;
    std::vector<std::optional<Barcode>> Barcodes;
    // Set in place of Products by DecodeSaleReceiptStreaming.
    std::shared_ptr<const ProductSource> ProductStream;
};

// A receipt's products however it was read: how many, and each in order (null for a null
// entry); the first error of `each` ends the walk.
size_t ProductCount(const SaleReceipt &receipt);
Status ForEachProduct(const SaleReceipt &receipt,
                      const std::function<Status(const Product *)> &each);
Status ForEachProduct(SaleReceipt &receipt, const std::function<Status(Product *)> &each);

// One line of the customer-display route.
struct CustomerDisplayMessage {
    // 0 clears the display, 1 writes the upper line, 2 the lower line.
    int64_t Location = 0;
    std::string Message;
};

// A receipt read from a JSON value; none for null.
Result<std::optional<SaleReceipt>> SaleReceiptFromJson(const JsonNode &node);
// The first JSON value of `text` (anything after it is not read) as a receipt; bytes inside
// its strings that are not UTF-8 read as U+FFFD.
Result<std::optional<SaleReceipt>> DecodeSaleReceipt(std::string_view text);
// The same, with the products left in `text` (ProductStream) after each was read once: the
// reading refuses what DecodeSaleReceipt refuses.
Result<std::optional<SaleReceipt>>
DecodeSaleReceiptStreaming(std::shared_ptr<const std::string> text);
Result<std::optional<CustomerDisplayMessage>> CustomerDisplayMessageFromJson(const JsonNode &node);
// The body of the customer-display route: a list whose null entries stay empty.
Result<std::vector<std::optional<CustomerDisplayMessage>>>
CustomerDisplayMessagesFromJson(const JsonNode &node);
// The same from the first JSON value of `text`; none when it is null.
Result<std::optional<std::vector<std::optional<CustomerDisplayMessage>>>>
DecodeCustomerDisplayMessages(std::string_view text);

// The written form's value: the receipt keys in their order, those of the receipt left out
// when empty (but "isNonFiscalReceipt"), every key of the other records.
Json SaleReceiptToJson(const SaleReceipt &receipt);

} // namespace morvane::receipt
