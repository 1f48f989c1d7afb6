/*
 * Checks the rules a receipt file has to meet, its extension and its size, and the cutting of
 * decimal numbers given as text. All the functions work on plain values, so the tests need no
 * files.
 */
#include "morvane/util/receipt_checks.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(IsPermittedExtension, LastExtensionAfterTheLastSlashIgnoringCase) {
    const std::vector<std::string> list = {".inp", ".bon"};
    struct Case {
        const char *name;
        bool permitted;
    };
    // A dot in a folder name does not count, so "dir.inp/receipt" has no extension, while ".inp"
    // alone is all extension.
    const Case cases[] = {
        {"RECEIPT.BON", true},      {"bonuri/a.inp", true}, {"a.txt.inp", true},
        {"a.inp.txt", false},       {"a.b/receipt", false}, {"receipt.", false},
        {"receipt", false},         {".inp", true},         {"a.inpx", false},
        {"dir.inp/receipt", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsPermittedExtension(list, c.name), c.permitted) << c.name;
    // An empty list permits nothing.
    EXPECT_FALSE(IsPermittedExtension({}, "a.inp"));
}

TEST(VerificaMarimeFisierBon, LimitIsTwoTenthsOfAMegabyte) {
    EXPECT_TRUE(VerificaMarimeFisierBon("bonuri/a.inp", 0).ok());
    // 0.2 * 1048576 is 209715.2, so 209715 bytes still pass and 209716 do not.
    EXPECT_TRUE(VerificaMarimeFisierBon("bonuri/a.inp", 209715).ok());
    auto over = VerificaMarimeFisierBon("bonuri/a.inp", 209716);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(
        over.error().text(),
        "Marimea maxima admisa de 0.2MB per fisier de bon a fost atinsa la fisierul bonuri/a.inp! "
        "Marime actuala 0 MB.");
    // The message gives whole megabytes, cut and not rounded: 3500000 bytes are about 3.34 MB and
    // show as 3, and the file just over the limit shows as 0.
    auto big = VerificaMarimeFisierBon("b.inp", 3500000);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().text(), "Marimea maxima admisa de 0.2MB per fisier de bon a fost atinsa "
                                  "la fisierul b.inp! Marime actuala 3 MB.");
}

TEST(TruncateString, CutsOrPadsWithoutRounding) {
    struct Case {
        const char *text;
        int decimals;
        const char *expected;
    };
    // Works on the text and not on a number, so ".5" gets no leading zero. Of "1.2.3" only the
    // part between the dots counts as decimals, padded to "20". A negative count acts like 0,
    // which drops the dot as well, and blank text gives an empty string.
    const Case cases[] = {
        {"12.3456", 2, "12.34"}, {"12", 2, "12.00"},
        {"12.3", 3, "12.300"},   {"12.99", 0, "12"},
        {"   ", 2, ""},          {"", 2, ""},
        {"12.99", -1, "12"},     {"12", 0, "12"},
        {"12.34", 2, "12.34"},   {" 7.5 \t", 2, "7.50"},
        {"1.2.3", 2, "1.20"},    {"12.", 2, "12.00"},
        {".5", 1, ".5"},         {"-3.14159", 3, "-3.141"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TruncateString(c.text, c.decimals), c.expected)
            << '"' << c.text << "\" " << c.decimals;
}

} // namespace
} // namespace morvane
