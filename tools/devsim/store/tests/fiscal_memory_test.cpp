/*
 * Exercises the fiscal memory's store of Z records: loading from JSON, appending, lookup by number
 * or date, and the reports read through command94. A report is started with option 10 or 11 and
 * then fetched line by line with option 3 until an answer carries the end code. Most tests start
 * from the three consecutive records of threeDays.
 */
#include "devsim/store/fiscal_memory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace devsim::store {
namespace {

using nlohmann::json;

FiscalMemory threeDays() {
    FiscalMemory fm;
    auto st = fm.load(json::array(
        {{{"z", 7}, {"time", "27-02-25 23:10:00"}, {"receipts", 3}, {"totals", {100.5, 9}}},
         {{"z", 8}, {"time", "28-02-25 23:10:00"}, {"receipts", 2}, {"totals", {1, 2}}},
         {{"z", 9}, {"time", "01-03-25 23:10:00"}, {"receipts", 1}, {"totals", {0.01, 0}}}}));
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
    return fm;
}

// Starts the report, then asks for lines by swapping the first field for 3, so
// "11\t28-02-25\t01-03-25\t" becomes "3\t28-02-25\t01-03-25\t". The endCode is set by the first
// answer that is not ok, be it a refused start or the end of the lines.
std::vector<std::vector<std::string>> readReport(FiscalMemory &fm, const std::string &first,
                                                 std::string &endCode) {
    std::vector<std::vector<std::string>> lines;
    auto start = fm.command94(first);
    if (!start.ok()) {
        endCode = start.code;
        return lines;
    }
    // The bound keeps a report that never ends from hanging the test; endCode then stays as the
    // caller passed it.
    for (int guard = 0; guard < 1000; ++guard) {
        auto a = fm.command94("3\t" + first.substr(first.find('\t') + 1));
        if (!a.ok()) {
            endCode = a.code;
            break;
        }
        lines.push_back(a.fields);
    }
    return lines;
}

TEST(FiscalMemory, DetailedReportGivesOneLinePerZOfTheDays) {
    FiscalMemory fm = threeDays();
    std::string end;
    auto lines = readReport(fm, "11\t28-02-25\t01-03-25\t", end);
    EXPECT_EQ(end, "-100003");
    ASSERT_EQ(lines.size(), 2u);
    // Totals missing from the record are reported as 0.00, so a line has all seven, A to G.
    EXPECT_EQ(lines[0],
              (std::vector<std::string>{"Z 0008", "28-02-25 23:10:00", "BF 2", "A 1.00", "B 2.00",
                                        "C 0.00", "D 0.00", "E 0.00", "F 0.00", "G 0.00"}));
    EXPECT_EQ(lines[1][0], "Z 0009");
    EXPECT_EQ(lines[1][3], "A 0.01");
}

TEST(FiscalMemory, SummaryReportAddsTheDays) {
    FiscalMemory fm = threeDays();
    std::string end;
    // Empty dates select the whole memory. The sums are 3 + 2 + 1 = 6 receipts, 100.50 + 1.00 +
    // 0.01 = 101.51 for A and 9 + 2 = 11 for B.
    auto lines = readReport(fm, "10\t\t\t", end);
    EXPECT_EQ(end, "-100003");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][0], "Z 0007-0009");
    EXPECT_EQ(lines[0][1], "BF 6");
    EXPECT_EQ(lines[0][2], "A 101.51");
    EXPECT_EQ(lines[0][3], "B 11.00");
}

TEST(FiscalMemory, ReportsAndRefusals) {
    FiscalMemory fm = threeDays();
    std::string end;
    // A period without Z reports is no error: it gives no lines and the usual end code. Malformed
    // dates have codes of their own, one for the first date and one for the second.
    EXPECT_TRUE(readReport(fm, "11\t01-01-24\t31-01-24\t", end).empty());
    EXPECT_EQ(end, "-100003");
    EXPECT_EQ(fm.command94("11\t1-3-25\t01-03-25\t").code, "-112102");
    EXPECT_EQ(fm.command94("11\t01-03-25\t32-03-25\t").code, "-112103");
    FiscalMemory fresh;
    EXPECT_EQ(fresh.command94("3\t\t\t").code, "-100003");
    EXPECT_TRUE(FiscalMemory::isReadCommand("11\t01-03-25\t01-03-25\t"));
    EXPECT_TRUE(FiscalMemory::isReadCommand("3\t\t\t"));
    EXPECT_FALSE(FiscalMemory::isReadCommand("1\t01-03-25\t01-03-25\t"));
}

TEST(FiscalMemory, RecordsFollowOneAnother) {
    FiscalMemory fm = threeDays();
    // The last record is 9, so 11 would leave a gap and is refused, while 10 is accepted.
    EXPECT_FALSE(fm.append(ZRecord{.zNumber = 11}).ok());
    EXPECT_TRUE(fm.append(ZRecord{.zNumber = 10, .totals = {5}}).ok());
    EXPECT_EQ(fm.lastZ(), 10u);
    EXPECT_EQ(fm.find(8)->receipts, 2u);
    EXPECT_EQ(fm.find(11), nullptr);
    // The upper bound may lie past the last record; this finds 8, 9 and 10.
    EXPECT_EQ(fm.byZ(8, 20).size(), 3u);
    EXPECT_EQ(
        fm.byDate(*DeviceTime::parseDate("28-02-25"), *DeviceTime::parseDate("28-02-25")).size(),
        1u);
    // A load with a gap is refused and leaves the old records in place, so the last Z is still 10.
    EXPECT_FALSE(fm.load(json::array({{{"z", 1}}, {{"z", 3}}})).ok());
    EXPECT_EQ(fm.lastZ(), 10u);
}

} // namespace
} // namespace devsim::store

namespace devsim::store {
namespace {

TEST(FiscalMemory, StateRoundTrip) {
    FiscalMemory fm = threeDays();
    FiscalMemory copy;
    ASSERT_TRUE(copy.load(json::parse(fm.toJson().dump())).ok());
    ASSERT_EQ(copy.records().size(), 3u);
    EXPECT_EQ(copy.records()[0].totals, fm.records()[0].totals);
    EXPECT_EQ(copy.records()[0].rates, fm.records()[0].rates);
    EXPECT_EQ(copy.records()[2].closedAt, fm.records()[2].closedAt);
    // Totals are kept as whole hundredths, so a third decimal is refused.
    EXPECT_FALSE(copy.load(json::array({{{"z", 1}, {"totals", {"1.234"}}}})).ok());
    EXPECT_FALSE(copy.load(json::array({{{"z", 1}, {"totals", {"x"}}}})).ok());
    EXPECT_TRUE(copy.load(json::array({{{"z", 1}, {"totals", {"-1.5", "2"}}}})).ok());
    // "-1.5" is stored as -150, and the list is filled with zeros up to seven totals.
    EXPECT_EQ(copy.records()[0].totals, (std::vector<int64_t>{-150, 200, 0, 0, 0, 0, 0}));
}

} // namespace
} // namespace devsim::store
