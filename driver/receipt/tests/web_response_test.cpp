// The reply envelope: the error-list rule and the written form.
#include <gtest/gtest.h>

#include "morvane/receipt/web_receipt.h"
#include "morvane/receipt/web_response.h"

namespace morvane::receipt {
namespace {

// One entry as passed in and as it must appear in the reply, each written as message, then code.
struct EntryCase {
    const char *name;
    ErrorMessage given;
    ErrorMessage shown;
};

TEST(NewWebResponseFromErrorMessages, EntryRule) {
    // A code found in the table replaces even a message that was given, so "x" gives way to the
    // table's text. A code with no message moves into the message and leaves the code empty. The
    // byte codes are told apart by case.
    const EntryCase cases[] = {
        {"TableCodeTakesTheTableText", {"x", "-1024"}, {"BON_INVALID", "-1024"}},
        {"DeviceCode", {"", "-111016"}, {"Eroare in mod Inregistrare -  Bon inchis", "-111016"}},
        {"OtherCodeWithMessageKeepsBoth",
         {"Lipsa hartie! Va rugam schimbati rola!", "PAPER_OUT"},
         {"Lipsa hartie! Va rugam schimbati rola!", "PAPER_OUT"}},
        {"CodeWithoutMessageBecomesTheMessage",
         {"", "Totalul de bon nu este trecut ori este trecut in ordine incorecta"},
         {"Totalul de bon nu este trecut ori este trecut in ordine incorecta", ""}},
        {"LowerCaseByteLosesTheCode", {"m", "byte5Bit3"}, {"m", ""}},
        {"UpperCaseByteKeepsTheCode", {"m", "Byte4Bit4"}, {"m", "Byte4Bit4"}},
        {"EmptyEntryStays", {"", ""}, {"", ""}},
    };
    for (const auto &c : cases) {
        auto r = NewWebResponseFromErrorMessages(400, {c.given});
        // Stops the test on a wrong count, because the next line would otherwise index an empty
        // list.
        ASSERT_EQ(r.ErrorMessages.size(), 1u) << c.name;
        EXPECT_EQ(r.ErrorMessages[0], c.shown) << c.name;
    }
}

TEST(NewWebResponseFromErrorMessages, SuccessOnlyBelow400) {
    EXPECT_TRUE(NewWebResponseFromErrorMessages(399, {}).Success);
    auto r = NewWebResponseFromErrorMessages(400, {});
    EXPECT_FALSE(r.Success);
    // An empty error list leaves its key out altogether, whereas a false success is still written.
    EXPECT_EQ(r.ToJsonByte(), "{\n \"statusCode\": 400,\n \"success\": false\n}");
}

TEST(WebResponse, WrittenForm) {
    // The three entries cover a text filled in from the table, an empty entry that must keep its
    // place as {}, and characters escaped for HTML.
    auto r = NewWebResponseFromErrorMessages(400, {{"", "-1016"}, {"", ""}, {"<a&b>", ""}});
    EXPECT_EQ(
        r.ToJsonByte(),
        "{\n \"statusCode\": 400,\n \"success\": false,\n \"errorMessages\": [\n  {\n"
        "   \"message\": \"NUME_PRODUS_INCORECT\",\n   \"errorCode\": \"-1016\"\n  },\n  {},\n"
        "  {\n   \"message\": \"\\u003ca\\u0026b\\u003e\"\n  }\n ]\n}");

    WebResponse ok;
    ok.StatusCode = 200;
    ok.Success = true;
    // Only the second and fourth values are set, and the empty ones must not appear as keys in the
    // content.
    ok.Content = InformatiiNumarBonToJson({"", "17", "", "3"});
    EXPECT_EQ(ok.ToJsonByte(),
              "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n"
              "  \"numarBonCurent\": \"17\",\n  \"numarTotalBonuriZ\": \"3\"\n }\n}");

    // A status code left unset is omitted instead of being written as 0.
    WebResponse noStatus;
    noStatus.Success = true;
    EXPECT_EQ(noStatus.ToJsonByte(), "{\n \"success\": true\n}");
}

} // namespace
} // namespace morvane::receipt
