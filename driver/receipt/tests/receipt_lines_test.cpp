// Receipt-file lines: the reader, the response line, and every line kind on both devices with
// the exact device data it builds, or the code it is refused with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receipt_fixture.h"

namespace morvane::receipt {
namespace {

using device::DeviceFamily;
using testing::ReceiptFixture;

constexpr DeviceFamily kDatecs = DeviceFamily::Datecs;
constexpr DeviceFamily kDaisy = DeviceFamily::Daisy;

// ---- accepted lines ---------------------------------------------------------------------

struct Accepted {
    // Serves as the gtest parameter name, so it must be unique in the table, non-empty and made of
    // letters, digits or underscores.
    const char *name;
    DeviceFamily family;
    // Whole text of a receipt, its lines parted by line feeds. A discount line after a sale
    // belongs in it even when the sale is examined, because the discount changes the data of the
    // sale.
    std::string file;
    size_t index; // the kept line examined
    int cmd;      // -1: the line sends nothing
    // Compared byte by byte, tabs included. Not looked at when cmd is -1.
    std::string data;
};

// Found by gtest through argument-dependent lookup. Without it a failing case would be reported as
// a raw byte dump of the struct instead of by its name.
void PrintTo(const Accepted &c, std::ostream *os) { *os << c.name; }

// Fields after the header: name, price, quantity, a number copied to the seventh Datecs field, one
// that does not show in the data, VAT, two zeros and the unit. The empty unit comes out as BUC on
// Datecs. It has no line feed at its end, so rows that append a line start theirs with one.
const std::string kSale = "S,1,______,_,__;Paine;2.5;1;1;1;1;0;0;;";

// Numbers are cut, not rounded: price 2.567 becomes 2.56. A VAT field is an index or a rate: 19%
// finds index 4 in the Datecs list of the fixture. Discount types in the file are 0 and 1 for
// percent surcharge and discount, 2 and 3 for value surcharge and discount. Datecs gets the type
// plus one, so "1;10" gives "2\t10.00", while Daisy gets a sign, after a comma for a percent and
// after "$" for a value. Daisy sale data still holds the literal {{PLU}} after validation.
std::vector<Accepted> acceptedLines() {
    // Several rows pin a choice that is easy to break. Daisy payment types are renumbered: 1 stays
    // 1, 8 becomes 9, and 7 gives the same 3 as a total without fields. A report with one date
    // missing or malformed loses both dates. In styled text on Datecs, centering puts 1 and right
    // alignment 2 in the sixth field, and right wins when both letters are present. QR size 8 in
    // the file is sent as 10. Long texts are cut per device and command: a Datecs name at 72
    // bytes, its free text at 42, its display at 20, a Daisy fiscal code at 18.
    return {
        // S
        {"DatecsSale", kDatecs, kSale, 0, 49, "Paine\t1\t2.50\t1.000\t0\t\t1\tBUC\t"},
        {"DatecsSaleCutPriceAndUnit", kDatecs, "S,1,______,_,__;Lapte;2.567;2;3;1;2;0;0;KILOGRAM;",
         0, 49, "Lapte\t2\t2.56\t2.000\t0\t\t3\tKILOGR\t"},
        {"DatecsSaleNegativePrice", kDatecs, "S,1,______,_,__;Retur;-3;1;1;1;1;0;0;;", 0, 49,
         "Retur\t1\t-3.00\t1.000\t0\t\t1\tBUC\t"},
        {"DatecsSaleVatByRate", kDatecs, "s,1,______,_,__;Apa;4;1.5;12;9;19%;0;0;L;", 0, 49,
         "Apa\t4\t4.00\t1.500\t0\t\t12\tL\t"},
        {"DatecsSaleLowerCaseLetterAndTrailingBlanks", kDatecs,
         "s,1,______,_,__;Paine;2.5;1;1;1;1;0;0;BUC;;;  \t", 0, 49,
         "Paine\t1\t2.50\t1.000\t0\t\t1\tBUC\t"},
        {"DatecsSaleWithPercentDiscount", kDatecs, kSale + "\nC,1,______,_,__;1;10;", 0, 49,
         "Paine\t1\t2.50\t1.000\t2\t10.00\t1\tBUC\t"},
        {"DatecsSaleWithValueSurcharge", kDatecs, kSale + "\nc,1,______,_,__;2;0.5;", 0, 49,
         "Paine\t1\t2.50\t1.000\t3\t0.50\t1\tBUC\t"},
        {"DatecsSaleName72Bytes", kDatecs,
         "S,1,______,_,__;" + std::string(72, 'a') + ";1;1;1;1;1;0;0;;", 0, 49,
         std::string(72, 'a') + "\t1\t1.00\t1.000\t0\t\t1\tBUC\t"},
        {"DatecsSaleName80BytesCut", kDatecs,
         "S,1,______,_,__;" + std::string(80, 'b') + ";1;1;1;1;1;0;0;;", 0, 49,
         std::string(72, 'b') + "\t1\t1.00\t1.000\t0\t\t1\tBUC\t"},
        {"DatecsSaleCp1250Name", kDatecs,
         "S,1,______,_,__;Ciocolat\xE3 \xFE\x8A\xAA;3;1;1;1;1;0;0;;", 0, 49,
         "Ciocolat\xE3 \xFE\x8A\xAA\t1\t3.00\t1.000\t0\t\t1\tBUC\t"},
        {"DaisySale", kDaisy, kSale, 0, 58, "+{{PLU}}*1.000@2.50"},
        {"DaisySaleNegativePrice", kDaisy, "S,1,______,_,__;Retur;-3;2;1;1;1;0;0;;", 0, 58,
         "-{{PLU}}*2.000@-3.00"},
        {"DaisySalePercentSurcharge", kDaisy, kSale + "\nC,1,______,_,__;0;5;", 0, 58,
         "+{{PLU}}*1.000,+5.00@2.50"},
        {"DaisySalePercentDiscount", kDaisy, kSale + "\nC,1,______,_,__;1;7.5;", 0, 58,
         "+{{PLU}}*1.000,-7.50@2.50"},
        {"DaisySaleValueSurcharge", kDaisy, kSale + "\nC,1,______,_,__;2;1;", 0, 58,
         "+{{PLU}}*1.000@2.50$+1.00"},
        {"DaisySaleValueDiscount", kDaisy, kSale + "\nC,1,______,_,__;3;1;", 0, 58,
         "+{{PLU}}*1.000@2.50$-1.00"},
        {"DaisySaleUnitIgnoringCase", kDaisy, "S,1,______,_,__;Mere;5;0.5;1;1;2;0;0;kg;", 0, 58,
         "+{{PLU}}*0.500@5.00"},
        // C
        {"DiscountSendsNothing", kDatecs, kSale + "\nC,1,______,_,__;1;100;", 1, -1, ""},
        // L
        {"DatecsSubtotal", kDatecs, "L,1,______,_,__;", 0, 51, "\t\t0\t\t"},
        {"DatecsSubtotalValueDiscount", kDatecs, "L,1,______,_,__;\nC,1,______,_,__;3;5;", 0, 51,
         "\t\t4\t5.00\t"},
        {"DaisySubtotal", kDaisy, "l,1,______,_,__;;", 0, 51, "11"},
        {"DaisySubtotalPercentDiscount", kDaisy, "L,1,______,_,__;\nC,1,______,_,__;1;10;", 0, 51,
         "11,-10.00"},
        {"DaisySubtotalPercentSurcharge", kDaisy, "L,1,______,_,__;\nC,1,______,_,__;0;3;", 0, 51,
         "11,+3.00"},
        // T
        {"DatecsTotalNoFields", kDatecs, "T,1,______,_,__;", 0, 53, "0\t\t"},
        {"DatecsTotalCardWithAmount", kDatecs, "T,1,______,_,__;1;20;", 0, 53, "1\t20.00\t"},
        {"DatecsTotalTypeOnly", kDatecs, "t,1,______,_,__;3;", 0, 53, "3\t\t"},
        {"DaisyTotalNoFields", kDaisy, "T,1,______,_,__;", 0, 53, "\t3"},
        {"DaisyTotalCardWithAmount", kDaisy, "T,1,______,_,__;1;20.555;", 0, 53, "\t1,20.55"},
        {"DaisyTotalType7IsCash", kDaisy, "T,1,______,_,__;7;", 0, 53, "\t3"},
        {"DaisyTotalType8", kDaisy, "T,1,______,_,__;8;1;", 0, 53, "\t9,1.00"},
        // X, Z
        {"DatecsX", kDatecs, "X,1,______,_,__;;", 0, 69, "X\t"},
        {"DatecsZLowerCase", kDatecs, "z,1,______,_,__;;", 0, 69, "Z\t"},
        {"DaisyX", kDaisy, "X,1,______,_,__;;", 0, 69, "2"},
        {"DaisyZ", kDaisy, "z,1,______,_,__;;", 0, 69, "0"},
        // R
        {"DatecsFiscalMemoryByZ", kDatecs, "R,1,______,_,__;0;0;1;5;", 0, 95, "0\t1\t5\t"},
        {"DatecsFiscalMemoryByZEmpty", kDatecs, "R,1,______,_,__;1;1;;;", 0, 95, "1\t\t\t"},
        {"DatecsFiscalMemoryEqualZ", kDatecs, "R,1,______,_,__;1;0;5;5;", 0, 95, "1\t5\t5\t"},
        {"DatecsEcrReport", kDatecs, "R,1,______,_,__;2;0;;;", 0, 69, "E\t"},
        {"DatecsDepartments", kDatecs, "R,1,______,_,__;3;0;;;", 0, 69, "D\t"},
        {"DatecsItemGroups", kDatecs, "R,1,______,_,__;4;0;;;", 0, 69, "G\t"},
        {"DatecsFiscalMemoryByDates", kDatecs, "R,1,______,_,__;5;0;01-03-25;05-03-25;", 0, 94,
         "0\t01-03-25\t05-03-25\t"},
        {"DatecsOneDateDropsBoth", kDatecs, "R,1,______,_,__;6;0;01-03-25;;", 0, 94, "1\t\t\t"},
        {"DatecsNotDdMmYyIsNoDate", kDatecs, "R,1,______,_,__;5;0;1-03-25;05-03-25;", 0, 94,
         "0\t\t\t"},
        {"DaisyFiscalMemoryByZ", kDaisy, "R,1,______,_,__;0;0;5;5;", 0, 95, "5,5"},
        {"DaisyDetailedByZFromNothing", kDaisy, "R,1,______,_,__;1;0;0;0;", 0, 73, "0,0"},
        {"DaisyDepartments", kDaisy, "R,1,______,_,__;3;0;;;", 0, 165, "0"},
        {"DaisyFiscalMemoryByDates", kDaisy, "R,1,______,_,__;5;0;01-03-25;05-03-25;", 0, 79,
         "010325,050325"},
        {"DaisyDetailedByDates", kDaisy, "R,1,______,_,__;6;1;28-02-24;01-03-24;", 0, 94,
         "280224,010324"},
        // I
        {"DatecsCashIn", kDatecs, "I,1,______,_,__;0;150.5;", 0, 70, "0\t150.50\t"},
        {"DatecsCashOut", kDatecs, "I,1,______,_,__;1;9999999.99;", 0, 70, "1\t9999999.99\t"},
        {"DaisyCashIn", kDaisy, "I,1,______,_,__;0;150.5;", 0, 70, "+150.50"},
        {"DaisyCashOut", kDaisy, "i,1,______,_,__;1;150.5;;", 0, 70, "-150.50"},
        // P
        {"DatecsText", kDatecs, "P,1,______,_,__;Va multumim!;", 0, 54,
         "Va multumim!" + std::string(7, '\t')},
        {"DatecsTextWithUnusedFields", kDatecs, "P,1,______,_,__;Salut;a;b;;", 0, 54,
         "Salut" + std::string(7, '\t')},
        {"DatecsText50BytesCut", kDatecs, "P,1,______,_,__;" + std::string(50, 'x') + ";", 0, 54,
         std::string(42, 'x') + std::string(7, '\t')},
        {"DaisyText", kDaisy, "P,1,______,_,__;Va multumim!;", 0, 54, "Va multumim!"},
        {"DaisyTextKeepsTab", kDaisy, "P,1,______,_,__;a\tb;", 0, 54, "a\tb"},
        // W
        {"DatecsStyledBoldCentered", kDatecs, "W,1,______,_,__;bc;Text;", 0, 54,
         "Text\t1\t\t\t\t1\t\t"},
        {"DatecsStyledRightWinsOverCenter", kDatecs, "W,1,______,_,__;RCIUD;Text;", 0, 54,
         "Text\t\t1\t1\t1\t2\t\t"},
        {"DatecsStyledNoStyles", kDatecs, "W,1,______,_,__;;Text;", 0, 54,
         "Text" + std::string(7, '\t')},
        {"DaisyStyled", kDaisy, "W,1,______,_,__;bu;Text;", 0, 54, "Text"},
        // K
        {"DatecsFiscalCodeSendsNothing", kDatecs, "K,1,______,_,__;RO123456;", 0, -1, ""},
        {"DaisyFiscalCode", kDaisy, "K,1,______,_,__;RO123456;", 0, 57, "RO123456"},
        {"DaisyFiscalCodeCutTo18", kDaisy, "K,1,______,_,__;" + std::string(20, '7') + ";", 0, 57,
         std::string(18, '7')},
        // V
        {"DatecsDisplayClear", kDatecs, "V,1,______,_,__;0;x;", 0, 33, ""},
        {"DatecsDisplayUpper", kDatecs, "V,1,______,_,__;1;Total 10 lei;", 0, 47, "Total 10 lei\t"},
        {"DatecsDisplayLowerCut", kDatecs, "V,1,______,_,__;2;" + std::string(25, 'y') + ";", 0, 35,
         std::string(20, 'y') + "\t"},
        {"DaisyDisplayClear", kDaisy, "V,1,______,_,__;0;   ;", 0, 33, ""},
        {"DaisyDisplayUpper", kDaisy, "V,1,______,_,__;1;Total;", 0, 47, "Total"},
        // Q
        {"DatecsEan8", kDatecs, "Q,1,______,_,__;1;12345670;", 0, 84, "1\t12345670\t"},
        {"DatecsEan13", kDatecs, "Q,1,______,_,__;2;5941234567890;", 0, 84, "2\t5941234567890\t"},
        {"DatecsCode128", kDatecs, "Q,1,______,_,__;3;ABC-123;", 0, 84, "3\tABC-123\t"},
        {"DatecsCode128Of28Digits", kDatecs, "Q,1,______,_,__;3;" + std::string(28, '1') + ";", 0,
         84, "3\t" + std::string(28, '1') + "\t"},
        {"DatecsQrWithSize", kDatecs, "Q,1,______,_,__;4;https://x.ro/a?b=1;8;", 0, 84,
         "4\thttps://x.ro/a?b=1\t10\t"},
        {"DatecsQrWithoutSize", kDatecs, "Q,1,______,_,__;4;abc;", 0, 84, "4\tabc\t\t"},
    };
}

// Carries no state, because the device family comes with the parameter and the receipt fixture can
// only be built inside the test body.
class AcceptedLine : public ::testing::TestWithParam<Accepted> {};

// The lambda turns the name field into the test name, so a single row can be picked with a gtest
// filter.
INSTANTIATE_TEST_SUITE_P(Lines, AcceptedLine, ::testing::ValuesIn(acceptedLines()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(AcceptedLine, BuildsTheExactDeviceCommand) {
    const auto &c = GetParam();
    // A new fixture for each row keeps the request log empty at the start, which the last check of
    // this test relies on.
    ReceiptFixture f(c.family);
    // The binding holds its own copy of the returned pair, so the record stays usable after the
    // temporary receipt is gone.
    auto [record, facts] = f.receipt(c.file).validareComandaDinBon(c.index);
    EXPECT_TRUE(record.esteComandaValida) << record.comandaRaspuns;
    // The placeholder block of the line must have been replaced by the serial number, the
    // one-based line number and the status. For index 1 that reads ",XY123456,2,Ok;".
    EXPECT_THAT(record.comandaRaspuns,
                ::testing::HasSubstr(",XY123456," + std::to_string(c.index + 1) + ",Ok;"));
    // A line can be valid and still have nothing to send, as with a discount, which travels in the
    // command of the line before it. Such a line must be marked as ignored, so that it is not
    // taken for a missing command.
    if (c.cmd < 0) {
        EXPECT_FALSE(record.comandaGenerata.has_value());
        EXPECT_TRUE(record.trebuieIgnorata);
    } else {
        // Stops the test here, since the checks below dereference the optional.
        ASSERT_TRUE(record.comandaGenerata.has_value());
        EXPECT_EQ(record.comandaGenerata->cmdID, c.cmd);
        EXPECT_EQ(record.comandaGenerata->data.value_or("<none>"), c.data);
        EXPECT_FALSE(record.comandaGenerata->isInternal);
        EXPECT_FALSE(record.trebuieIgnorata);
    }
    // The scripted device answers unknown requests with success, so a stray query for VAT rates or
    // units would pass unnoticed without this check.
    EXPECT_TRUE(f.link.device.requests().empty()) << "validation with cached lists sends nothing";
}

// ---- refused lines ----------------------------------------------------------------------

struct Refused {
    const char *name;
    DeviceFamily family;
    std::string file;
    // Zero-based line that must carry the refusal. It need not be the line with the cause: a value
    // discount after a Daisy subtotal is reported on the subtotal, index 0.
    size_t index;
    // Written with its minus sign, because the test both searches for it right after "Er" and
    // looks up the error text with it.
    std::string code;
};

void PrintTo(const Refused &c, std::ostream *os) { *os << c.name; }

// Many rows sit just past a limit whose last good value is in the accepted table: 100 percent
// passes and 100.01 gives -1007, cash of 9999999.99 passes and 10000000 gives -1011, 28 digits of
// Code 128 pass and 29 give -1002. Quantity 0.0004 is cut to three decimals before the zero test,
// so it is refused like 0.000. Equal Z numbers are a valid report range, but equal dates are not
// and give -1008.
std::vector<Refused> refusedLines() {
    // The order of checks shows in the codes: a logical number of bad form gives -1000, a
    // well-formed one that differs from the device gives -1001. VAT index 5, which the fixture
    // stores with 100.02, is refused just like index 9, which is absent. Tabs are refused in
    // Datecs texts because a tab ends a field there, while Daisy prints them. A discount is
    // accepted only directly after a sale or subtotal, so it fails as the first line, after a
    // total and after another discount.
    return {
        {"LogicalNumberZero", kDatecs, "S,0,______,_,__;Paine;2.5;1;1;1;1;0;0;;", 0, "-1000"},
        {"LogicalNumberOther", kDatecs, "X,2,______,_,__;;", 0, "-1001"},
        {"LogicalNumberTenIsReadAsTen", kDatecs, "X,10,______,_,__;;", 0, "-1001"},
        {"LogicalNumberSixDigits", kDatecs, "X,100000,______,_,__;;", 0, "-1000"},
        {"FiveUnderscores", kDatecs, "X,1,_____,_,__;;", 0, "-1000"},
        {"UnknownLetter", kDatecs, "Y,1,______,_,__;;", 0, "-1013"},
        {"ByteOutsideAscii", kDatecs, "\xE3,1,______,_,__;;", 0, "-1013"},
        {"SaleUnknownVatIndex", kDatecs, "S,1,______,_,__;Paine;2.5;1;1;1;9;0;0;;", 0, "-1005"},
        {"SaleDisabledVat", kDatecs, "S,1,______,_,__;Paine;2.5;1;1;1;5;0;0;;", 0, "-1005"},
        {"SaleUnknownRate", kDatecs, "S,1,______,_,__;Paine;2.5;1;1;1;23%;0;0;;", 0, "-1005"},
        {"SaleQuantityZero", kDatecs, "S,1,______,_,__;Paine;2.5;0.000;1;1;1;0;0;;", 0, "-1014"},
        {"SaleQuantityCutToZero", kDaisy, "S,1,______,_,__;Paine;2.5;0.0004;1;1;1;0;0;;", 0,
         "-1014"},
        {"SaleTabInName", kDatecs, "S,1,______,_,__;Pa\tine;2.5;1;1;1;1;0;0;;", 0, "-1000"},
        {"SaleUnitNotOnDevice", kDaisy, "S,1,______,_,__;Paine;2.5;1;1;1;1;0;0;BAX;", 0, "-1026"},
        {"SaleSecondZeroNotZero", kDatecs, "S,1,______,_,__;Paine;2.5;1;1;1;1;0;1;;", 0, "-1000"},
        {"PercentAbove100", kDatecs, kSale + "\nC,1,______,_,__;1;100.01;", 1, "-1007"},
        {"ValueAboveLimit", kDatecs, kSale + "\nC,1,______,_,__;3;21474836.48;", 1, "-1006"},
        {"DiscountFirst", kDatecs, "C,1,______,_,__;1;10;", 0, "-1031"},
        {"DiscountAfterTotal", kDatecs, "T,1,______,_,__;\nC,1,______,_,__;1;10;", 1, "-1031"},
        {"SecondDiscountInARow", kDatecs, kSale + "\nC,1,______,_,__;1;10;\nC,1,______,_,__;1;10;",
         2, "-1031"},
        {"DaisySubtotalValueDiscount", kDaisy, "L,1,______,_,__;\nC,1,______,_,__;2;1;", 0,
         "-1022"},
        {"TotalAmountWithoutType", kDatecs, "T,1,______,_,__;;20;", 0, "-1000"},
        {"TotalTypeNine", kDatecs, "T,1,______,_,__;9;", 0, "-1000"},
        {"ReportZEndBelowStart", kDatecs, "R,1,______,_,__;1;0;5;3;", 0, "-1009"},
        {"ReportSameDateTwice", kDatecs, "R,1,______,_,__;6;0;01-03-25;01-03-25;", 0, "-1008"},
        {"ReportEndBeforeStart", kDaisy, "R,1,______,_,__;5;0;02-03-25;01-03-25;", 0, "-1008"},
        {"DaisyEcrReport", kDaisy, "R,1,______,_,__;2;0;;;", 0, "-1027"},
        {"DaisyItemGroups", kDaisy, "R,1,______,_,__;4;0;;;", 0, "-1027"},
        {"CashAboveLimit", kDatecs, "I,1,______,_,__;0;10000000;", 0, "-1011"},
        {"CashPipeType", kDatecs, "I,1,______,_,__;|;10;", 0, "-1000"},
        {"CashPipeTypeDaisy", kDaisy, "I,1,______,_,__;|;10;", 0, "-1000"},
        {"DatecsTextWithTab", kDatecs, "P,1,______,_,__;a\tb;", 0, "-1000"},
        {"DatecsStyledTextWithTab", kDatecs, "W,1,______,_,__;b;a\tb;", 0, "-1000"},
        {"DatecsDisplayWithTab", kDatecs, "V,1,______,_,__;1;a\tb;", 0, "-1000"},
        {"DatecsFiscalCodeWithTab", kDatecs, "K,1,______,_,__;RO\t123;", 0, "-1000"},
        {"DaisyFiscalCodeWithComma", kDaisy, "K,1,______,_,__;RO,123;", 0, "-1000"},
        {"DisplayBlankText", kDatecs, "V,1,______,_,__;1;   ;", 0, "-1000"},
        {"DisplayBlankTextDaisy", kDaisy, "V,1,______,_,__;2;  ;", 0, "-1000"},
        {"Ean13Of12Digits", kDatecs, "Q,1,______,_,__;2;594123456789;", 0, "-1003"},
        {"Ean8WithLetter", kDatecs, "Q,1,______,_,__;1;1234567A;", 0, "-1003"},
        {"BarcodeBlank", kDatecs, "Q,1,______,_,__;3;   ;", 0, "-1003"},
        {"Code128Of15Symbols", kDatecs, "Q,1,______,_,__;3;ABCDEFGHIJKLMNO;", 0, "-1002"},
        {"Code128Of29Digits", kDatecs, "Q,1,______,_,__;3;" + std::string(29, '2') + ";", 0,
         "-1002"},
        {"Code128TooShort", kDatecs, "Q,1,______,_,__;3;AB;", 0, "-1002"},
        {"QrOf280Bytes", kDatecs, "Q,1,______,_,__;4;" + std::string(280, 'q') + ";", 0, "-1002"},
        {"QrSizeNine", kDatecs, "Q,1,______,_,__;4;abc;9;", 0, "-1000"},
    };
}

class RefusedLine : public ::testing::TestWithParam<Refused> {};

INSTANTIATE_TEST_SUITE_P(Lines, RefusedLine, ::testing::ValuesIn(refusedLines()),
                         [](const auto &info) { return std::string(info.param.name); });

// Complements the accepted table: the code must appear in the response and no command may be left
// that could still be sent.
TEST_P(RefusedLine, AnswersTheCodeAndBuildsNoCommand) {
    const auto &c = GetParam();
    ReceiptFixture f(c.family);
    // Makes the response carry the number, as in "Er-1005". With the setting off it holds a bare
    // "Er" and the search for the code below would fail.
    f.config.General->RaspundeCuNrEroareInFisierRaspuns = true;
    auto [record, facts] = f.receipt(c.file).validareComandaDinBon(c.index);
    EXPECT_FALSE(record.esteComandaValida);
    EXPECT_FALSE(record.comandaGenerata.has_value());
    EXPECT_THAT(record.comandaRaspuns, ::testing::HasSubstr(",Er" + c.code));
    // The response closes with the text of the same code, so number and text cannot drift apart.
    EXPECT_THAT(record.comandaRaspuns,
                ::testing::EndsWith(std::string(device::DeviceErrorText(c.code))));
}

// Covers both ends of the range above one digit. The same "X,10" is refused with -1001 in the
// table only because the device there has logical number 1. Six digits are refused for their form.
TEST(LogicalNumber, FiveDigitsAreAcceptedWhenConfigured) {
    for (int64_t n : {10, 99999}) {
        ReceiptFixture f;
        // Has to be set before the line is validated, since the number in the line is compared
        // with this one.
        f.info.LogicalNumber = n;
        auto [record, facts] = f.line("X," + std::to_string(n) + ",______,_,__;;");
        EXPECT_TRUE(record.esteComandaValida) << n << ": " << record.comandaRaspuns;
    }
}

// Daisy and Datecs differ here: when the dates are dropped Datecs gets empty fields, while Daisy
// gets the current day as both start and end.
TEST(DaisyReport, DroppedDatesAreToday) {
    ReceiptFixture f(kDaisy);
    // 2025-03-15 12:00 UTC: the 15th in any zone within eleven hours of UTC.
    f.link.clock.setSystemTime(std::chrono::sys_days{std::chrono::year{2025} / 3 / 15} +
                               std::chrono::hours(12));
    // Each string gets one more semicolon below, which completes the two date fields: both empty,
    // only a start, only an end, and a start on 31 February, a day that does not exist. One
    // unusable date discards the good one too.
    for (std::string dates : {";", "01-03-25;", ";01-03-25", "31-02-25;01-03-25"}) {
        auto record = f.line("R,1,______,_,__;6;0;" + dates + ";").first;
        ASSERT_TRUE(record.comandaGenerata.has_value()) << dates;
        // Day, month and two-digit year without dashes. The date 01-03-25 must not survive in
        // either half.
        EXPECT_EQ(record.comandaGenerata->data, "150325,150325") << dates;
    }
}

// ---- amount facts -----------------------------------------------------------------------

TEST(AmountFacts, SaleAndSubtotalCarryTheirDiscountAndTheDiscountNone) {
    ReceiptFixture f;
    // Six kept lines: sale, discount, subtotal, discount and two totals, at indexes 0 to 5. The
    // checks below address them by these indexes.
    auto r = f.receipt(
        "S,1,______,_,__;Paine;2.5;2;1;1;1;0;0;;\nC,1,______,_,__;1;10.555;\n"
        "L,1,______,_,__;\nC,1,______,_,__;3;1;\nT,1,______,_,__;0;4.5;\nT,1,______,_,__;1;");
    using V = std::vector<InstructiuneValidare>;
    // A fact is quantity, operation and amount. The sale brings its own fact and that of the
    // discount after it, which has quantity -1. The percent stays at the full 10.555 here,
    // although the text form is cut to 10.55.
    EXPECT_EQ(r.validareComandaDinBon(0).second,
              (V{{2, OperatieVanzare, 2.5}, {-1, OperatieDiscountProcentual, 10.555}}));
    // The discount was already handed out with its sale, so its own line yields nothing. Otherwise
    // adding up the facts of all lines would count it twice.
    EXPECT_TRUE(r.validareComandaDinBon(1).second.empty());
    // A subtotal has zero quantity and amount, yet it passes on the value discount that follows it
    // in the same way as a sale.
    EXPECT_EQ(r.validareComandaDinBon(2).second,
              (V{{0, OperatieSubtotal, 0}, {-1, OperatieDiscountValoric, 1}}));
    // The payment type does not show in the facts: cash type 0 and type 1 in the next check both
    // give quantity 1 and the total operation.
    EXPECT_EQ(r.validareComandaDinBon(4).second, (V{{1, OperatieTotal, 4.5}}));
    // A total without an amount is reported as 0, not left out.
    EXPECT_EQ(r.validareComandaDinBon(5).second, (V{{1, OperatieTotal, 0}}));
    auto c = r.validareComandaDinBon(1).first;
    // The record of the discount line keeps the type as written in the file, without the plus one
    // seen in the device data.
    EXPECT_EQ(c.tipDiscount, 1);
    EXPECT_EQ(c.valoareDiscount, "10.55");
}

TEST(DaisyArticle, ValidSaleCarriesItsArticle) {
    // Daisy is needed here because its fixture has a unit list, from which the unit index is
    // taken.
    ReceiptFixture f(kDaisy);
    auto [record, facts] =
        f.receipt("S,1,______,_,__;Mere ro\xFEii;5.5;0.5;1;1;11%;0;0;kg;\nC,1,______,_,__;3;0.25;")
            .validareComandaDinBon(0);
    // Guards the dereference on the next line.
    ASSERT_TRUE(record.produsVandut.has_value());
    const auto &p = *record.produsVandut;
    // The bytes of the name pass through unchanged. In the literal the hex escape ends before "ii"
    // only because "i" is not a hex digit; a following letter from a to f would be read as part of
    // the escape.
    EXPECT_EQ(p.denumire, "Mere ro\xFEii");
    EXPECT_EQ(p.cantitate, 0.5);
    // The file says type 3 and the article holds "4", a string, with the same plus one as in
    // Datecs data.
    EXPECT_EQ(p.tipDiscount, "4");
    EXPECT_EQ(p.valoareDiscount, "0.25");
    EXPECT_EQ(p.pretVanzare, 5.5);
    // The rate 11% is resolved through the Daisy VAT list of the fixture, where it has index 2.
    EXPECT_EQ(p.indexCotaTva, 2);
    // "kg" matches the device unit "KG" at index 2 whatever the case, while the unit text checked
    // next keeps the spelling of the file.
    EXPECT_EQ(p.indexUm, 2);
    EXPECT_EQ(p.um, "kg");
    EXPECT_TRUE(record.esteComandaVanzare);
}

// ---- payment mapping --------------------------------------------------------------------

TEST(PaymentMapping, DatecsTotalFollowsACustomMapping) {
    ReceiptFixture f;
    // NUMERAR at position 4, TICHETE_VALORICE at 0; the others as by default.
    auto mapping = generareModalitatiPlataDefault();
    // Exchanges two positions, so each of them shows whether the file type or the mapped position
    // reaches the device. With the default mapping a total without fields sends 0.
    mapping[0]->Pozitie = 4;
    mapping[4]->Pozitie = 0;
    f.config.General->MapareModalitatiDePlata = mapping;
    // A missing payment type is treated as type 0 and then mapped as well, hence 4 and not 0.
    EXPECT_EQ(f.line("T,1,______,_,__;").first.comandaGenerata->data, "4\t\t");
    EXPECT_EQ(f.line("T,1,______,_,__;4;").first.comandaGenerata->data, "0\t\t");
    // Mapping changes only the type; the amount is still formatted with two decimals.
    EXPECT_EQ(f.line("T,1,______,_,__;0;5;").first.comandaGenerata->data, "4\t5.00\t");
    // Daisy ignores the mapping.
    ReceiptFixture d(kDaisy);
    d.config.General->MapareModalitatiDePlata = mapping;
    // File type 4 gives 5 on Daisy, although the mapping set above would turn it into 0.
    EXPECT_EQ(d.line("T,1,______,_,__;4;").first.comandaGenerata->data, "\t5");
}

// ---- customer code in a free text --------------------------------------------------------

TEST(CustomerCodeInText, IsTakenFromTheTextAfterTheMarker) {
    struct Case {
        DeviceFamily family;
        std::string text;
        // Expected in upper case and without inner blanks, the form in which it is stored and
        // sent.
        std::string code; // empty: printed as text
    };
    // The rows vary one thing each: "ro 123456" is joined and raised to RO123456, the marker is
    // found in lower case and trailing words are dropped, and digits without letters count as a
    // code. A marker with no digits after it, or digits without a marker, leave the line as plain
    // text.
    for (const auto &c : std::vector<Case>{{kDatecs, "CUI: ro 123456", "RO123456"},
                                           {kDaisy, "cui: RO123456 client", "RO123456"},
                                           {kDatecs, "CUI: 4455 multumim", "4455"},
                                           // The leftmost match counts: "RA" of FACTURA.
                                           {kDatecs, "Factura CUI: 4455", "RA4455"},
                                           {kDatecs, "CUI: necunoscut", ""},
                                           {kDatecs, "fara marcaj 123456", ""}}) {
        ReceiptFixture f(c.family);
        // The marker is a setting and includes the colon. It is set before the line is validated,
        // as the line is searched for it then.
        f.config.General->TransformaCifDinTextPublicitarInFactura = "CUI:";
        auto record = f.line("P,1,______,_,__;" + c.text + ";").first;
        EXPECT_TRUE(record.esteComandaValida);
        EXPECT_EQ(record.cifClient, c.code) << c.text;
        // Without a code the line must fall back to free text, command 54, so the customer's text
        // is still printed.
        if (c.code.empty()) {
            EXPECT_EQ(record.comandaGenerata->cmdID, 54) << c.text;
        } else if (c.family == kDatecs) {
            // From here a found code behaves like a K line: Datecs gets no command and the code is
            // only kept in the record, while Daisy gets command 57 with the code as its data.
            EXPECT_TRUE(record.trebuieIgnorata);
            EXPECT_FALSE(record.comandaGenerata.has_value());
        } else {
            EXPECT_EQ(record.comandaGenerata->cmdID, 57);
            EXPECT_EQ(record.comandaGenerata->data, c.code);
        }
    }
}

// ---- response lines ---------------------------------------------------------------------

TEST(ResponseLine, FillsThePlaceholderBlockWithAndWithoutErrorNumbers) {
    struct Case {
        std::string line;
        // Affects refused lines only: the ignored D line reads "Ok" even with the setting on.
        bool withNumbers;
        std::string response;
    };
    // The text of the line is kept and an error or ignore text is appended after it. "h whatever"
    // has no placeholder block, so nothing is filled in and the text follows directly, without a
    // separator. With five underscores the block is not recognised: "Er1" overwrites the first
    // three characters and the rest, "__,_,__", stays as it was.
    for (const auto &c : std::vector<Case>{
             {"S,1,______,_,__;Paine;2.50;1;1;1;1;0;0;BUC;", false,
              "S,1,XY123456,1,Ok;Paine;2.50;1;1;1;1;0;0;BUC;"},
             {"S,1,______,_,__;Paine;2.50;1;1;1;9;0;0;BUC;", false,
              "S,1,XY123456,1,Er;Paine;2.50;1;1;1;9;0;0;BUC;TVA_INCORECT"},
             {"S,1,______,_,__;Paine;2.50;1;1;1;9;0;0;BUC;", true,
              "S,1,XY123456,1,Er-1005;Paine;2.50;1;1;1;9;0;0;BUC;TVA_INCORECT"},
             {"D,1,______,_,__;orice;", true, "D,1,XY123456,1,Ok;orice;COMANDA_IGNORATA"},
             {"h whatever", false,
              "h whatever"
              "COMANDA_IGNORATA"},
             {"Y,1,______,_,__;;", false, "Y,1,XY123456,1,Er;;COMANDA_NECUNOSCUTA"},
             {"Y,1,______,_,__;;", true, "Y,1,XY123456,1,Er-1013;;COMANDA_NECUNOSCUTA"},
             {"X,1,_____,_,__;;", false, "X,1,Er1__,_,__;;SINTAXA_INCORECTA"},
         }) {
        ReceiptFixture f;
        f.config.General->RaspundeCuNrEroareInFisierRaspuns = c.withNumbers;
        EXPECT_EQ(f.line(c.line).first.comandaRaspuns, c.response) << c.line;
    }
}

// Barcode type 9 with an empty text is answered "Ok", which shows that the fields are not checked
// on Daisy. The small letter of the file is kept in the response.
TEST(ResponseLine, QOnDaisyIsIgnoredUnexamined) {
    ReceiptFixture f(kDaisy);
    auto record = f.line("q,1,______,_,__;9;;").first;
    EXPECT_TRUE(record.esteComandaValida);
    EXPECT_TRUE(record.trebuieIgnorata);
    EXPECT_EQ(record.comandaRaspuns, "q,1,XY123456,1,Ok;9;;COMANDA_IGNORATA");
}

// The Z line is the sixth line of the text but the second one kept. Comments may be indented, and
// a line holding just a tab counts as blank.
TEST(ResponseLine, LineNumberCountsKeptLinesOnly) {
    ReceiptFixture f;
    auto r =
        f.receipt("# comentariu\n\n  ; alt comentariu\r\nX,1,______,_,__;;\n\t\nZ,1,______,_,__;;");
    // Must stop on a wrong count, as the next check uses index 1.
    ASSERT_EQ(r.comenziFisier().size(), 2u);
    EXPECT_EQ(r.validareComandaDinBon(1).first.comandaRaspuns, "Z,1,XY123456,2,Ok;;");
}

// Whether a discount is in place is judged among the kept lines, so the comment in between does
// not part it from its sale.
TEST(ResponseLine, DiscountAfterACommentFollowingASaleIsInPlace) {
    ReceiptFixture f;
    auto r = f.receipt(kSale + "\n; reducere\nC,1,______,_,__;1;10;");
    EXPECT_TRUE(r.validareComandaDinBon(1).first.esteComandaValida);
    // Checks the other direction as well: the sale has to find the discount past the comment,
    // giving type 2 and 10.00.
    EXPECT_EQ(r.validareComandaDinBon(0).first.comandaGenerata->data,
              "Paine\t1\t2.50\t1.000\t2\t10.00\t1\tBUC\t");
}

// ---- the reader -------------------------------------------------------------------------

TEST(Reader, SplitsAtLineFeedsOnly) {
    ReceiptFixture f;
    // The carriage return before a line feed is removed, and the line feed at the end of the file
    // does not create an extra line.
    EXPECT_EQ(f.receipt("X,1,______,_,__;;\r\nZ,1,______,_,__;;\n").comenziFisier(),
              (std::vector<std::string>{"X,1,______,_,__;;", "Z,1,______,_,__;;"}));
    // A lone carriage return does not split, so both commands stay in one kept line, which is then
    // refused.
    auto crOnly = f.receipt("X,1,______,_,__;;\rZ,1,______,_,__;;\r");
    ASSERT_EQ(crOnly.comenziFisier().size(), 1u);
    EXPECT_FALSE(crOnly.validareComandaDinBon(0).first.esteComandaValida);
    // A file of blanks and comments is an empty receipt, with no line to validate.
    EXPECT_TRUE(f.receipt("\n  \n# x\n;y\r\n").comenziFisier().empty());
}

TEST(Reader, ALineTooLongForTheBufferRefusesTheFile) {
    // A line and its line feed fit in 65,536 bytes; a last line without one in 65,535.
    std::string line = "X,1,______,_,__;;";
    // The argument is the full length of the result, without a line feed. It must be at least the
    // length of the command, because the subtraction is unsigned. Blanks at the end do not make a
    // line invalid, so only the length decides.
    auto padded = [&](size_t n) { return line + std::string(n - line.size(), ' '); };
    const std::string first = "Z,1,______,_,__;;\n";
    // Starts with a line feed of its own. After a padded line that already has one this makes an
    // empty line, which is dropped; after the long comment it is the line feed that ends it.
    const std::string after = "\nX,1,______,_,__;;";
    struct Case {
        std::string file;
        size_t kept;
        bool valid;
    };
    // Each pair lies on both sides of the limit: 65,535 bytes plus a line feed just fit, one more
    // does not, and without a line feed 65,535 is the most. The last row is a comment, which would
    // normally be dropped, but as it is too long it is kept and refused, so the count is 3.
    for (const auto &c :
         std::vector<Case>{{first + padded(65535) + "\n" + after, 3, true},
                           {first + padded(65536) + "\n" + after, 3, false},
                           {first + padded(65535), 2, true},
                           {first + padded(65536), 2, false},
                           {first + "#" + std::string(70000, 'c') + after, 3, false}}) {
        ReceiptFixture f;
        auto r = f.receipt(c.file);
        ASSERT_EQ(r.comenziFisier().size(), c.kept);
        auto second = r.validareComandaDinBon(1).first;
        // Prints the size on failure instead of a text of more than 65,000 bytes.
        EXPECT_EQ(second.esteComandaValida, c.valid) << c.file.size();
        if (!c.valid) {
            EXPECT_THAT(second.comandaRaspuns, ::testing::EndsWith("SINTAXA_INCORECTA"));
        }
        // Rows with two kept lines end at the long one. In the others the reader must find the
        // next line start again, so the X line after the long one is still valid.
        if (c.kept == 3) {
            EXPECT_TRUE(r.validareComandaDinBon(2).first.esteComandaValida);
        }
    }
}

} // namespace
} // namespace morvane::receipt
