/*
 * Checks the built-in Datecs and Daisy error tables for size, unique codes, wording and lookups,
 * so that an edit which drops, repeats or rewords an entry is noticed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "morvane/device/error_tables.h"

namespace morvane::device {
namespace {

// Position matters as well as content: the first 32 entries must be -1000 to -1031 in order, and
// the other 451 have seven-character codes starting at -100001. Adding or removing an entry means
// changing the total here.
TEST(DeviceErrorTable, HoldsTheDriverCodesThenTheDeviceCodesOnce) {
    auto table = DeviceErrorTable();
    ASSERT_EQ(table.size(), 483u);
    std::set<std::string_view> seen;
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_FALSE(table[i].text.empty()) << table[i].code;
        // insert() reports false in second when the code is already in the set, which is how a
        // duplicate is caught.
        EXPECT_TRUE(seen.insert(table[i].code).second) << table[i].code;
        if (i < 32)
            EXPECT_EQ(table[i].code, "-" + std::to_string(1000 + i));
        else
            EXPECT_EQ(table[i].code.size(), 7u) << table[i].code;
    }
    EXPECT_EQ(table[32].code, "-100001");
    EXPECT_EQ(table.back().code, "-170005");
}

TEST(DeviceErrorTable, GroupedCodesFollowTheGroupPattern) {
    struct Group {
        int from, to;
        const char *name;
    };
    // Both ends of a range are included, and the codes are written without their minus sign. Codes
    // outside these ranges, such as -101014 with its ERR_ACCESS_DENIED, do not have to follow the
    // pattern.
    const Group groups[] = {
        {100001, 100006, "Eroare generala AMEF"},
        {100100, 100116, "Eroare memorie fiscala"},
        {100400, 100413, "Eroare imprimanta termica"},
        {100500, 100509, "Eroare sistem"},
        {105000, 105011, "Eroare JE"},
        {110800, 110855, "Eroare conexiune ANAF"},
        {111000, 111081, "Eroare in mod Inregistrare"},
        {111500, 111702, "Eroare PinPad"},
        {112000, 112008, "Eroare imprimanta fiscala"},
        {170000, 170005, "Eroare USB"},
    };
    for (const auto &g : groups) {
        for (int c = g.from; c <= g.to; ++c) {
            auto text = DeviceErrorText("-" + std::to_string(c));
            if (text.empty())
                continue; // a gap in the device's numbering
            // The 4 covers the separator: a blank, a dash and two blanks. For "Eroare USB" the
            // first 14 characters are compared, and a single blank after the dash would fail.
            EXPECT_EQ(text.substr(0, std::string_view(g.name).size() + 4),
                      std::string(g.name) + " -  ")
                << c;
        }
    }
}

// Lookup takes the code as text with its minus sign. An unknown code gives empty text instead of
// an error, and so do "0", the empty code and gaps such as -112201, although -112202 exists.
TEST(DeviceErrorTable, LooksUpTheTextsOtherPartsRelyOn) {
    const std::pair<const char *, const char *> cases[] = {
        {"-1000", "SINTAXA_INCORECTA"},
        {"-1013", "COMANDA_NECUNOSCUTA"},
        {"-1031", "DISCOUNT_FARA_PRODUS_SAU_SUBTOTAL"},
        {"-100003", "Eroare generala AMEF -  Lipsa informatii"},
        {"-100403", "Eroare imprimanta termica -  Lipsa hartie"},
        {"-100404", "Eroare imprimanta termica -  Capac deschis"},
        {"-100405", "Eroare imprimanta termica -  Atentie! Se termina hartia"},
        {"-101014", "ERR_ACCESS_DENIED"},
        {"-104000", "Eroare operare service -  Rulati Raport Z inaintea acestei operatiuni"},
        {"-104010", "ERR_NEED_ALL_PAIDOUT"},
        {"-105000", "Eroare JE -  Nu sunt inregistrari in JE"},
        {"-111015", "Eroare in mod Inregistrare -  Bon deschis"},
        {"-111016", "Eroare in mod Inregistrare -  Bon inchis"},
        {"-111024", "Eroare in mod Inregistrare -  Au trecut 24 ore fara Raport Z!"},
        {"-111046", "Eroare in mod Inregistrare -  Bon nefiscal deschis"},
        {"-111047", "Eroare in mod Inregistrare -  Bon fiscal deschis"},
        {"-112006", "Eroare imprimanta fiscala -  Lipsa hartie"},
        {"-112007", "Eroare imprimanta fiscala -  Capac deschis"},
        {"-112101", "Sintaxa gresita a parametrului 1."},
        {"-112116", "Sintaxa gresita a parametrului 16."},
        {"-112202", "Valoare incorecta a parametrului 2."},
        {"-112299", "_ERR_FP_BAD_PARAM_END"},
        {"-112999", "_ERR_RANGE_EM_END"},
        {"0", ""},
        {"-999999", ""},
        {"-112201", ""},
        {"", ""},
    };
    for (auto [code, text] : cases)
        EXPECT_EQ(DeviceErrorText(code), text) << code;
    // Only the ten-character prefix is checked, so the rest of these texts may change freely.
    for (auto code : {"-111800", "-111810"})
        EXPECT_EQ(DeviceErrorText(code).substr(0, 10), "ERR_CANTAR") << code;
}

// Bits are numbered across the status bytes as byte times 8 plus bit, so bit 16 is byte 2, bit 0.
// The loop covers six bytes, or 48 bits.
TEST(DaisyTables, StatusEntriesIgnoredBitsAndErrorNumbers) {
    EXPECT_EQ(DaisyStatusTable().size(), 28u);
    EXPECT_EQ(IgnoredDaisyStatusBits().size(), 23u);
    EXPECT_EQ(DaisyErrorTable().size(), 45u);
    const std::set<int> reportable{0, 1, 2, 4, 8, 9, 10, 14, 16, 17, 18, 20, 32, 34, 36, 37, 40};
    for (int bit = 0; bit < 48; ++bit) {
        if (bit >= 24 && bit < 32)
            continue; // byte 3 holds the error number
        // A bit is reported only if it has a table entry and is not on the ignore list; changing
        // either table can therefore alter this result.
        bool reported = !IsIgnoredDaisyStatusBit(bit) && DaisyStatusLookup(bit) != nullptr;
        EXPECT_EQ(reported, reportable.count(bit) == 1) << bit;
    }
    // The comparison is case-sensitive, and the two codes differ in their first letter, so neither
    // spelling can be normalised without changing this test.
    EXPECT_EQ(DaisyStatusLookup(16)->statusCode, "Byte2Bit0");
    EXPECT_EQ(DaisyStatusLookup(0)->statusCode, "byte0Bit0");
    // A bit without an entry gives a null pointer, which callers must check before reading
    // statusCode.
    EXPECT_EQ(DaisyStatusLookup(23), nullptr);
    EXPECT_EQ(DaisyErrorText(0), "EROARE_NEDOCUMENTATA");
    EXPECT_EQ(DaisyErrorText(93), "Raportul pe articole PLU nu a fost resetat");
    // An unknown number gives an empty optional, whereas 0 is a listed number with a text of its
    // own.
    EXPECT_FALSE(DaisyErrorText(1).has_value());
}

} // namespace
} // namespace morvane::device
