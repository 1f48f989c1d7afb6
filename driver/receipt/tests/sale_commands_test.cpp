// The commands a JSON sale receipt becomes on each device: exact numbers and data, their
// order, the builder errors that can still reach a client, the totals texts, the open and
// close commands, the sequence numbers and the sold items a Daisy device must have programmed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/device/sequence.h"
#include "morvane/receipt/sale_validate.h"
#include "sale_test_support.h"

namespace morvane::receipt {
namespace {

using ::testing::ElementsAre;
using testing::fillLists;
using testing::receiptFrom;
using testing::saleConfig;

// Commands are reduced to number and data, so a whole list compares with one vector equality.
// Sequence numbers stay out because they depend on how many were drawn earlier in the process;
// SequenceNumbersAreTakenInListOrder covers them.
struct Sent {
    int cmd;
    std::string data;
    bool operator==(const Sent &) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Sent.
// PrintToString escapes the tabs, which makes a missing or extra field separator visible in a
// failed comparison.
void PrintTo(const Sent &s, std::ostream *os) {
    *os << s.cmd << " " << ::testing::PrintToString(s.data);
}

// Rows fill this aggregate by position, so a new field belongs at the end with a default or every
// row shifts.
struct BuildCase {
    const char *name;
    bool datecs;
    std::string json;
    std::vector<Sent> commands; // empty when `error` is set
    // Empty means the build must succeed. Otherwise it is the exact ErrorCode expected, which is
    // either a number such as -1022 or a whole Romanian sentence for the totals check.
    std::string error = {};
    bool checkTotals = false;
};

std::vector<Sent> sentOf(const CommandList &commands) {
    std::vector<Sent> out;
    for (const auto &c : commands)
        out.push_back({c.cmdID, c.data.value_or("<none>")});
    return out;
}

// The product object is left without its closing brace: a case either closes it with "}" or first
// appends a discount, barcodes or the subtotal flag. It has no unit, and the Datecs rows show BUC
// filled in for it.
const std::string kPaine = R"({"name":"Paine","quantity":2,"price":3.5,"vat":"1","department":0)";

const std::vector<BuildCase> &buildCases() {
    // The totals rows sit one cent below the limit or exactly on it. Two pieces at 10 less 10%
    // make 18.00, so 17.99 is refused and 18 passes. For the receipt discount, 10 + 5 less 10%
    // makes 13.50 and 13.49 is refused. A payment without an amount is accepted in last place but
    // not before another one, and the final row shows that same order going through when
    // checkTotals is false.
    static const std::vector<BuildCase> all = {
        {"DatecsSaleAndCashWithoutAmount",
         true,
         R"({"products":[)" + kPaine + R"(}],"payments":[{"paymentType":"Cash","amount":0}]})",
         {{49, "Paine\t1\t3.50\t2.000\t0\t\t0\tBUC\t"}, {53, "0\t\t"}}},
        {"DaisySaleWithPercentDiscountAndCash",
         false,
         R"({"products":[)" + kPaine +
             R"(,"discount":{"discountType":"PercentDiscount","amount":10}}],"payments":[{"paymentType":"Cash","amount":25}]})",
         {{58, "+{{PLU}}*2.000,-10.00@3.50"}, {53, "\t3,25.00"}}},
        {"DaisyPercentIncreaseAndCardWithoutAmount",
         false,
         R"({"products":[)" + kPaine +
             R"(,"discount":{"discountType":"PercentIncrease","amount":1.5}}],"payments":[{"paymentType":"Card"}]})",
         {{58, "+{{PLU}}*2.000,+1.50@3.50"}, {53, "\t1"}}},
        {"DaisyValueDiscountAfterThePrice",
         false,
         R"({"products":[)" + kPaine +
             R"(,"discount":{"discountType":"ValueDiscount","amount":2}}],"payments":[{"paymentType":"Modern"}]})",
         {{58, "+{{PLU}}*2.000@3.50$-2.00"}, {53, "\t8"}}},
        {"DaisyValueIncreaseOnSubtotalIsRefused",
         false,
         R"({"products":[)" + kPaine +
             R"(,"isSubtotalDiscount":true,"discount":{"discountType":"ValueDiscount","amount":2}}],"payments":[{"paymentType":"Cash"}]})",
         {},
         "-1022"},
        {"DaisyValueDiscountOnTheReceiptIsRefused",
         false,
         R"({"products":[)" + kPaine +
             R"(}],"discount":{"discountType":"ValueIncrease","amount":2},"payments":[{"paymentType":"Cash"}]})",
         {},
         "-1022"},
        {"DatecsItemDiscountOnTheSubtotal",
         true,
         R"({"products":[)" + kPaine +
             R"(,"isSubtotalDiscount":true,"discount":{"discountType":"PercentDiscount","amount":10}}],"payments":[{"paymentType":"Card","amount":6.3}]})",
         {{49, "Paine\t1\t3.50\t2.000\t0\t\t0\tBUC\t"}, {51, "\t\t2\t10.00\t"}, {53, "1\t6.30\t"}}},
        {"DatecsValueDiscountInsideTheSale",
         true,
         R"({"products":[)" + kPaine +
             R"(,"discount":{"discountType":"ValueIncrease","amount":0.5}}],"payments":[{"paymentType":"Other"}]})",
         {{49, "Paine\t1\t3.50\t2.000\t3\t0.50\t0\tBUC\t"}, {53, "8\t\t"}}},
        {"DaisyPercentDiscountOnTheReceipt",
         false,
         R"({"products":[)" + kPaine +
             R"(}],"discount":{"discountType":"PercentIncrease","amount":5},"payments":[{"paymentType":"CardAvansNumerar"}]})",
         {{58, "+{{PLU}}*2.000@3.50"}, {51, "11,+5.00"}, {53, "\t3"}}},
        {"DatecsFiscalCodeTravelsInTheOpen",
         true,
         R"({"fiscalCode":"RO123","products":[)" + kPaine +
             R"(}],"payments":[{"paymentType":"Cash"}]})",
         {{49, "Paine\t1\t3.50\t2.000\t0\t\t0\tBUC\t"}, {53, "0\t\t"}}},
        {"DaisyFiscalCodeCommandFirst",
         false,
         R"({"fiscalCode":" RO123 ","products":[)" + kPaine +
             R"(}],"payments":[{"paymentType":"Cash"}]})",
         {{57, "RO123"}, {58, "+{{PLU}}*2.000@3.50"}, {53, "\t3"}}},
        {"NonFiscalFiscalCodeIsABoldCentredLine",
         true,
         R"({"isNonFiscalReceipt":true,"fiscalCode":" RO123 ","products":[)" + kPaine + "}]}",
         {{42, "RO123\t1\t\t\t\t1\t\t"}}},
        {"DaisyNonFiscalTextsAndNoBarcodes",
         false,
         R"({"isNonFiscalReceipt":true,"headerComments":[{"message":"Sus"}],"footerComments":[null,{"message":"Jos"}],"barcodes":[{"barcodeType":"Ean8","barcode":"12345670"}]})",
         {{42, "Sus"}, {42, "Jos"}}},
        {"DatecsOrderOfEveryElement",
         true,
         R"({"fiscalCode":"RO1","headerComments":[{"message":"H","bold":true,"underline":true,"align":2}],
             "products":[{"name":"A","quantity":1,"price":10,"vat":"2","department":7,"unit":" kg ",
                          "comments":[{"message":"c","italic":true,"doubleSize":true,"align":5}],
                          "barcodes":[{"barcodeType":"QRCode","barcode":"QRTEXT","barcodeSize":4}],
                          "isSubtotalDiscount":true,"discount":{"discountType":"ValueDiscount","amount":1}}],
             "discount":{"discountType":"PercentIncrease","amount":10},
             "payments":[{"paymentType":"Voucher","amount":5},{"paymentType":"Cash"}],
             "footerComments":[{"message":"F"}],
             "barcodes":[{"barcodeType":"QRCode","barcode":"END","barcodeSize":0},{"barcodeType":"Ean13","barcode":"1234567890128"}]})",
         {{54, "H\t1\t\t\t1\t2\t\t"},
          {49, "A\t2\t10.00\t1.000\t0\t\t7\tkg\t"},
          {51, "\t\t4\t1.00\t"},
          {54, "c\t\t1\t1\t\t\t\t"},
          {84, "4\tQRTEXT\t6\t"},
          {51, "\t\t1\t10.00\t"},
          {53, "5\t5.00\t"},
          {53, "0\t\t"},
          {54, "F\t\t\t\t\t0\t\t"},
          {84, "4\tEND\t\t"},
          {84, "2\t1234567890128\t"}}},
        {"NegativePriceKeepsItsSign",
         false,
         R"({"products":[{"name":"Retur","quantity":1,"price":-3,"vat":"1"}],"payments":[{"paymentType":"Cash"}]})",
         {{58, "-{{PLU}}*1.000@-3.00"}, {53, "\t3"}}},
        {"NullPaymentIsRefusedByTheBuilder",
         true,
         R"({"products":[)" + kPaine + R"(}],"payments":[null]})",
         {},
         "-1020"},
        {"DatecsNullReceiptBarcode",
         true,
         R"({"products":[)" + kPaine +
             R"(}],"payments":[{"paymentType":"Cash"}],"barcodes":[null]})",
         {},
         "-1004"},
        {"DatecsNullProductBarcode",
         true,
         R"({"products":[)" + kPaine +
             R"(,"barcodes":[null]}],"payments":[{"paymentType":"Cash"}]})",
         {},
         "-1004"},
        {"FiscalWithoutAnyCommand", true, "{}", {}, "-1018"},
        {"DaisyUnitLongerThanSixBytes",
         false,
         R"({"products":[{"name":"P","quantity":1,"price":1,"vat":"1","unit":"PACHETE"}],"payments":[{"paymentType":"Cash"}]})",
         {},
         "-1026"},
        // Totals check.
        {"PaymentWithoutAmountBeforeAnother",
         true,
         R"({"products":[)" + kPaine +
             R"(}],"payments":[{"paymentType":"Cash"},{"paymentType":"Card","amount":10}]})",
         {},
         "Totalul de bon nu este trecut ori este trecut in ordine incorecta",
         true},
        {"PaymentsDoNotCoverTheSale",
         true,
         R"({"products":[{"name":"A","quantity":2,"price":10,"vat":"1","discount":{"discountType":"PercentDiscount","amount":10}}],
             "payments":[{"paymentType":"Cash","amount":17.99}]})",
         {},
         "Totalul de incasat al bonului specificat in fisier (17.99) nu coincide cu valoarea "
         "produselor de pe acesta (18.00). Va rugam reincercati sa retrimiteti bonul fara a "
         "specifica totalul in comanda de Total.",
         true},
        {"PaymentsCoverTheSale",
         true,
         R"({"products":[{"name":"A","quantity":2,"price":10,"vat":"1","discount":{"discountType":"PercentDiscount","amount":10}}],
             "payments":[{"paymentType":"Cash","amount":18}]})",
         {{49, "A\t1\t10.00\t2.000\t2\t10.00\t0\tBUC\t"}, {53, "0\t18.00\t"}},
         "",
         true},
        {"SubtotalDiscountCountsInTheTotals",
         true,
         R"({"products":[{"name":"A","quantity":1,"price":10,"vat":"1"},{"name":"B","quantity":1,"price":5,"vat":"1"}],
             "discount":{"discountType":"PercentDiscount","amount":10},
             "payments":[{"paymentType":"Cash","amount":13.49}]})",
         {},
         "Totalul de incasat al bonului specificat in fisier (13.49) nu coincide cu valoarea "
         "produselor de pe acesta (13.50). Va rugam reincercati sa retrimiteti bonul fara a "
         "specifica totalul in comanda de Total.",
         true},
        {"TotalsUncheckedWhenTheSettingIsOff",
         true,
         R"({"products":[)" + kPaine +
             R"(}],"payments":[{"paymentType":"Cash"},{"paymentType":"Card","amount":1}]})",
         {{49, "Paine\t1\t3.50\t2.000\t0\t\t0\tBUC\t"}, {53, "0\t\t"}, {53, "1\t1.00\t"}}},
    };
    return all;
}

class BuildCommands : public ::testing::TestWithParam<BuildCase> {};

// Each case from the receipt read whole and from the receipt whose products stay in its text.
TEST_P(BuildCommands, ExactCommands) {
    const BuildCase &c = GetParam();
    // WebReceipt is handed the addresses of cfg and info, so both are declared before it and
    // outlive it. The link is null: building works from these two alone and sends nothing.
    Config cfg = saleConfig(c.datecs, c.checkTotals);
    device::DeviceInformation info;
    fillLists(info);
    WebReceipt wr(nullptr, &info, &cfg);
    // The text goes in through a shared pointer, because the products of a streamed receipt are
    // read from it later, while the commands are built.
    auto streamed = DecodeSaleReceiptStreaming(std::make_shared<const std::string>(c.json));
    // The first test is for a decoding error, the second for a decode that succeeded without
    // giving a receipt. Both must hold before the double dereference below.
    ASSERT_TRUE(streamed.ok() && *streamed) << c.json;
    // The streamed receipt is moved out, so `streamed` is not to be used after this line.
    SaleReceipt forms[] = {receiptFrom(c.json), std::move(**streamed)};
    // The builder shortens long texts in the receipt it is given, so the loop takes references and
    // each form is built from its own object.
    for (SaleReceipt &r : forms) {
        // Both forms share one expectation, so the trace is what tells which of them failed.
        SCOPED_TRACE(r.ProductStream ? "products streamed" : "products read whole");
        auto built = wr.buildCommands(r);
        if (!c.error.empty()) {
            ASSERT_FALSE(built.ok()) << ::testing::PrintToString(sentOf(built.value().commands));
            // The refusal has an empty Message and carries its code or its sentence in ErrorCode.
            // Comparing the whole struct checks both halves.
            EXPECT_EQ(MessageFromError(built.error()), (ErrorMessage{"", c.error}));
            // Continuing instead of returning lets the streamed form be checked for the same
            // error.
            continue;
        }
        ASSERT_TRUE(built.ok()) << MessageFromError(built.error()).ErrorCode;
        EXPECT_EQ(sentOf(built.value().commands), c.commands);
        // Commands built from a client's receipt must not be marked as the driver's own.
        for (const auto &cmd : built.value().commands)
            EXPECT_FALSE(cmd.isInternal);
    }
}

// The row name becomes the test name, so it must be unique and made of letters and digits, as
// GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, BuildCommands, ::testing::ValuesIn(buildCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The three commands cover the states a list must keep apart: data with a placeholder, no data at
// all, and data that is present but empty.
TEST(CommandList, GivesBackEachCommandWholeAndTakesTheArticleNumber) {
    device::Command sale{.seq = 7, .cmdID = 58, .data = "Paine\t{{PLU}}\t"};
    // Every field that could get lost in storage is set away from its default here, and the data
    // is explicitly absent.
    device::Command bare{.seq = 8,
                         .cmdID = 56,
                         .data = std::nullopt,
                         .isInternal = true,
                         .id = device::CommandId::CloseFiscalReceipt};
    device::Command empty{.seq = 9, .cmdID = 53, .data = ""};
    CommandList list;
    for (const auto &c : {sale, bare, empty})
        list.push_back(c);
    ASSERT_EQ(list.size(), 3u);
    // The placeholder is replaced inside the data at that position: "Paine\t{{PLU}}\t" becomes
    // "Paine\t4242\t", with the tabs around it kept.
    list.AddPluToSaleParams(0, "4242");
    const auto all = list.unpacked();
    EXPECT_EQ(all[0].data, "Paine\t4242\t");
    EXPECT_EQ(all[0].seq, 7);
    EXPECT_EQ(all[0].cmdID, 58);
    EXPECT_FALSE(all[0].id);
    // Absent data must come back absent; the empty string of the third command must come back as
    // an empty string.
    EXPECT_FALSE(all[1].data);
    EXPECT_TRUE(all[1].isInternal);
    EXPECT_EQ(all[1].id, device::CommandId::CloseFiscalReceipt);
    EXPECT_EQ(all[2].data, "");
    // A command without the placeholder stays as it was.
    list.AddPluToSaleParams(2, "1");
    EXPECT_EQ(list[2].data, "");
}

// The opening and closing commands depend on the device family and on whether the receipt is
// fiscal. Link and device information are both null, so these two generators have to manage with
// the configuration alone.
TEST(OpenAndClose, PerDeviceAndKind) {
    Config datecs = saleConfig(true), daisy = saleConfig(false);
    WebReceipt d(nullptr, nullptr, &datecs), y(nullptr, nullptr, &daisy);
    SaleReceipt invoice = receiptFrom(R"({"fiscalCode":" RO123 "})");
    SaleReceipt plain = receiptFrom("{}");
    SaleReceipt nonFiscal = receiptFrom(R"({"isNonFiscalReceipt":true,"fiscalCode":"RO1"})");
    auto sent = [](const device::Command &c) { return Sent{c.cmdID, c.data.value_or("<none>")}; };
    // Datecs carries the fiscal code in the open itself, after an "I", with its spaces kept. On
    // Daisy the open stays "1,0001" for the same receipt, and the table above shows the code sent
    // trimmed in command 57.
    EXPECT_EQ(sent(d.generateStartReceiptCommand(invoice)), (Sent{48, "1\t0001\t1\tI\t RO123 \t"}));
    // Without a fiscal code the last two fields are empty but their tabs remain, so the number of
    // fields does not change.
    EXPECT_EQ(sent(d.generateStartReceiptCommand(plain)), (Sent{48, "1\t0001\t1\t\t\t"}));
    EXPECT_EQ(sent(y.generateStartReceiptCommand(invoice)), (Sent{48, "1,0001"}));
    // A non-fiscal open has empty data even though this receipt has a fiscal code; the code is
    // printed as a text line instead.
    EXPECT_EQ(sent(d.generateStartReceiptCommand(nonFiscal)), (Sent{38, ""}));
    EXPECT_EQ(sent(y.generateStartReceiptCommand(nonFiscal)), (Sent{38, ""}));
    EXPECT_EQ(sent(d.generateCloseReceiptCommand(plain)), (Sent{56, ""}));
    EXPECT_EQ(sent(y.generateCloseReceiptCommand(nonFiscal)), (Sent{39, ""}));
}

// The limits on Datecs are 72 bytes for a name, 42 for a comment and 6 for a unit, so KILOGRAME is
// sent as KILOGR. The shortened name and comment are written back, so whoever reads the receipt
// after the build sees what was printed.
TEST(Builders, CutLongTextsInTheReceiptItself) {
    Config cfg = saleConfig(true);
    device::DeviceInformation info;
    fillLists(info);
    WebReceipt wr(nullptr, &info, &cfg);
    std::string name80(80, 'n'), message50(50, 'm');
    SaleReceipt r = receiptFrom(R"({"products":[{"name":")" + name80 +
                                R"(","quantity":1,"price":1,"vat":"1","unit":"KILOGRAME"}],
        "payments":[{"paymentType":"Cash"}],"footerComments":[{"message":")" +
                                message50 + R"("}]})");
    auto built = wr.buildCommands(r);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(r.Products[0]->Name, std::string(72, 'n'));
    EXPECT_EQ(r.FooterComments[0]->Message, std::string(42, 'm'));
    EXPECT_EQ(built.value().commands[0].data,
              std::string(72, 'n') + "\t1\t1.00\t1.000\t0\t\t0\tKILOGR\t");
    // A name of exactly 72 bytes is at the limit and must keep its last character.
    SaleReceipt whole =
        receiptFrom(R"({"products":[{"name":")" + std::string(72, 'w') +
                    R"(","quantity":1,"price":1,"vat":"1"}],"payments":[{"paymentType":"Cash"}]})");
    ASSERT_TRUE(wr.buildCommands(whole).ok());
    EXPECT_EQ(whole.Products[0]->Name, std::string(72, 'w'));
}

// PACHETE has seven bytes and is cut to PACHET before the lookup. It then matches "pachet" at
// index 6 regardless of case, and not the full PACHETE at index 4. With a device list that lacks
// the short form, the same unit ends in -1026, as the table shows.
TEST(Builders, DaisyUnitCutToSixBytesMustBeOnTheDevice) {
    Config cfg = saleConfig(false);
    device::DeviceInformation info;
    fillLists(info);
    // This comes after fillLists so that these units are the ones looked up.
    info.SetUnits({{1, "BUC"}, {4, "PACHETE"}, {6, "pachet"}});
    WebReceipt wr(nullptr, &info, &cfg);
    SaleReceipt r = receiptFrom(
        R"({"products":[{"name":"P","quantity":1,"price":1,"vat":"1","unit":"PACHETE"}],"payments":[{"paymentType":"Cash"}]})");
    // Validation runs first, on the unit as the client wrote it.
    EXPECT_TRUE(Validate(&r, wr).empty());
    auto built = wr.buildCommands(r);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built.value().soldProducts[0]->produsVandut.indexUm, 6);
    // The item keeps the receipt's cut spelling; from the device's list it takes only the index.
    EXPECT_EQ(built.value().soldProducts[0]->produsVandut.um, "PACHET");
}

// A Daisy sale names an article number, so the builder also returns the items to be programmed,
// each with the position of its sale command. Texts and discounts between the sales shift those
// positions.
TEST(Builders, DaisySoldItemsPointAtTheirSaleCommands) {
    Config cfg = saleConfig(false);
    device::DeviceInformation info;
    fillLists(info);
    WebReceipt wr(nullptr, &info, &cfg);
    SaleReceipt r = receiptFrom(R"({"fiscalCode":"RO1","headerComments":[{"message":"h"}],
        "products":[{"name":"A","quantity":1.5,"price":2.345,"vat":"2","unit":"kg","comments":[{"message":"x"}],
                     "discount":{"discountType":"ValueIncrease","amount":0.5}},
                    {"name":"B","quantity":1,"price":1,"vat":"19%","isSubtotalDiscount":true,
                     "discount":{"discountType":"PercentDiscount","amount":3}}],
        "payments":[{"paymentType":"Cash"}]})");
    auto built = wr.buildCommands(r);
    ASSERT_TRUE(built.ok());
    const auto &b = built.value();
    // The indexing below relies on this size, hence an assertion that stops the test.
    ASSERT_EQ(b.soldProducts.size(), 2u);
    // 57, 54 "h", 58 A, 54 "x", 58 B, 51, 53
    EXPECT_EQ(b.soldProducts[0]->commandIndex, 2u);
    EXPECT_EQ(b.soldProducts[1]->commandIndex, 4u);
    // Position and sequence number must lead to the same command. The position identifies it for
    // certain, since sequence numbers wrap round after 223.
    for (const auto &item : b.soldProducts) {
        EXPECT_EQ(b.commands[item->commandIndex].cmdID, 58);
        EXPECT_EQ(b.commands[item->commandIndex].seq, item->sequence);
    }
    const ProdusVanzare &a = b.soldProducts[0]->produsVandut;
    // The number is still 0 here, as no article has been programmed for the item yet.
    EXPECT_EQ(a.id, 0);
    EXPECT_EQ(a.denumire, "A");
    EXPECT_EQ(a.cantitate, 1.5);
    // The discount type is the same "3" that Datecs uses for a value increase, and the amount is
    // text with two decimals.
    EXPECT_EQ(a.tipDiscount, "3");
    EXPECT_EQ(a.valoareDiscount, "0.50");
    EXPECT_EQ(a.pretVanzare, 2.35); // printed with two decimals: 2.345 is just above 2.345
    EXPECT_EQ(a.indexCotaTva, 2);
    // The unit "kg" resolves to index 2 while the item keeps the client's spelling.
    EXPECT_EQ(a.indexUm, 2);
    EXPECT_EQ(a.um, "kg");
    const ProdusVanzare &bItem = b.soldProducts[1]->produsVandut;
    EXPECT_EQ(bItem.tipDiscount, "0") << "a subtotal discount is not the line's";
    EXPECT_EQ(bItem.valoareDiscount, "");
    // The VAT was given as the text "19%" rather than as an index, and it resolves to index 1.
    EXPECT_EQ(bItem.indexCotaTva, 1);
    // The subtotal discount left out of item B is sent here, directly after its sale.
    EXPECT_EQ(b.commands[5].data, "11,-3.00");
}

// A Datecs sale carries name, price and VAT in command 49 itself, so there is nothing to programme
// beforehand.
TEST(Builders, DatecsSoldItemsAreEmpty) {
    Config cfg = saleConfig(true);
    device::DeviceInformation info;
    fillLists(info);
    WebReceipt wr(nullptr, &info, &cfg);
    SaleReceipt r = receiptFrom(
        R"({"products":[{"name":"A","quantity":1,"price":1,"vat":"1"}],"payments":[{"paymentType":"Cash"}]})");
    auto built = wr.buildCommands(r);
    ASSERT_TRUE(built.ok());
    EXPECT_TRUE(built.value().soldProducts.empty());
}

TEST(Builders, SequenceNumbersAreTakenInListOrder) {
    Config cfg = saleConfig(true);
    device::DeviceInformation info;
    fillLists(info);
    SaleReceipt r = receiptFrom(R"({"headerComments":[{"message":"h"}],
        "products":[{"name":"A","quantity":1,"price":1,"vat":"1","isSubtotalDiscount":true,
                     "discount":{"discountType":"PercentDiscount","amount":3},"comments":[{"message":"c"}]}],
        "payments":[{"paymentType":"Cash"}]})");

    // The last argument asks for commands without sequence numbers, for a build that is not going
    // to be sent.
    WebReceipt checkOnly(nullptr, &info, &cfg, true);
    // Reading the counter also takes a number, so a build that takes none leaves the two readings
    // one apart: 10 then 11, or 222 then 0.
    int before = device::nextSequenceNumber();
    auto unnumbered = checkOnly.buildCommands(r);
    int after = device::nextSequenceNumber();
    ASSERT_TRUE(unnumbered.ok());
    for (const auto &c : unnumbered.value().commands)
        EXPECT_EQ(c.seq, 0);
    EXPECT_EQ(after, (before + 1) % 223) << "noSeq takes no number";

    WebReceipt wr(nullptr, &info, &cfg);
    auto numbered = wr.buildCommands(r);
    ASSERT_TRUE(numbered.ok());
    const auto &commands = numbered.value().commands;
    // The five are the header text, the sale, its subtotal discount, the product comment and the
    // payment.
    ASSERT_EQ(commands.size(), 5u);
    // Numbers must rise by one along the list. Numbering a command out of its place would show up
    // here as a gap or a step back.
    for (size_t i = 1; i < commands.size(); ++i)
        EXPECT_EQ(commands[i].seq, (commands[i - 1].seq + 1) % 223) << i;
    // The first command takes the number right after the reading above, so nothing else was
    // numbered in between.
    EXPECT_EQ(commands[0].seq, (after + 1) % 223);
}

// Four style flags fill fields of their own. Alignment 5 leaves its field empty, whereas the table
// shows 2 passed on and a missing alignment sent as 0. The flag argument chooses between 54 on a
// fiscal receipt and 42 on a non-fiscal one.
TEST(Builders, CommentAlignmentAndStyles) {
    Config cfg = saleConfig(true);
    WebReceipt wr(nullptr, nullptr, &cfg);
    Comment c{"t", true, true, true, true, 5};
    EXPECT_EQ(wr.generateCommentCommand(&c, false)->data, "t\t1\t1\t1\t1\t\t\t");
    EXPECT_EQ(wr.generateCommentCommand(&c, false)->cmdID, 54);
    EXPECT_EQ(wr.generateCommentCommand(&c, true)->cmdID, 42);
    // A null comment gives no command rather than an empty line, which is why a null among the
    // footer comments in the table is skipped.
    EXPECT_FALSE(wr.generateCommentCommand(nullptr, false));
}

} // namespace
} // namespace morvane::receipt
