// The receipt checks: every code in its place, the order of the codes, the two checks that
// stand alone, the client texts that would carry a field separator, and the device lists read
// only from the cache (filled under the device lock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/receipt/sale_validate.h"
#include "sale_test_support.h"

namespace morvane::receipt {
namespace {

using testing::codesOf;
using ::testing::ElementsAre;
using testing::fillLists;
using ::testing::IsEmpty;
using testing::kBread;
using testing::kCash;
using testing::receiptFrom;
using testing::saleConfig;

// One row of the table: the device family, the receipt text and the exact codes expected, in
// order. The name becomes part of the test's name, so it must be unique and use only characters
// googletest accepts there, which rules out blanks and dashes.
struct Case {
    const char *name;
    bool datecs;
    std::string json; // "null" for no receipt
    std::vector<std::string> codes;
};

// Splices the pieces into a receipt without the non-fiscal flag, so the product and payment checks
// apply. The extra text must begin with its own comma, as it follows the payments directly.
std::string fiscal(const std::string &products, const std::string &payments = kCash,
                   const std::string &extra = "") {
    return R"({"products":[)" + products + R"(],"payments":[)" + payments + "]" + extra + "}";
}

// The added members come after the defaults and must begin with a comma. Since a later key wins, a
// row overrides a default by repeating it: with ,"vat":"9" added, the product is read with VAT 9
// and not 1.
std::string product(const std::string &members) {
    return R"({"name":"Paine","quantity":1,"price":1,"vat":"1")" + members + "}";
}

// The text is pasted in unescaped, so a quote or a backslash in it must already be written as
// JSON.
std::string barcode(const std::string &type, const std::string &text, int size = 0) {
    return R"({"barcodeType":")" + type + R"(","barcode":")" + text + R"(","barcodeSize":)" +
           std::to_string(size) + "}";
}

std::string withBarcode(const std::string &b) {
    return fiscal(kBread, kCash, R"(,"barcodes":[)" + b + "]");
}

// The amount is passed as text so that it lands in the JSON exactly as the row writes it, for
// example 100.01 or -0.01.
std::string discount(const std::string &type, const std::string &amount) {
    return R"({"discountType":")" + type + R"(","amount":)" + amount + "}";
}

// The message is not escaped either: a row's "a\\tb" reaches the JSON as a\tb, and the decoder
// turns that into a real TAB.
std::string comment(const std::string &message) { return R"({"message":")" + message + R"("})"; }

// Codes come out by group: the receipt's discount, the products in turn, the payments, the
// receipt's barcodes, then comments holding a separator. Within a product the order is name,
// quantity, VAT, unit, department, then its barcodes. EveryGroupInOrder shows it: -1006 for the
// discount, -1014 and -1026 for the first product, -1016 for the null one, -1020 and -1021 for the
// payments, -1002 for the barcode. A missing receipt or a bad fiscal code ends the checks with
// that single code, even when the products are faulty too.
const std::vector<Case> &cases() {
    // Many rows come in pairs around a limit. A fiscal code may have 18 bytes once outer blanks
    // are dropped; 19 give -1025. Code128 takes 14 letters or 28 digits, one more gives -1002, and
    // two letters are too few. A QR text of 279 bytes passes and 280 do not. A value discount of
    // 21474836.47 passes and one hundredth more gives -1006. Separators depend on the family: a
    // TAB is refused for Datecs, a carriage return in a name for Daisy, and a TAB beyond the part
    // of a name that is sent does no harm.
    static const std::vector<Case> all = {
        {"NullReceipt", true, "null", {"-1024"}},
        {"LongFiscalCodeStandsAlone",
         true,
         R"({"fiscalCode":"RO12345678901234567","products":[{"quantity":0}]})",
         {"-1025"}},
        {"FiscalCodeOfEighteenBytesWithBlanks",
         true,
         fiscal(kBread, kCash, R"(,"fiscalCode":"  RO1234567890123456  ")"),
         {}},
        {"LongFiscalCodeOnNonFiscal",
         false,
         R"({"isNonFiscalReceipt":true,"fiscalCode":"RO12345678901234567"})",
         {"-1025"}},
        {"NoProductsNoPayments", true, "{}", {"-1018", "-1019"}},
        {"EmptyListsAndNulls", true, R"({"products":null,"payments":[]})", {"-1018", "-1019"}},
        {"ProductFaultsInOrderDatecs",
         true,
         fiscal(R"({"name":" ","quantity":0,"vat":"9","department":100,"unit":"XX"})"),
         {"-1016", "-1014", "-1005", "-1017"}},
        {"ProductFaultsInOrderDaisy",
         false,
         fiscal(R"({"name":" ","quantity":0,"vat":"9","department":100,"unit":"XX"})"),
         {"-1016", "-1014", "-1005", "-1026", "-1017"}},
        {"NullProductIsOneNameError", true, fiscal("null," + std::string(kBread)), {"-1016"}},
        {"NegativeDepartment", true, fiscal(product(R"(,"department":-1)")), {"-1017"}},
        {"Department99", true, fiscal(product(R"(,"department":99)")), {}},
        {"VatByRate", true, fiscal(product(R"(,"vat":"19%")")), {}},
        {"VatRateWithBlankBeforeSign", true, fiscal(product(R"(,"vat":"19 %")")), {"-1005"}},
        {"VatRateNotOnDevice", true, fiscal(product(R"(,"vat":"21%")")), {"-1005"}},
        {"VatRateOfDisabledGroup", true, fiscal(product(R"(,"vat":"100.02%")")), {"-1005"}},
        {"VatIndexOfDisabledGroup", true, fiscal(product(R"(,"vat":"5")")), {"-1005"}},
        {"VatIndexWithBlank", true, fiscal(product(R"(,"vat":" 1")")), {"-1005"}},
        {"VatRateZero", true, fiscal(product(R"(,"vat":"0%")")), {}},
        {"DaisyEmptyUnitIsBuc", false, fiscal(product(R"(,"unit":"")")), {}},
        {"DaisyUnitIgnoresCase", false, fiscal(product(R"(,"unit":"kg")")), {}},
        {"DaisyUnitOfBlanksIsNotFound", false, fiscal(product(R"(,"unit":"   ")")), {"-1026"}},
        {"DatecsUnitIsNotLookedUp", true, fiscal(product(R"(,"unit":"XYZ")")), {}},
        {"PercentDiscountOfHundred",
         true,
         fiscal(product(R"(,"discount":)" + discount("PercentDiscount", "100"))),
         {}},
        {"PercentDiscountAboveHundred",
         true,
         fiscal(product(R"(,"discount":)" + discount("PercentDiscount", "100.01"))),
         {"-1007"}},
        {"NegativePercentIncrease",
         true,
         fiscal(product(R"(,"discount":)" + discount("PercentIncrease", "-0.01"))),
         {"-1007"}},
        {"ValueDiscountAtItsBound",
         true,
         fiscal(product(R"(,"discount":)" + discount("ValueDiscount", "21474836.47"))),
         {}},
        {"ValueIncreaseAboveItsBound",
         true,
         fiscal(product(R"(,"discount":)" + discount("ValueIncrease", "21474836.48"))),
         {"-1006"}},
        {"UnknownDiscountName",
         true,
         fiscal(product(R"(,"discount":)" + discount("percentDiscount", "1"))),
         {"-1022"}},
        {"UnspecifiedReceiptDiscount",
         true,
         fiscal(kBread, kCash, R"(,"discount":)" + discount("UnspecifiedDiscount", "1")),
         {"-1022"}},
        {"PaymentNameInLowerCase", true, fiscal(kBread, R"({"paymentType":"cash"})"), {"-1020"}},
        {"UnspecifiedPayment",
         true,
         fiscal(kBread, R"({"paymentType":"UnspecifiedPayment"})"),
         {"-1020"}},
        {"NegativePayment",
         true,
         fiscal(kBread, R"({"paymentType":"Card","amount":-5})"),
         {"-1021"}},
        {"NullPaymentIsSkipped", true, fiscal(kBread, "null," + std::string(kCash)), {}},
        {"OnlyNullPayments", true, fiscal(kBread, "null"), {}},
        {"NullBarcodeIsSkipped", true, withBarcode("null"), {}},
        {"UnknownBarcodeType", true, withBarcode(barcode("UnspecifiedBarcode", "123")), {"-1004"}},
        {"Ean8OfSevenDigits", true, withBarcode(barcode("Ean8", "1234567")), {"-1003"}},
        {"Ean8", true, withBarcode(barcode("Ean8", "12345670")), {}},
        {"Ean13WithLetter", true, withBarcode(barcode("Ean13", "123456789012A")), {"-1003"}},
        {"Code128Of14Letters", true, withBarcode(barcode("Code128", "ABCDEFGHIJKLMN")), {}},
        {"Code128Of15Letters", true, withBarcode(barcode("Code128", "ABCDEFGHIJKLMNO")), {"-1002"}},
        {"Code128Of28Digits", true, withBarcode(barcode("Code128", std::string(28, '7'))), {}},
        {"Code128Of29Digits",
         true,
         withBarcode(barcode("Code128", std::string(29, '7'))),
         {"-1002"}},
        {"Code128OfTwoLetters", true, withBarcode(barcode("Code128", "AB")), {"-1002"}},
        {"Code128OutsideAscii", true, withBarcode(barcode("Code128", "ABC\u0102")), {"-1003"}},
        {"QrSizeIsCheckedBeforeText", true, withBarcode(barcode("QRCode", "\u0102", 9)), {"-1023"}},
        {"QrOf279Bytes", true, withBarcode(barcode("QRCode", std::string(279, 'q'), 8)), {}},
        {"QrOf280Bytes", true, withBarcode(barcode("QRCode", std::string(280, 'q'))), {"-1002"}},
        {"ProductBarcodeInItsPlace",
         true,
         fiscal(product(R"(,"department":100,"barcodes":[null,)" + barcode("Ean8", "1") + "]"),
                R"({"paymentType":"Card","amount":-1})"),
         {"-1017", "-1003", "-1021"}},
        {"NonFiscalChecksOnlyBarcodes",
         true,
         R"({"isNonFiscalReceipt":true,"payments":[{"paymentType":"bogus"}],"barcodes":[)" +
             barcode("Ean13", "12") + "]}",
         {"-1003"}},
        {"EveryGroupInOrder",
         false,
         fiscal(product(R"(,"quantity":-1,"unit":"XX")") + ",null",
                R"({"paymentType":"X"},{"paymentType":"Card","amount":-1})",
                R"(,"discount":)" + discount("ValueDiscount", "-1") + R"(,"barcodes":[)" +
                    barcode("QRCode", "ab") + "]"),
         {"-1006", "-1014", "-1026", "-1016", "-1020", "-1021", "-1002"}},
        // Client texts that would add or shift fields of a device command.
        {"DatecsNameWithTab", true, fiscal(product(R"(,"name":"Pa\tine")")), {"-1016"}},
        {"DatecsNameWithTabAfterTheCut",
         true,
         fiscal(product(R"(,"name":")" + std::string(72, 'a') + R"(\tb")")),
         {}},
        {"DaisyNameWithCarriageReturn", false, fiscal(product(R"(,"name":"Pa\rine")")), {"-1016"}},
        {"DaisyNameWithTab", false, fiscal(product(R"(,"name":"Pa\tine")")), {}},
        {"DatecsUnitWithTab", true, fiscal(product(R"(,"unit":"K\tG")")), {"-1026"}},
        {"DatecsFiscalCodeWithTab",
         true,
         fiscal(product(R"(,"quantity":0)"), kCash, R"(,"fiscalCode":"RO\t1")"),
         {"-1025"}},
        {"DaisyFiscalCodeWithTab", false, fiscal(kBread, kCash, R"(,"fiscalCode":"RO\t1")"), {}},
        {"DatecsCommentsWithTabComeLast",
         true,
         fiscal(product(R"(,"comments":[)" + comment("b\\t") + "],\"quantity\":0"), kCash,
                R"(,"headerComments":[)" + comment("a\\t") + R"(,null],"footerComments":[)" +
                    comment("c\\td") + "]"),
         {"-1014", "-1000", "-1000", "-1000"}},
        {"DatecsNonFiscalHeaderWithTab",
         true,
         R"({"isNonFiscalReceipt":true,"headerComments":[)" + comment("a\\tb") + "]}",
         {"-1000"}},
        {"DaisyCommentsWithTab",
         false,
         fiscal(kBread, kCash, R"(,"headerComments":[)" + comment("a\\tb") + "]"),
         {}},
    };
    return all;
}

// The fixture holds no state of its own; it exists to carry a Case into the parameterized test.
class ValidateReceipt : public ::testing::TestWithParam<Case> {};

// Each row is checked twice, first with the products decoded into the list and then with them left
// in the text. Both passes must give the same codes in the same order, so a check added for one
// kind of receipt must work for the other.
TEST_P(ValidateReceipt, GivesTheCodesInOrder) {
    const Case &c = GetParam();
    Config cfg = saleConfig(c.datecs);
    device::DeviceInformation info;
    fillLists(info);
    // The receipt context is given the addresses of the configuration and the device lists, so
    // both are declared before it and outlive it.
    WebReceipt wr(nullptr, &info, &cfg);
    std::optional<SaleReceipt> receipt;
    if (c.json != "null")
        receipt = receiptFrom(c.json);
    // For the row without a receipt the optional stays empty and a null pointer is passed, which
    // is how -1024 is reached.
    auto errors = Validate(receipt ? &*receipt : nullptr, wr);
    // Whole lists are compared, so a missing, extra or misplaced code fails the row.
    EXPECT_EQ(codesOf(errors), c.codes);
    // Validate fills in the code and leaves the message empty.
    for (const auto &e : errors)
        EXPECT_EQ(e.Message, "");
    // The same receipt with its products left in its text.
    if (!receipt)
        return;
    // Rows without a receipt have returned by now, so an empty result here is a failure. The
    // validator must fetch the products from the text, null entries included, because the list in
    // this receipt is empty.
    auto streamed = DecodeSaleReceiptStreaming(std::make_shared<const std::string>(c.json));
    ASSERT_TRUE(streamed.ok() && *streamed);
    EXPECT_EQ(codesOf(Validate(&**streamed, wr)), c.codes);
}

// The generator names each test after its row, so a failure shows the case by name and not by
// index.
INSTANTIATE_TEST_SUITE_P(Table, ValidateReceipt, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ValidateDisplay, Codes) {
    // Locations 0 to 2 are in range; 3 and -1 lie just outside and give -1029. Location 0 accepts
    // an empty text, while blanks at location 2 give -1030. In the last message the TAB follows 20
    // letters, past the part that is sent, so it passes where the TAB in "a\tb" is refused.
    CustomerDisplayMessage clear{0, ""}, blank{2, "  "}, upper{1, "Bun venit"}, far{3, "x"},
        below{-1, "x"}, tab{1, "a\tb"}, longTab{1, std::string(20, 'a') + "\tb"};
    EXPECT_EQ(Validate(nullptr, device::DatecsFamily())->ErrorCode, "-1028");
    EXPECT_FALSE(Validate(&clear, device::DatecsFamily()));
    EXPECT_EQ(Validate(&blank, device::DatecsFamily())->ErrorCode, "-1030");
    EXPECT_FALSE(Validate(&upper, device::DatecsFamily()));
    EXPECT_EQ(Validate(&far, device::DatecsFamily())->ErrorCode, "-1029");
    EXPECT_EQ(Validate(&below, device::DaisyFamily())->ErrorCode, "-1029");
    // The TAB that ends the Datecs display field.
    EXPECT_EQ(Validate(&tab, device::DatecsFamily())->ErrorCode, "-1030");
    EXPECT_FALSE(Validate(&tab, device::DaisyFamily()));
    EXPECT_FALSE(Validate(&longTab, device::DatecsFamily())); // cut away before sending
}

TEST(ValidatePayment, NullPaymentIsRefusedOnItsOwn) {
    // The casts choose the overload, since a bare nullptr would fit several pointer types. Here
    // null is an error, whereas a null payment or barcode inside a receipt is skipped, as the
    // table rows show.
    EXPECT_EQ(Validate(static_cast<const Payment *>(nullptr))->ErrorCode, "-1020");
    EXPECT_EQ(Validate(static_cast<const Barcode *>(nullptr))->ErrorCode, "-1004");
}

// The lookups read the cache only; an empty cache is filled through the environment's
// device-lock runner, never otherwise.
TEST(ValidateWithEnv, AnEmptyCacheIsFilledOnlyThroughTheLockRunner) {
    // Daisy is used because it looks up the unit as well as the VAT group, so both cached lists
    // matter. The bread has VAT 1 and no unit, which counts as BUC.
    Config cfg = saleConfig(false);
    Env env;
    env.device = std::make_shared<device::DeviceInformation>();
    env.cfg = &cfg;
    SaleReceipt r = receiptFrom(fiscal(kBread));
    // With no lock runner set and nothing cached, both lookups fail. The result is the ordinary
    // codes for an unknown VAT group and unit, not a separate error about the device.
    EXPECT_THAT(codesOf(Validate(&r, env)), ElementsAre("-1005", "-1026"));

    int runs = 0;
    // Stands in for the device lock: it counts the call, fills the lists, runs the work it was
    // given and returns true. It captures the environment and the counter by reference, so it must
    // not be used after this test ends.
    env.withDeviceLock = [&](const std::function<void()> &work) {
        ++runs;
        fillLists(*env.device); // what the work reads from the device, in place of a link
        work();
        return true;
    };
    // The same receipt that gave two codes above now gives none, and one run of the lock was
    // enough for both lists.
    EXPECT_THAT(Validate(&r, env), IsEmpty());
    EXPECT_EQ(runs, 1);
    EXPECT_THAT(Validate(&r, env), IsEmpty());
    EXPECT_EQ(runs, 1) << "a filled cache needs no device";

    SaleReceipt nonFiscal = receiptFrom(R"({"isNonFiscalReceipt":true})");
    // Emptying the VAT list gives a lookup a reason to go back to the device, so a count still at
    // 1 shows that a non-fiscal receipt does not ask for it.
    env.device->SetVats({});
    EXPECT_THAT(Validate(&nonFiscal, env), IsEmpty());
    EXPECT_EQ(runs, 1) << "a non-fiscal receipt needs no list";
}

} // namespace
} // namespace morvane::receipt
