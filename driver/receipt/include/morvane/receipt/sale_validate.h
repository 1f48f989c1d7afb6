// The checks of a JSON sale receipt before anything is sent to the device: every field error
// at once, in a fixed order, as the driver's own codes of the device error table ("-1000" to
// "-1031"), each entry with its code and no message.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "morvane/device/family.h"
#include "morvane/receipt/sale_receipt.h"
#include "morvane/receipt/web_response.h"

namespace morvane::receipt {

class WebReceipt;

// The whole receipt (null: "-1024" alone). A fiscal code longer than 18 bytes once trimmed, or
// one that would carry a field separator into a command, gives "-1025" alone. Otherwise every
// failing rule adds its code, in order: the receipt discount, the products, the payments, the
// receipt barcodes, then the comments that would carry a field separator ("-1000").
//
// The VAT and unit lookups read only the cached lists of the device information. When a
// list the receipt needs is empty and the environment has a device-lock runner, the list is
// read from the device first while that lock is held; the caller must not hold the lock.
std::vector<ErrorMessage> Validate(const SaleReceipt *receipt, const Env &env);
// The same against an already made WebReceipt, with the lists as cached (no device access).
std::vector<ErrorMessage> Validate(const SaleReceipt *receipt, const WebReceipt &wr);

std::optional<ErrorMessage> Validate(const Discount &discount);
std::optional<ErrorMessage> Validate(const Payment *payment);
std::optional<ErrorMessage> Validate(const Barcode *barcode);
// A display line; a text that would shift the fields of the display command of the device's
// family (a TAB on a Datecs device) is refused with "-1030" like a blank text.
std::optional<ErrorMessage> Validate(const CustomerDisplayMessage *message, const Env &env);
std::optional<ErrorMessage> Validate(const CustomerDisplayMessage *message,
                                     const device::Family &family);

// The driver's own codes given by the checks and the builders.
namespace codes {
inline constexpr std::string_view kSyntax = "-1000";
inline constexpr std::string_view kBarcodeLength = "-1002";
inline constexpr std::string_view kBarcodeText = "-1003";
inline constexpr std::string_view kBarcodeType = "-1004";
inline constexpr std::string_view kVat = "-1005";
inline constexpr std::string_view kDiscountValue = "-1006";
inline constexpr std::string_view kDiscountPercent = "-1007";
inline constexpr std::string_view kAmount = "-1011";
inline constexpr std::string_view kQuantity = "-1014";
inline constexpr std::string_view kProductName = "-1016";
inline constexpr std::string_view kDepartment = "-1017";
inline constexpr std::string_view kNoProducts = "-1018";
inline constexpr std::string_view kNoPayments = "-1019";
inline constexpr std::string_view kPaymentType = "-1020";
inline constexpr std::string_view kPaymentAmount = "-1021";
inline constexpr std::string_view kDiscountType = "-1022";
inline constexpr std::string_view kQrSize = "-1023";
inline constexpr std::string_view kNoReceipt = "-1024";
inline constexpr std::string_view kFiscalCode = "-1025";
inline constexpr std::string_view kUnit = "-1026";
inline constexpr std::string_view kDisplayNull = "-1028";
inline constexpr std::string_view kDisplayLocation = "-1029";
inline constexpr std::string_view kDisplayText = "-1030";
} // namespace codes

// Byte limits of the client texts that commands carry.
inline constexpr size_t kProductNameLimit = 72;
inline constexpr size_t kCommentLimit = 42;
inline constexpr size_t kUnitLimit = 6;
inline constexpr size_t kDisplayLimit = 20;

// An entry with only the code.
inline ErrorMessage codeError(std::string_view code) { return ErrorMessage{"", std::string(code)}; }
// The same as a builder's failure.
inline Error codeFailure(std::string_view code) { return ErrorFromMessage(codeError(code)); }

// The part of a client text that a command carries: the first `limit` bytes when the text is
// longer than `limit` bytes once trimmed, else the whole (untrimmed) text.
std::string_view sentText(std::string_view text, size_t limit);
// Whether a Datecs command field would hold a TAB (its field separator).
inline bool holdsDatecsSeparator(std::string_view text) {
    return text.find('\t') != std::string_view::npos;
}

} // namespace morvane::receipt
