/*
 * Pins the text helpers: numbers, durations and times as text, quoting and escaping, trimming,
 * splitting and UTF-8 repair. Most tests compare a table of inputs with exact outputs. The time
 * tests change the process-wide TZ variable, so they run in a fixture that puts it back.
 */
#include "morvane/core/text.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace morvane {
namespace {

using namespace std::chrono;

TEST(Text, FloatText) {
    // Exponent form starts between 123456 and 1e6 at the upper end, and between 0.0001 and 0.00001
    // at the lower, far earlier than in the JSON writer.
    struct Case {
        double in;
        const char *out;
    } cases[] = {
        {19.0, "19"},       {9.5, "9.5"},
        {100.02, "100.02"}, {100.01, "100.01"},
        {0.1, "0.1"},       {-3.25, "-3.25"},
        {0, "0"},           {123456, "123456"},
        {1e6, "1e+06"},     {1234567, "1.234567e+06"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {1e21, "1e+21"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(floatText(c.in), c.out) << c.in;
}

TEST(Text, DurationText) {
    struct Case {
        nanoseconds in;
        const char *out;
    } cases[] = {
        {seconds(70), "1m10s"},         {milliseconds(412), "412ms"},
        {milliseconds(1203), "1.203s"}, {nanoseconds(0), "0s"},
        {hours(1), "1h0m0s"},           {nanoseconds(1500), "1.5\u00b5s"},
        {nanoseconds(999), "999ns"},    {seconds(-5), "-5s"},
        {milliseconds(300), "300ms"},   {seconds(15), "15s"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(durationText(c.in), c.out);
}

TEST(Text, Quote) {
    EXPECT_EQ(quote("abc"), "\"abc\"");
    EXPECT_EQ(quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
    EXPECT_EQ(quote("\x01"), "\"\\x01\"");
    EXPECT_EQ(quote("\xff"), "\"\\xff\"");
    EXPECT_EQ(quote("\xc8\x98"), "\"\xc8\x98\"") << "printable UTF-8 stays";
    EXPECT_EQ(quote("\xc2\xa0"), "\"\\u00a0\"");
}

TEST(Text, EscapeControls) {
    // Quotes and Unicode spaces stay, but a backslash is doubled; otherwise a real line break and
    // the two characters \n would look alike. The explicit length 7 keeps the leading NUL, which
    // would end a plain C string.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Bonul x.inp a fost \"preluat\"", "Bonul x.inp a fost \"preluat\""},
        {"\xc8\x99i \xc2\xa0\xe2\x80\xa8", "\xc8\x99i \xc2\xa0\xe2\x80\xa8"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("\0\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
        {"\xc2\x85\xc2\x9b", "\\u0085\\u009b"},
        {"\x9b\xff", "\\x9b\\xff"},
        {"C:\\n", "C:\\\\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapeControls(c.in), c.out) << quote(c.in);
}

TEST(Text, ListText) {
    EXPECT_EQ(listText({"a", "b"}), "[a b]");
    EXPECT_EQ(listText({}), "[]");
}

TEST(Text, TrimSpaceIncludingUnicodeSpaces) {
    EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
    EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
    EXPECT_EQ(trimSpace("\xe2\x80\x82"), "");
    EXPECT_EQ(trimSpace(""), "");
    EXPECT_EQ(trimSpace("\xff "), "\xff") << "invalid bytes are not space";
}

TEST(Text, LossyUtf8) {
    // A run of bad bytes gives one replacement, so \xff\xfe becomes a single "?", whereas the JSON
    // reader replaces byte by byte.
    EXPECT_EQ(toValidUtf8("a\xff\xfe"
                          "b",
                          "?"),
              "a?b");
    EXPECT_EQ(toValidUtf8("a\xff"
                          "b\xc3",
                          "\uFFFD"),
              "a\uFFFDb\uFFFD");
    EXPECT_EQ(toValidUtf8("\xc3\xa9", "?"), "\xc3\xa9");
    EXPECT_FALSE(isValidUtf8("\xed\xa0\x80")) << "surrogates are invalid";
}

class TimeZoneFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        saved_ = tz ? tz : "";
        // Tells an unset TZ from an empty one, which saved_ alone cannot, so that TearDown
        // restores the right state.
        had_ = tz != nullptr;
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void useZone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(TimeZoneFixture, TimeTexts) {
    // 2025-03-15 10:20:30 UTC
    SysTime t = SysTime{} + seconds(1742034030);
    useZone("UTC0");
    EXPECT_EQ(timeText(t), "2025-03-15 10:20:30 +0000 UTC");
    EXPECT_EQ(rfc3339Local(t), "2025-03-15T10:20:30Z");
    EXPECT_EQ(timeText(t + milliseconds(500)), "2025-03-15 10:20:30.5 +0000 UTC");
    // Summer time starts on the last Sunday of March under this rule, so 15 March is still EET at
    // +02:00.
    useZone("EET-2EEST,M3.5.0/3,M10.5.0/4");
    EXPECT_EQ(rfc3339Local(t), "2025-03-15T12:20:30+02:00");
    EXPECT_EQ(timeText(t), "2025-03-15 12:20:30 +0200 EET");
    EXPECT_EQ(rfc3339Utc(t), "2025-03-15T10:20:30Z");
}

TEST(Text, SplitAndFold) {
    // The empty piece between two separators is kept.
    EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_TRUE(equalFold("TipEchipament", "tipechipament"));
    EXPECT_FALSE(equalFold("a", "ab"));
}

} // namespace
} // namespace morvane
