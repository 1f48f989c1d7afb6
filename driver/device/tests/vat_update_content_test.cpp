/*
 * Checks the two conversions between VAT rates and their cloud form. ParseVATUpdateContent turns a
 * JSON object into five numbers for groups A to E, and the table lists what it accepts and the
 * error each refused text gives. cloudVats goes the other way, from numbered groups to letter,
 * value and state.
 */
#include "morvane/device/vat_update_content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvane::device {
namespace {

using ::testing::ElementsAre;

struct ContentCase {
    const char *content;
    // Empty: accepted.
    const char *error;
};

class VatContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(VatContent, RefusesWhatIsNotExactlyOneObjectOfFiveRates) {
    const ContentCase &c = GetParam();
    auto parsed = ParseVATUpdateContent(c.content);
    if (std::string(c.error).empty()) {
        // The streamed text is evaluated only when the check fails, so error() is not called on an
        // accepted parse.
        EXPECT_TRUE(parsed.ok()) << parsed.error().text();
        return;
    }
    ASSERT_FALSE(parsed.ok()) << c.content;
    // Only the start is compared, so a case may leave out the tail of the message, as the last one
    // does for an object that is never closed.
    EXPECT_EQ(parsed.error().text().substr(0, std::string(c.error).size()), c.error) << c.content;
}

// The key may be in any case and blanks may surround the object, but rates must be strings with a
// whole value from 0 to 99: "9.0" and "05" pass, "9.5" does not. The word "disabled" is matched
// exactly. A missing or null list counts as no rates, while a null entry is a bad rate for its
// group.
const ContentCase kContentCases[] = {
    {R"({"rates":["19","9","5","0","disabled"]})", ""},
    {" \n{\"RATES\":[\"19.00\",\"9.0\",\"05\",\"0\",\"99\"]}\t ", ""},
    {R"({"rates":["19","9","5","0"]})", "cloud: VAT content needs exactly 5 rates, for groups A-E"},
    {R"({"rates":null})", "cloud: VAT content needs exactly 5 rates, for groups A-E"},
    {R"({})", "cloud: VAT content needs exactly 5 rates, for groups A-E"},
    {R"({"rates":["19","9.5","5","0","disabled"]})", "cloud: invalid VAT rate for group B"},
    {R"({"rates":["19","9","5","0","Disabled"]})", "cloud: invalid VAT rate for group E"},
    {R"({"rates":["19","9","5","100","0"]})", "cloud: invalid VAT rate for group D"},
    {R"({"rates":["19","9","-5","0","0"]})", "cloud: invalid VAT rate for group C"},
    {R"({"rates":[null,"9","5","0","0"]})", "cloud: invalid VAT rate for group A"},
    {R"({"rates":["19","9","5","0","19.5"]})", "cloud: invalid VAT rate for group E"},
    {R"({"rates":[19,"9","5","0","0"]})", "cloud: invalid command content: json: cannot unmarshal "
                                          "number into Go struct field VATUpdateContent.rates of "
                                          "type string"},
    {R"({"rates":"19"})", "cloud: invalid command content: json: cannot unmarshal string into Go "
                          "struct field VATUpdateContent.rates of type []string"},
    {R"({"rates":["19","9","5","0","0"],"x":1})",
     "cloud: invalid command content: json: unknown field \"x\""},
    {R"({"rates":["19","9","5","0","0"]}{})", "cloud: command content must be one JSON object"},
    {R"({"rates":["19","9","5","0","0"]} x)", "cloud: command content must be one JSON object"},
    {R"(["19","9","5","0","0"])", "cloud: command content must be a JSON object"},
    {"{", "cloud: command content must be a JSON object"},
    {"", "cloud: command content must be a JSON object"},
    {R"({"rates":["19","9","5","0","0"])", "cloud: invalid command content: "},
};
INSTANTIATE_TEST_SUITE_P(Device, VatContent, ::testing::ValuesIn(kContentCases));

TEST(VatContent, GivesTheRatesInGroupOrderWithDisabledAsItsMark) {
    auto parsed = ParseVATUpdateContent(R"({"rates":["19","9","5.00","0","disabled"]})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_THAT(*parsed, ElementsAre(19, 9, 5, 0, kVatDisabled));
}

TEST(VatGroups, LetterShortestValueAndState) {
    // Ids 1 to 7 map to A to G and the output keeps the input order, so group 3, given last, stays
    // last. The special marks keep their number as the value (100.02, 100, 100.01), and the state
    // tells them from real rates.
    auto groups = cloudVats(
        {{1, 19}, {2, 9.5}, {4, kVatDisabled}, {6, kVatExempt}, {7, kVatNotTaxable}, {3, 0}});
    EXPECT_THAT(groups,
                ElementsAre(VatGroup{"A", "19", "taxable"}, VatGroup{"B", "9.5", "taxable"},
                            VatGroup{"D", "100.02", "disabled"}, VatGroup{"F", "100", "exempt"},
                            VatGroup{"G", "100.01", "non_taxable"}, VatGroup{"C", "0", "taxable"}));
}

} // namespace
} // namespace morvane::device
