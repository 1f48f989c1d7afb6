/*
 * Checks the daily totals text built from the fields of a report answer and the list of VAT rates,
 * in the Datecs and the Daisy layout. The text is both returned and written to a file: an answer
 * of the wrong shape gives an empty text and no file, while a failed write still gives the text.
 * The clock is fixed, so whole texts can be compared byte by byte.
 */
#include "morvane/device/daily_totals.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "loopback_fakes.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::device {
namespace {

using morvane::testing::readFile;
using morvane::testing::TempDir;

// Numbers the rates from 1 in list order, so {19, 9} becomes 1 with 19 and 2 with 9.
std::vector<Vat> vatsOf(std::vector<double> values) {
    std::vector<Vat> vats;
    for (size_t i = 0; i < values.size(); ++i)
        vats.push_back({static_cast<int64_t>(i + 1), values[i]});
    return vats;
}

class DailyTotals : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        // 07:08:09 on 5 March 2026, the moment kStamp spells out; the two must be changed
        // together.
        clock.setSystemTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 7h + 8min +
                            9s);
    }
    FakeClock clock;
    TempDir dir;
};

const std::string kStamp = "Date=2026-03-05\r\nTime=07-08-09\r\n";

TEST_F(DailyTotals, Layouts) {
    using Fields = std::vector<std::string>;
    // Ten fields: the Z number, then nine amounts matched to the rates by position. The last two
    // amounts also fill the InvoiceSumm and InvoiceVAT lines.
    Fields datecs = {"125",  "100.00", "0.00", "0.00", "0.00",
                     "0.00", "0.00",   "0.00", "0.00", "0.00"};
    // Each amount names its own position, so 4.04 in a line shows it came from field 4. With nine
    // or more rates, 8.08 and 9.09 appear twice, once as invoice amounts and once as rate totals.
    Fields datecsFilled = {"7",    "1.01", "2.02", "3.03", "4.04",
                           "5.05", "6.06", "7.07", "8.08", "9.09"};
    // Six fields: the Z number, the non-taxable amount, then four amounts matched to the rates by
    // position.
    Fields daisy = {"31", "4.50", "19.00", "9.00", "5.00", "1.00"};
    // Rates 100, 100.01 and 100.02 are marks, written as Exempt, Netaxabil and Dezactivat. The
    // match is exact: 100.5 is an ordinary rate and prints as 100.50. Rates beyond the amounts
    // available are dropped without an error, but a wrong field count or an empty rate list
    // rejects the whole report.
    struct Case {
        const char *name;
        bool daisy;
        Fields fields;
        std::vector<double> vats;
        std::string text; // the file's content; empty: no file
    } cases[] = {
        {"one rate",
         false,
         datecs,
         {19},
         "zNo=125\r\n" + kStamp +
             "InvoiceSumm=0.00\r\nInvoiceVAT=0.00\r\nTotalSummVAT_19.00=100.00\r\n"},
        {"the marks and a rate with decimals",
         false,
         datecsFilled,
         {100, 100.01, 100.02, 100.5, 9},
         "zNo=7\r\n" + kStamp +
             "InvoiceSumm=8.08\r\nInvoiceVAT=9.09\r\nTotalSummVAT_Exempt=1.01\r\n"
             "TotalSummVAT_Netaxabil=2.02\r\nTotalSummVAT_Dezactivat=3.03\r\n"
             "TotalSummVAT_100.50=4.04\r\nTotalSummVAT_9.00=5.05\r\n"},
        {"a tenth rate gets no line",
         false,
         datecsFilled,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         "zNo=7\r\n" + kStamp +
             "InvoiceSumm=8.08\r\nInvoiceVAT=9.09\r\nTotalSummVAT_1.00=1.01\r\n"
             "TotalSummVAT_2.00=2.02\r\nTotalSummVAT_3.00=3.03\r\nTotalSummVAT_4.00=4.04\r\n"
             "TotalSummVAT_5.00=5.05\r\nTotalSummVAT_6.00=6.06\r\nTotalSummVAT_7.00=7.07\r\n"
             "TotalSummVAT_8.00=8.08\r\nTotalSummVAT_9.00=9.09\r\n"},
        {"9 fields", false, Fields(datecs.begin(), datecs.end() - 1), {19}, ""},
        {"11 fields",
         false,
         [&] {
             // One field too many is refused just like one too few; the extra one is not ignored.
             auto f = datecs;
             f.push_back("0.00");
             return f;
         }(),
         {19},
         ""},
        {"no VAT list", false, datecs, {}, ""},
        {"Daisy four rates",
         true,
         daisy,
         {19, 9, 5, 100},
         "zNo=31\r\n" + kStamp +
             "Non-Taxable Amount=4.50\r\nTotalSummVAT_19.00=19.00\r\nTotalSummVAT_9.00=9.00\r\n"
             "TotalSummVAT_5.00=5.00\r\nTotalSummVAT_Exempt=1.00\r\n"},
        {"Daisy fifth rate gets no line",
         true,
         daisy,
         {19, 9, 5, 100, 11},
         "zNo=31\r\n" + kStamp +
             "Non-Taxable Amount=4.50\r\nTotalSummVAT_19.00=19.00\r\nTotalSummVAT_9.00=9.00\r\n"
             "TotalSummVAT_5.00=5.00\r\nTotalSummVAT_Exempt=1.00\r\n"},
        {"Daisy answer of Datecs shape", true, datecs, {19}, ""},
        {"Datecs answer of Daisy shape", false, daisy, {19}, ""},
    };
    for (const auto &c : cases) {
        std::string path = dir / "Z.txt";
        // The file of the previous case has to go, or the check that a rejected answer writes
        // nothing would find it.
        std::filesystem::remove(path);
        auto text =
            c.daisy ? scrieRaportTotaluriZilniceDaisyInFisier(c.fields, vatsOf(c.vats), path, clock)
                    : scrieRaportTotaluriZilniceInFisier(c.fields, vatsOf(c.vats), path, clock);
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(std::filesystem::exists(path), !c.text.empty()) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(readFile(path), c.text) << c.name;
        }
    }
}

TEST_F(DailyTotals, EachReportReplacesTheWholeFile) {
    std::string path = dir / "X.txt";
    // Much longer than the report, so writing over it without truncating would leave a tail of #
    // signs.
    dir.write("X.txt", std::string(4000, '#'));
    // One rate for four amounts: the amounts without a rate get no line.
    auto text = scrieRaportTotaluriZilniceDaisyInFisier(
        {"1", "0.00", "1.00", "2.00", "3.00", "4.00"}, vatsOf({19}), path, clock);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(readFile(path), text);
}

TEST_F(DailyTotals, AFailedWriteStillGivesTheText) {
    // The folder lipsa does not exist, so the file cannot be written. The text still comes back,
    // which means a caller cannot tell from it whether the file is there. The plain 0 also shows
    // that amounts are copied as the device sent them and not reformatted.
    auto text =
        scrieRaportTotaluriZilniceInFisier({"1", "1.00", "0", "0", "0", "0", "0", "0", "0", "0"},
                                           vatsOf({19}), dir / "lipsa/Z.txt", clock);
    EXPECT_EQ(text, "zNo=1\r\n" + kStamp +
                        "InvoiceSumm=0\r\nInvoiceVAT=0\r\nTotalSummVAT_19.00=1.00\r\n");
}

} // namespace
} // namespace morvane::device
