// Reading and writing the JSON sale receipt, and the name tables.
#include <gtest/gtest.h>

#include "morvane/core/json.h"
#include "morvane/receipt/sale_receipt.h"

namespace morvane::receipt {
namespace {

// Decodes the text and returns the receipt by value. Failures are recorded with EXPECT because
// ASSERT needs a function returning void; after one, the caller goes on with an empty receipt, so
// its own checks usually fail as well. The two stars open the decode result and then the optional
// inside it.
SaleReceipt read(std::string_view text) {
    auto r = DecodeSaleReceipt(text);
    EXPECT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : SaleReceipt{};
}

TEST(SaleReceiptReading, KeysExactThenIgnoringCase) {
    // Mixed key spellings all reach their fields, and the unknown members, one of them an array
    // holding an object, are skipped whole without disturbing what follows them.
    SaleReceipt r = read(R"({"FISCALCODE":"RO1","Products":[{"NAME":"A","Quantity":1.5,"pRiCe":2,
        "DEPARTMENT":3,"VAT":"1","unknown":[1,2,{}]}],"PAYMENTS":[{"PAYMENTTYPE":"Card"}],"extra":{}})");
    EXPECT_EQ(r.FiscalCode, "RO1");
    // ASSERT stops the test here if the list is short, because the next lines index into it.
    ASSERT_EQ(r.Products.size(), 1u);
    const Product &p = *r.Products[0];
    EXPECT_EQ(p.Name, "A");
    EXPECT_EQ(p.Quantity, 1.5);
    EXPECT_EQ(p.Price, 2);
    EXPECT_EQ(p.Department, 3);
    EXPECT_EQ(p.Vat, "1");
    EXPECT_EQ(r.Payments[0]->PaymentType, "Card");
}

TEST(SaleReceiptReading, MembersApplyInTextOrder) {
    // The later key wins, and a null leaves a text as it was but empties a record or a list.
    SaleReceipt r = read(R"({"uuid":"a","UUID":"b","fiscalCode":"x","fiscalCode":null,
        "discount":{"amount":5},"discount":{"discountType":"ValueDiscount"},
        "barcodes":[{"barcode":"1"}],"barcodes":null,"payments":[null],"payments":[{}]})");
    EXPECT_EQ(r.Uuid, "b");
    EXPECT_EQ(r.FiscalCode, "x");
    ASSERT_TRUE(r.Discount);
    // The second discount object carries no amount, yet 5 is still there: a repeated object is
    // read into the existing record rather than into a fresh one.
    EXPECT_EQ(r.Discount->Amount, 5);
    EXPECT_EQ(r.Discount->DiscountType, "ValueDiscount");
    EXPECT_TRUE(r.Barcodes.empty());
    // A repeated list replaces the earlier one. Appending [{}] to [null] would give two entries,
    // and the one left is a real, if empty, payment.
    ASSERT_EQ(r.Payments.size(), 1u);
    EXPECT_TRUE(r.Payments[0]);
    SaleReceipt cleared = read(R"({"discount":{"amount":5},"discount":null})");
    EXPECT_FALSE(cleared.Discount);
}

TEST(SaleReceiptReading, NullEntriesAreKept) {
    SaleReceipt r = read(
        R"({"products":[null,{"name":"A","comments":[null],"barcodes":null}],"payments":[null]})");
    ASSERT_EQ(r.Products.size(), 2u);
    EXPECT_FALSE(r.Products[0]);
    // A product's comments are an optional list: [null] gives a list that is present with one
    // empty entry, while null for the barcodes leaves that list absent.
    ASSERT_TRUE(r.Products[1]->Comments);
    EXPECT_FALSE((*r.Products[1]->Comments)[0]);
    EXPECT_FALSE(r.Products[1]->Barcodes);
    ASSERT_EQ(r.Payments.size(), 1u);
    EXPECT_FALSE(r.Payments[0]);
}

TEST(SaleReceiptReading, NullDocumentIsNoReceipt) {
    // Reading stops after the first complete value, so trailing text is not an error. The result
    // is ok but holds no receipt, which callers must tell apart from a failed decode.
    auto r = DecodeSaleReceipt("null trailing text is not read");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    auto first = DecodeSaleReceipt(R"({"uuid":"u"} {"uuid":"v"})");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)->Uuid, "u");
}

TEST(SaleReceiptReading, WrongTypesMakeTheDocumentUnreadable) {
    // Values are not converted between types. A department must be written as a plain integer in
    // range, so 1e2 is refused although it equals 100, and so is a number of twenty nines. The
    // price 1e999 fails because it does not fit a double. Empty text is an error, unlike the text
    // null.
    const char *bad[] = {
        R"({"products":[{"quantity":"2"}]})",
        R"({"products":[{"department":1.5}]})",
        R"({"products":[{"department":1e2}]})",
        R"({"products":[{"department":99999999999999999999}]})",
        R"({"products":[{"name":5}]})",
        R"({"products":{}})",
        R"({"products":[5]})",
        R"({"isNonFiscalReceipt":"true"})",
        R"({"discount":[]})",
        R"({"headerComments":[{"align":0.5}]})",
        R"({"barcodes":[{"barcodeSize":"4"}]})",
        R"({"payments":[{"amount":true}]})",
        R"({"products":[{"price":1e999}]})",
        R"([])",
        R"("text")",
        R"({"uuid":)",
        "",
    };
    for (const char *text : bad)
        EXPECT_FALSE(DecodeSaleReceipt(text).ok()) << text;
}

// The products left in the text are those the whole reading keeps, read again one at a time.
TEST(SaleReceiptReading, StreamedProductsAreTheProductsOfTheWholeReading) {
    // The texts cover null entries, unknown nested members, a products key repeated in another
    // case, and a null before or after a list. Expected values come from the whole reading, so the
    // two readers are held to the same rules for repeated keys.
    const char *texts[] = {
        R"({"products":[{"name":"A"},null,{"NAME":"B","unknown":{"deep":[[1],{"x":2}]}}]})",
        R"({"products":[{"name":"A"}],"uuid":"u","Products":[{"name":"B"},{"name":"C"}]})",
        R"({"products":[{"name":"A"}],"products":null})",
        R"({"products":null,"PRODUCTS":[{"name":"D","comments":[{"message":"m"}]}]} tail)",
        R"({"uuid":"no products"})",
        R"({"products":[]})",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        SaleReceipt whole = read(text);
        auto streamed = DecodeSaleReceiptStreaming(std::make_shared<const std::string>(text));
        ASSERT_TRUE(streamed.ok() && *streamed);
        const SaleReceipt &r = **streamed;
        // The list stays empty in a streamed receipt even when the text has products, so code
        // handling both kinds must go through ProductCount and ForEachProduct.
        EXPECT_TRUE(r.Products.empty());
        EXPECT_EQ(r.Uuid, whole.Uuid);
        EXPECT_EQ(ProductCount(r), whole.Products.size());
        std::vector<std::string> names;
        // The callback gets a null pointer for a null entry and must check it before use. It
        // returns a status, here ok each time so that the walk reaches the end.
        ASSERT_TRUE(ForEachProduct(r, [&](const Product *p) {
                        names.push_back(p ? p->Name : "<null>");
                        return okStatus();
                    }).ok());
        std::vector<std::string> expected;
        for (const auto &p : whole.Products)
            expected.push_back(p ? p->Name : "<null>");
        EXPECT_EQ(names, expected);
    }
    // What the whole reading refuses, this one refuses too.
    for (const char *bad : {R"({"products":[{"quantity":"2"}]})", R"({"products":[5]})", "[]", "{"})
        EXPECT_FALSE(DecodeSaleReceiptStreaming(std::make_shared<const std::string>(bad)).ok())
            << bad;
    // As in the whole reading, null decodes without error and yields no receipt.
    auto none = DecodeSaleReceiptStreaming(std::make_shared<const std::string>("null"));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
}

TEST(SaleReceiptReading, ADocumentNestedTooDeeplyIsRefusedWithoutRecursion) {
    // The brackets sit under an unknown key, so depth counts even in values that are skipped. 600
    // nested arrays are refused and 500 are accepted, which puts the limit between the two.
    std::string deep = R"({"extra":)" + std::string(600, '[') + std::string(600, ']') + "}";
    EXPECT_FALSE(DecodeSaleReceipt(deep).ok());
    std::string fine = R"({"extra":)" + std::string(500, '[') + std::string(500, ']') + "}";
    EXPECT_TRUE(DecodeSaleReceipt(fine).ok());
}

TEST(SaleReceiptWriting, KeyOrderAndEmptyKeys) {
    SaleReceipt empty;
    // Empty texts and lists and a missing discount are left out of the receipt, but the non-fiscal
    // flag is written even when false.
    EXPECT_EQ(*WriteJson(SaleReceiptToJson(empty)), R"({"isNonFiscalReceipt":false})");

    // The members are given out of order on purpose, so the text compared below shows that the
    // writer sets its own key order.
    SaleReceipt r = read(R"({"barcodes":[null],"payments":[{"amount":2.5,"paymentType":"Card"}],
        "products":[{"name":"A","quantity":2,"price":0.1,"comments":[]}],"uuid":"u","fiscalCode":"F",
        "discount":{"discountType":"PercentDiscount","amount":10},"headerComments":[{"message":"h"}],
        "footerComments":[null]})");
    // Products are written differently from the receipt around them: their empty members stay,
    // with an absent list as null and an empty one as []. Null entries in the receipt's own lists
    // survive as null, and the quantity 2 is written without a decimal point.
    EXPECT_EQ(
        *WriteJson(SaleReceiptToJson(r)),
        R"({"uuid":"u","fiscalCode":"F","isNonFiscalReceipt":false,)"
        R"("discount":{"discountType":"PercentDiscount","amount":10},)"
        R"("headerComments":[{"message":"h","bold":false,"italic":false,"underline":false,"doubleSize":false,"align":0}],)"
        R"("products":[{"name":"A","quantity":2,"price":0.1,"department":0,"vat":"","unit":"",)"
        R"("comments":[],"barcodes":null,"discount":null,"isSubtotalDiscount":false}],)"
        R"("payments":[{"paymentType":"Card","amount":2.5}],"footerComments":[null],"barcodes":[null]})");
}

TEST(NameTables, ExactNamesAndDeviceCodes) {
    EXPECT_EQ(PaymentTypeFromName("Cash"), PaymentType::Cash);
    EXPECT_EQ(PaymentTypeFromName("cash"), PaymentType::UnspecifiedPayment);
    EXPECT_EQ(DatecsPaymentCode(PaymentType::Cash), "0");
    EXPECT_EQ(DaisyPaymentCode(PaymentType::Cash), "3");
    // Two payment types share code 3 on Daisy but differ on Datecs (0 and 7), so a Daisy code
    // cannot be mapped back to one type.
    EXPECT_EQ(DaisyPaymentCode(PaymentType::CardAvansNumerar), "3");
    EXPECT_EQ(DatecsPaymentCode(PaymentType::CardAvansNumerar), "7");
    const char *names[] = {"Card",    "Credit", "MealTicket", "ValueTicket",
                           "Voucher", "Modern", "Other"};
    const char *daisy[] = {"1", "7", "4", "5", "6", "8", "9"};
    // For these names the Datecs code is the enum value less one, so reordering the enum would
    // change what is sent. The Daisy codes follow no such rule and are paired with the names by
    // index; both arrays must keep the same order.
    for (size_t i = 0; i < std::size(names); ++i) {
        PaymentType t = PaymentTypeFromName(names[i]);
        EXPECT_EQ(DatecsPaymentCode(t), std::to_string(static_cast<int>(t) - 1)) << names[i];
        EXPECT_EQ(DaisyPaymentCode(t), daisy[i]) << names[i];
    }
    EXPECT_EQ(DiscountTypeFromName("ValueDiscount"), DiscountType::ValueDiscount);
    EXPECT_EQ(DiscountTypeFromName("valuediscount"), DiscountType::UnspecifiedDiscount);
    EXPECT_EQ(BarcodeTypeFromName("QRCode"), BarcodeType::QRCode);
    EXPECT_EQ(BarcodeTypeFromName("QrCode"), BarcodeType::UnspecifiedBarcode);
}

TEST(CustomerDisplayReading, ListWithNullEntries) {
    // Keys ignore case here too, and a null entry keeps its place in the list as an empty pointer.
    auto node = ParseJson(R"([{"Location":1,"message":"Sus"},null])");
    ASSERT_TRUE(node.ok());
    auto list = CustomerDisplayMessagesFromJson(*node);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]->Location, 1);
    EXPECT_EQ((*list)[0]->Message, "Sus");
    EXPECT_FALSE((*list)[1]);
}

} // namespace
} // namespace morvane::receipt
