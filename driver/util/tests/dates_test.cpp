/*
 * Checks the date helpers under one fixed time zone, two hours ahead of UTC in winter and three in
 * summer. The fixture sets the zone before each test, and its two builders turn civil fields into
 * the instants that results are compared with. Functions that ask for the current time get a
 * `FakeClock`, so no result depends on the day the tests run.
 */
#include "morvane/util/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace morvane {
namespace {

// Bucharest's rules, without needing the zone database.
class Dates : public ::testing::Test {
protected:
    // In a POSIX zone text the sign counts westwards, so EET-2 means UTC+2. Summer time runs from
    // the last Sunday of March at 03:00 to the last Sunday of October at 04:00, local time.
    // `tzset` makes the C library take up the changed variable.
    void SetUp() override {
        setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
        tzset();
    }
    static ZonedTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
        return FromCivil(CivilTime{y, mo, d, h, mi, s, ms}, Zone::Local);
    }
    static ZonedTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        return FromCivil(CivilTime{y, mo, d, h, mi, s}, Zone::Utc);
    }
};

TEST_F(Dates, FileStampAndDailyTotalsTextsAreLocal) {
    FakeClock clock(local(2026, 3, 5, 7, 8, 9, 4).time);
    // 5 March is still winter time, so 07:08:09.004 local is 05:08:09.004 in UTC.
    EXPECT_EQ(clock.systemNow(), utc(2026, 3, 5, 5, 8, 9).time + std::chrono::milliseconds(4));
    EXPECT_EQ(DateTimeNowInFileFormat(clock), "2026_03_05_07_08_09_004");
    EXPECT_EQ(DateTimeNowInFileFormat(clock).size(), 23u);
    EXPECT_EQ(CurrentDate(clock), "2026-03-05");
    EXPECT_EQ(CurrentTime(clock), "07-08-09");
    clock.setSystemTime(local(2026, 12, 31, 23, 59, 59, 999).time);
    EXPECT_EQ(DateTimeNowInFileFormat(clock), "2026_12_31_23_59_59_999");
}

TEST_F(Dates, DateIsValidOnlyForExactRealDates) {
    struct Case {
        const char *text;
        bool valid;
    };
    // 2024 is a leap year, so 29-02-24 passes and 29-02-25 does not. "+1-02-24" has the right
    // length and dashes, so a number parser that takes a sign would let it through.
    const Case cases[] = {
        {"29-02-24", true},    {"29-02-25", false}, {"1-02-24", false},  {"01-2-24", false},
        {"01-02-2024", false}, {"31-04-26", false}, {"01-13-26", false}, {"00-01-26", false},
        {" 01-02-24", false},  {"01/02/24", false}, {"31-12-99", true},  {"01-01-00", true},
        {"", false},           {"aa-bb-cc", false}, {"+1-02-24", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DateIsValid(c.text), c.valid) << c.text;
}

TEST_F(Dates, TwoDigitYearsAndMidnightUtc) {
    EXPECT_EQ(GetDateFromString("05-03-26").value(), utc(2026, 3, 5));
    // 68 is the last year read as 20xx and 69 the first read as 19xx, the same split as `%y` in
    // POSIX `strptime`.
    EXPECT_EQ(GetDateFromString("31-12-68").value(), utc(2068, 12, 31));
    EXPECT_EQ(GetDateFromString("01-01-69").value(), utc(1969, 1, 1));
    EXPECT_EQ(GetDateFromString("15-06-99").value(), utc(1999, 6, 15));
    EXPECT_EQ(GetDateFromString("05-03-26")->zone, Zone::Utc);
    EXPECT_FALSE(GetDateFromString("32-01-26").ok());
    EXPECT_FALSE(GetDateFromString("5-3-26").ok());
}

TEST_F(Dates, MonthFolderOfADate) {
    EXPECT_EQ(DirectoryNamefromDateString("15-09-26"), "09-26");
    // The Unix epoch, instant zero, must still give its folder and not the empty text that stands
    // for an invalid date.
    EXPECT_EQ(DirectoryNamefromDateString("01-01-70"), "01-70");
    EXPECT_EQ(DirectoryNamefromDateString("32-01-26"), "");
    EXPECT_EQ(DirectoryNamefromDateString("15-09-2026"), "");
}

TEST_F(Dates, FirstAndLastDayOfTheMonth) {
    // The first, a middle and the last day of a leap February, one second before midnight: both
    // results must drop the time of day.
    for (int day : {1, 15, 29}) {
        auto [first, last] = GetFirstAndLastDayOfTheSpecifiedMonth(local(2024, 2, day, 23, 59, 59));
        EXPECT_EQ(first, local(2024, 2, 1)) << day;
        EXPECT_EQ(last, local(2024, 2, 29)) << day;
    }
    auto [first, last] = GetFirstAndLastDayOfTheSpecifiedMonth(utc(2025, 2, 28, 12));
    EXPECT_EQ(first, utc(2025, 2, 1));
    EXPECT_EQ(last, utc(2025, 2, 28));
    auto [dFirst, dLast] = GetFirstAndLastDayOfTheSpecifiedMonth(local(2025, 12, 31, 23));
    EXPECT_EQ(dFirst, local(2025, 12, 1));
    EXPECT_EQ(dLast, local(2025, 12, 31));
}

TEST_F(Dates, PreviousMonthStartAcrossYearsMonthEndsAndSummerTime) {
    EXPECT_EQ(PreviousMonthStart(local(2026, 1, 15, 10)), local(2025, 12, 1));
    // Taking one month off the date as it stands would give 31 February, which normalizes to 3
    // March; the day has to become 1 first.
    EXPECT_EQ(PreviousMonthStart(local(2026, 3, 31, 23, 30)), local(2026, 2, 1));
    EXPECT_EQ(PreviousMonthStart(utc(2024, 3, 31)), utc(2024, 2, 1));
    // 1 March is in winter time (+02:00) while 15 April is in summer time.
    EXPECT_EQ(PreviousMonthStart(local(2026, 4, 15)).time, utc(2026, 2, 28, 22).time);
    // Just after local midnight of 1 January, which is still 31 December in UTC.
    FakeClock clock(local(2026, 1, 1, 0, 30).time);
    EXPECT_EQ(GetPreviousMonthFromCurrentDate(clock), local(2025, 12, 1));
}

} // namespace
} // namespace morvane
