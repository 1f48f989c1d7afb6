/*
 * Checks the clock, cash, drawer and non-fiscal receipt commands for the Datecs and Daisy
 * families, whose data formats and status answers differ. Tests that need a device script the
 * expected command, data and answer, open the link, make the call, and then compare the result or
 * what was sent, written as "command data". The formatting and parsing of clock text and amounts
 * is also tested without a device. Tests that depend on local time run in a fixture that sets the
 * process time zone.
 */
#include <stdlib.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/device/clock_cash.h"
#include "morvane/device/receipt_counters.h"
#include "morvane/settings.h"
#include "morvane/testing/device/device_script.h"

namespace morvane::device {
namespace {

using ::testing::ElementsAre;
using testing::LinkFixture;
using testing::ScriptedDevice;

// Runs a test in the shops' zone, with summer time, and restores the zone after.
class BucharestTime : public ::testing::Test {
protected:
    void SetUp() override {
        // When TZ is not set, saved_ stays empty, so that TearDown removes the variable instead of
        // leaving it set to an empty text.
        if (const char *tz = ::getenv("TZ"))
            saved_ = tz;
        ::setenv("TZ", "Europe/Bucharest", 1);
        ::tzset();
    }
    // This runs after a failed ASSERT too, so later tests in the process do not inherit the zone.
    // The closing tzset makes the C library read the restored value.
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    static SysTime utc(int y, unsigned m, unsigned d, int h, int min, int s) {
        using namespace std::chrono;
        // sys_days counts in UTC, so the result does not depend on the zone set by SetUp.
        return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s);
    }

private:
    // A copy, because the pointer from getenv may no longer hold the old value once setenv has
    // replaced it.
    std::optional<std::string> saved_;
};

TEST_F(BucharestTime, TheClockTextMarksSummerTimeForDatecsOnly) {
    // The two moments differ by an hour in UTC but show the same wall time: 11 + 3 in summer and
    // 12 + 2 in winter. Only the marker can tell them apart.
    auto summer = utc(2025, 7, 3, 11, 5, 9); // 14:05:09 EEST
    auto winter = utc(2025, 1, 3, 12, 5, 9); // 14:05:09 EET
    // Datecs text ends with a tab and gets " DST" in summer. Daisy text starts with a comma and is
    // the same in both seasons.
    EXPECT_EQ(deviceClockText(summer, DeviceFamily::Datecs), "03-07-25 14:05:09 DST\t");
    EXPECT_EQ(deviceClockText(winter, DeviceFamily::Datecs), "03-01-25 14:05:09\t");
    EXPECT_EQ(deviceClockText(summer, DeviceFamily::Daisy), ",03-07-25 14:05:09");
    EXPECT_EQ(deviceClockText(winter, DeviceFamily::Daisy), ",03-01-25 14:05:09");
}

TEST_F(BucharestTime, SetDatetimeSendsTheLocalTimeOfTheLinksClock) {
    struct Case {
        DeviceFamily family;
        SysTime now;
        const char *data;
    };
    // The second row lies one second before local midnight: 21:59:59 UTC is 23:59:59 in winter,
    // still on the 24th.
    for (const auto &c :
         {Case{DeviceFamily::Datecs, utc(2025, 7, 3, 11, 5, 9), "03-07-25 14:05:09 DST\t"},
          Case{DeviceFamily::Datecs, utc(2025, 12, 24, 21, 59, 59), "24-12-25 23:59:59\t"},
          Case{DeviceFamily::Daisy, utc(2025, 7, 3, 11, 5, 9), ",03-07-25 14:05:09"}}) {
        LinkFixture f(c.family);
        ScriptedDevice dev(f);
        // Success is the status "0\t" on Datecs and "P" on Daisy, so the scripted answer has to
        // follow the family.
        dev.on(61, c.data, c.family == DeviceFamily::Datecs ? "0\t" : "P");
        // The time comes from the fixture's clock, which makes the expected text independent of
        // the machine's own time.
        f.clock.setSystemTime(c.now);
        f.open();
        auto set = SetDatetime(*f.link);
        ASSERT_TRUE(set.ok()) << set.error().text();
        EXPECT_THAT(dev.sent(), ElementsAre(std::string("61 ") + c.data));
    }
}

TEST(Clock, GetDatetimeGivesTheFirstFieldOrEmptyText) {
    LinkFixture f;
    ScriptedDevice dev(f);
    // The same request is scripted three times. queue() places the later answers behind the first,
    // so the three calls below get them in that order.
    dev.ok(62, "", {"03-07-25 14:05:09 DST"});
    dev.queue().on(62, "", "0\t");
    dev.queue().refuse(62, "", "-100005");
    f.open();
    EXPECT_EQ(*GetDatetime(*f.link), "03-07-25 14:05:09 DST");
    // A success status without a field gives empty text, not an error, so callers have to expect
    // an empty clock reading.
    EXPECT_EQ(*GetDatetime(*f.link), "");
    auto refused = GetDatetime(*f.link);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "Comanda nu a fost executata: Eroare generala AMEF -  Memorie insuficienta");
}

TEST(Clock, ALinkFailureKeepsItsCause) {
    LinkFixture f;
    ScriptedDevice dev(f);
    dev.silent(62, "");
    f.open();
    auto r = GetDatetime(*f.link);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "Probleme la executarea comenzii: casa nu a trimis niciun octet in timpul asteptat");
    // The message gains a general prefix, but the kind of the underlying error must still be found
    // through it.
    EXPECT_TRUE(r.error().is(ErrNoByteFromDevice));
}

TEST(Cash, AmountsAreWrittenWithTwoDecimalsAndSentAsGiven) {
    // The third decimal is rounded, not dropped: 12.456 becomes 12.46, and 0.004 falls to 0.00.
    EXPECT_EQ(CashAmountText(12.456), "12.46");
    EXPECT_EQ(CashAmountText(10.5), "10.50");
    EXPECT_EQ(CashAmountText(0.004), "0.00");
    struct Case {
        DeviceFamily family;
        bool out;
        const char *sent;
    };
    // Datecs carries the direction in a field of its own, 0 for paying in and 1 for paying out.
    // Daisy has no such field and marks paying out with a minus sign.
    for (const auto &c : {Case{DeviceFamily::Datecs, false, "70 0\t12.46\t"},
                          Case{DeviceFamily::Datecs, true, "70 1\t12.46\t"},
                          Case{DeviceFamily::Daisy, false, "70 12.46"},
                          Case{DeviceFamily::Daisy, true, "70 -12.46"}}) {
        LinkFixture f(c.family);
        ScriptedDevice dev(f);
        // substr(3) drops the leading "70 ", which leaves the data part that the script matches.
        dev.ok(70, std::string(c.sent).substr(3), {"100.00", "12.46", "0.00"});
        f.open();
        auto amount = CashAmountText(12.456);
        auto r = c.out ? RetragereNumerar(*f.link, amount) : DepunereNumerar(*f.link, amount);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_THAT(dev.sent(), ElementsAre(c.sent));
    }
}

TEST(Cash, ARefusalCarriesTheDevicesText) {
    LinkFixture f(DeviceFamily::Daisy);
    ScriptedDevice dev(f);
    // The caller passes "10.50"; the minus is added for Daisy by the call itself.
    dev.refuse(70, "-10.50", "7");
    f.open();
    auto r = RetragereNumerar(*f.link, "10.50");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Comanda nu a fost executata: Este interzisa aceasta operatie");
}

// The totals are read with a move of 0.00; a Daisy device gives the paid-out total negative.
TEST(Cash, TheTotalsAreReadWithAMoveOfNothing) {
    struct Case {
        DeviceFamily family;
        const char *sent;
        const char *out;
    };
    for (const auto &c : {Case{DeviceFamily::Datecs, "70 0\t0.00\t", "7.5"},
                          Case{DeviceFamily::Daisy, "70 0.00", "-7.50"}}) {
        LinkFixture f(c.family);
        ScriptedDevice dev(f);
        // The Datecs row answers "7.5" and the Daisy row "-7.50", and both must read as 750 bani
        // paid out. The sign is dropped and one decimal is enough.
        dev.ok(70, std::string(c.sent).substr(3), {"100.00", "107.5", c.out});
        f.open();
        auto totals = ReadCashTotals(*f.link);
        ASSERT_TRUE(totals.ok()) << totals.error().text();
        EXPECT_EQ(*totals, (CashTotals{10000, 10750, 750}));
        EXPECT_THAT(dev.sent(), ElementsAre(c.sent));
    }
    LinkFixture f(DeviceFamily::Datecs);
    ScriptedDevice dev(f);
    // One unreadable total fails the whole read, so it cannot pass for a zero.
    dev.ok(70, "0\t0.00\t", {"100.00", "x", "0.00"});
    f.open();
    EXPECT_FALSE(ReadCashTotals(*f.link).ok());
}

TEST(Cash, AmountsReadInBani) {
    struct Case {
        const char *text;
        std::optional<int64_t> bani;
    };
    // One or two decimals or none are accepted: "12.5" is 1250 and "7" is 700. "-0.07" keeps its
    // sign though its whole part is zero. Outer blanks are ignored, but a third decimal, a missing
    // whole part, an inner sign or an exponent gives no value.
    for (const auto &c :
         {Case{"12.34", 1234}, Case{"12.5", 1250}, Case{"7", 700}, Case{"-0.07", -7},
          Case{" 3.00 ", 300}, Case{"1.234", std::nullopt}, Case{"", std::nullopt},
          Case{".5", std::nullopt}, Case{"1.+5", std::nullopt}, Case{"1e3", std::nullopt}})
        EXPECT_EQ(AmountInBani(c.text), c.bani) << c.text;
}

TEST(Drawer, DataAndARefusalWithoutPrefix) {
    {
        LinkFixture f;
        ScriptedDevice dev(f);
        // Datecs expects a lone tab as data where Daisy, below, gets none.
        dev.on(106, "\t", "0\t");
        f.open();
        EXPECT_TRUE(DeschidereSertar(*f.link).ok());
        EXPECT_THAT(dev.sent(), ElementsAre("106 \t"));
    }
    {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        dev.refuse(106, "", "7");
        f.open();
        auto r = DeschidereSertar(*f.link);
        ASSERT_FALSE(r.ok());
        // The device's text stands alone here, without the "Comanda nu a fost executata: " that
        // clock and cash refusals put before it.
        EXPECT_EQ(r.error().text(), "Este interzisa aceasta operatie");
        EXPECT_THAT(dev.sent(), ElementsAre("106 "));
    }
}

TEST(NonFiscal, TheTestReceiptOnBothDevices) {
    std::string site = settings::kSiteUrl;
    {
        LinkFixture f;
        ScriptedDevice dev(f);
        // Command 38 opens the receipt, each 42 prints a line and 39 closes it. On Datecs the text
        // is followed by six more fields; the title sets the first of them and the site line the
        // second.
        dev.on(38, "", "0\t").on(42, "Bon fiscal de test\t1\t0\t0\t0\t0\t0\t", "0\t");
        dev.on(42, site + "\t0\t1\t0\t0\t0\t0\t", "0\t").on(39, "", "0\t");
        f.open();
        auto r = PrintBonNefiscal(*f.link);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_THAT(dev.commands(), ElementsAre(38, 42, 42, 39));
        auto seqs = f.sentSeqs();
        // Each command takes the next sequence number, and the numbers wrap at 223, so 222 is
        // followed by 0.
        for (size_t i = 1; i < seqs.size(); ++i)
            EXPECT_EQ(seqs[i], (seqs[i - 1] + 1) % 223);
    }
    {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        // Daisy gets the bare text of each line, with no fields after it.
        dev.on(38, "", "P").on(42, "Bon fiscal de test", "P").on(42, site, "P").on(39, "", "P");
        f.open();
        ASSERT_TRUE(PrintBonNefiscal(*f.link).ok());
        EXPECT_THAT(dev.sent(), ElementsAre("38 ", "42 Bon fiscal de test", "42 " + site, "39 "));
    }
}

TEST(NonFiscal, TheTestReceiptStopsAtTheFirstRefusal) {
    LinkFixture f;
    ScriptedDevice dev(f);
    dev.on(38, "", "0\t").refuse(42, "Bon fiscal de test\t1\t0\t0\t0\t0\t0\t", "-111016");
    f.open();
    auto r = PrintBonNefiscal(*f.link);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Eroare in mod Inregistrare -  Bon inchis");
    // After the refused title neither the site line nor the closing 39 is sent.
    EXPECT_THAT(dev.commands(), ElementsAre(38, 42));
}

TEST(NonFiscal, CustomerLinesAreCutSkippedAndStopAtTheFirstRefusedLine) {
    std::string fifty(50, 'x');
    {
        LinkFixture f;
        ScriptedDevice dev(f);
        dev.on(38, "", "0\t").on(42, std::string(42, 'x') + "\t0\t0\t0\t0\t0\t0\t", "0\t");
        dev.on(42, " b\t0\t0\t0\t0\t0\t0\t", "0\t").on(39, "", "0\t");
        f.open();
        // The 50 characters are cut to 42 and the blank line sends nothing, so three inputs give
        // two 42 commands. The leading blank of " b" is kept.
        ASSERT_TRUE(PrintBonNefiscalMesajeClient(*f.link, {fifty, "  ", " b"}).ok());
        EXPECT_THAT(dev.sent(),
                    ElementsAre("38 ", "42 " + std::string(42, 'x') + "\t0\t0\t0\t0\t0\t0\t",
                                "42  b\t0\t0\t0\t0\t0\t0\t", "39 "));
    }
    {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        dev.on(38, "", "P").on(39, "", "P");
        f.open();
        // With only blank lines the receipt is still opened and closed, just with nothing printed
        // between.
        ASSERT_TRUE(PrintBonNefiscalMesajeClient(*f.link, {"", " ", "\t"}).ok());
        EXPECT_THAT(dev.sent(), ElementsAre("38 ", "39 "));
    }
    {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        dev.on(38, "", "P").on(42, "a", "P").refuse(42, "b", "7");
        f.open();
        auto r = PrintBonNefiscalMesajeClient(*f.link, {"a", "b", "c"});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "Este interzisa aceasta operatie");
        // The refused "b" is the last command: "c" is not tried, and neither is the closing 39.
        EXPECT_THAT(dev.sent(), ElementsAre("38 ", "42 a", "42 b"));
    }
}

} // namespace
} // namespace morvane::device
