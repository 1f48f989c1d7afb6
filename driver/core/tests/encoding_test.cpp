/*
 * Checks the encoders against fixed expected texts, and the Base64 decoder and UUID check also
 * against input they must refuse.
 */
#include "morvane/core/encoding.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(Encoding, EscapeHtmlWritesMarkupAsEntitiesAndNulAsReplacement) {
    EXPECT_EQ(EscapeHtml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
    // The explicit length keeps the NUL, where a plain literal would end. The expected bytes are
    // U+FFFD in UTF-8.
    EXPECT_EQ(EscapeHtml(std::string_view("x\0y", 3)), "x\xEF\xBF\xBDy");
    EXPECT_EQ(EscapeHtml("Ștefan & Fiii"), "Ștefan &amp; Fiii");
}

TEST(Encoding, Base64RoundTripsEveryLengthAndRefusesLaxForms) {
    std::string bytes;
    // Grows the input from 0 to 299 bytes, so each remainder modulo 3, and with it each padding
    // form, is covered.
    for (int i = 0; i < 300; ++i) {
        auto back = Base64Decode(Base64Encode(bytes));
        ASSERT_TRUE(back.ok()) << i;
        EXPECT_EQ(*back, bytes);
        bytes += static_cast<char>(i * 37);
    }
    EXPECT_EQ(Base64Encode("ab"), "YWI=");
    struct Case {
        const char *text;
        const char *error;
    } refused[] = {
        {"YQ", "illegal base64 data at input byte 0"},
        {"YQ=", "illegal base64 data at input byte 0"},
        {"YQ==YQ==", "illegal base64 data at input byte 2"},
        {"Y Q=", "illegal base64 data at input byte 1"},
        {"YWJ-", "illegal base64 data at input byte 3"},
    };
    for (const auto &c : refused) {
        auto r = Base64Decode(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

TEST(Encoding, HexLowerAndUuidShape) {
    EXPECT_EQ(HexLower(std::string_view("\x00\x7f\xab\xff", 4)), "007fabff");
    EXPECT_TRUE(ValidUUID("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_TRUE(ValidUUID("ABCDEF01-2345-6789-abcd-ef0123456789"));
    // The refused forms are a first hyphen one place late, a final letter that is no hex digit,
    // and a last group one digit short.
    EXPECT_FALSE(ValidUUID("0f8fad5bd-9cb-469f-a165-70867728950e"));
    EXPECT_FALSE(ValidUUID("0f8fad5b-d9cb-469f-a165-70867728950g"));
    EXPECT_FALSE(ValidUUID("0f8fad5b-d9cb-469f-a165-70867728950"));
}

} // namespace
} // namespace morvane
