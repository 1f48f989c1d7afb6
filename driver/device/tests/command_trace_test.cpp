/*
 * Feeds a command trace with sends, received bytes and lock changes, and compares the exact texts
 * it gives about a busy or silent device. A send opens the record, each received byte updates it,
 * and traceCommandDone drops it. The busy texts join that record with the Cloud lock and with a
 * count of waiters kept outside the trace object. A fake clock is moved by hand, so every time and
 * elapsed span in a text is known beforehand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "morvane/device/command_trace.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;

// Clock times in these tests are read in UTC.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The texts show local time. tzset makes the C library read TZ again; without the pair,
        // 10:15:00 would shift with the zone of the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        clock.setSystemTime(at(10, 15, 0));
    }
    // The day is arbitrary, since the texts print only the time of day; it has to be the same for
    // all times so that differences come out in seconds.
    static SysTime at(int h, int m, int s) {
        return SysTime{} + std::chrono::hours(24 * 20000) + std::chrono::hours(h) +
               std::chrono::minutes(m) + std::chrono::seconds(s);
    }
    Command command(DeviceCommand id, std::string data, uint8_t seq = 7) {
        return Command{seq, id, std::move(data), false};
    }
    FakeClock clock;
    // Declared after the clock because members are built in declaration order and the trace is
    // constructed from it.
    CommandTraceState trace{clock};
};

// The limit is 40 characters and is inclusive: 45 letters become 40 plus three dots, while exactly
// 40 stay whole. Blanks inside the text survive, those at the ends do not.
TEST_F(TraceTest, ParamsAreCleanedCutAndTrimmed) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string(45, 'a'), std::string(40, 'a') + "..."},
        {std::string(40, 'b'), std::string(40, 'b')},
        {"\tX\tY Z\n", "X Y Z"},
        {"ăb", "b"},       // a two-byte letter becomes one blank, then trimmed
        {"a\xffz", "a z"}, // an invalid byte becomes one blank
        {"", ""},
    };
    // No traceCommandDone comes between the sends, so each new send must replace the record before
    // it.
    for (const auto &[data, params] : cases) {
        trace.traceCommandSent(command(54, data), DeviceFamily::Datecs);
        EXPECT_EQ(trace.current()->Params, params) << data;
    }
}

// Only the second field of command 48 is masked, split at tabs for Datecs and at commas for Daisy.
// The mask is four stars whatever the length, so a six-digit password does not show its size. Data
// without a second field, and other commands, come back unchanged.
TEST_F(TraceTest, TheOperatorPasswordOfTheReceiptOpenIsMasked) {
    EXPECT_EQ(MaskOperatorPassword(48, "1\t8356\t1\tI\tRO123\t", DeviceFamily::Datecs),
              "1\t****\t1\tI\tRO123\t");
    EXPECT_EQ(MaskOperatorPassword(48, "1,8356", DeviceFamily::Daisy), "1,****");
    EXPECT_EQ(MaskOperatorPassword(48, "1,302917", DeviceFamily::Daisy), "1,****");
    EXPECT_EQ(MaskOperatorPassword(48, "1", DeviceFamily::Daisy), "1");
    EXPECT_EQ(MaskOperatorPassword(49, "1\t8356\t", DeviceFamily::Datecs), "1\t8356\t");
    trace.traceCommandSent(command(48, "1,8356"), DeviceFamily::Daisy);
    EXPECT_EQ(trace.current()->Params, "1,****");
    EXPECT_THAT(trace.current()->Describe(clock.systemNow()),
                ::testing::Not(::testing::HasSubstr("8356")));
}

TEST_F(TraceTest, DescribeSaysWhatTheDeviceSentLast) {
    trace.traceCommandSent(command(48, "1\t8356\t\"q\"\t"), DeviceFamily::Datecs);
    // 12.4 s after the send, which the text gives as 12s. In the parameters the inner tabs are
    // blanks by now, the last one is trimmed and the quotes are escaped.
    auto now = at(10, 15, 12) + 400ms;
    EXPECT_EQ(trace.current()->Describe(now),
              "CMD48 (seq 7, parametri \"1 **** \\\"q\\\"\") trimisa la 10:15:00, fara raspuns de "
              "12s, niciun octet primit de la casa");
    clock.setSystemTime(at(10, 15, 3));
    trace.traceResponseByte(false);
    EXPECT_THAT(trace.current()->Describe(now),
                ::testing::EndsWith(", ultimul octet primit la 10:15:03"));
    // The flag marks a SYN. Two of them raise the count to 2, and the plain byte after them leaves
    // it there; from the first SYN on, the text gives the count instead of the last byte alone.
    trace.traceResponseByte(true);
    clock.setSystemTime(at(10, 15, 4));
    trace.traceResponseByte(true);
    trace.traceResponseByte(false);
    EXPECT_EQ(trace.current()->Syn, 2);
    EXPECT_THAT(trace.current()->Describe(now),
                ::testing::EndsWith(", 2 SYN primite, ultimul la 10:15:04"));

    // The new send starts a fresh record without the SYN count, and empty data leaves out the
    // parameter part.
    trace.traceCommandSent(command(74, ""), DeviceFamily::Datecs);
    EXPECT_THAT(trace.current()->Describe(now), ::testing::StartsWith("CMD74 (seq 7) trimisa la"));
    trace.traceCommandDone();
    EXPECT_FALSE(trace.current().has_value());
    trace.traceResponseByte(true); // no record: nothing happens
    EXPECT_FALSE(trace.current().has_value());
}

TEST_F(TraceTest, BusyTextsWhenNothingHappens) {
    // With no command, Cloud lock or waiter on record, the reason falls back to the lock file
    // being held elsewhere.
    ReceiptScanSettings cfg{true, "/nonexistent/scan", {}};
    EXPECT_EQ(DeviceBusyReason(cfg, clock.systemNow(), trace),
              "lock-ul morvane.lock e tinut de tiparirea locala sau de alt proces Morvane");
    EXPECT_EQ(DeviceActivity(clock.systemNow(), trace),
              "nicio comanda catre casa si niciun lock Cloud; Cloud asteapta reteaua, fisierul "
              "unei comenzi rezidente sau lock-ul altui proces");
}

TEST_F(TraceTest, BusyTextsOrderTheirReasons) {
    // Each call counts one waiter and returns the function that releases it.
    auto one = WaitForDevice();
    auto two = WaitForDevice();
    trace.traceCloudLock(true);
    ReceiptScanSettings cfg{false, "/nonexistent/scan", {}};
    auto now = clock.systemNow() + 5s;
    // The same facts come in a different order: the busy reason puts the waiters first, the
    // activity text puts the lock first, then the unanswered command, then the waiters.
    EXPECT_EQ(DeviceBusyReason(cfg, now, trace),
              "2 cereri locale (HTTP sau comenzi Cloud) asteapta casa; lock-ul casei e tinut de "
              "Cloud din 10:15:00");
    EXPECT_EQ(DeviceActivity(now, trace),
              "lock-ul casei e tinut de Cloud din 10:15:00; 2 cereri locale (HTTP sau comenzi "
              "Cloud) asteapta casa");
    trace.traceCommandSent(command(56, ""), DeviceFamily::Datecs);
    EXPECT_THAT(
        DeviceActivity(now, trace),
        ::testing::HasSubstr("; casa nu a raspuns la CMD56 (seq 7) trimisa la 10:15:00, "
                             "fara raspuns de 5s, niciun octet primit de la casa; 2 cereri"));
    one();
    two();
    // A second release of the same waiter must do nothing, or the count would end at -1. It has to
    // return to zero because it outlives this fixture.
    two();
    trace.traceCloudLock(false);
    trace.traceCommandDone();
    EXPECT_EQ(DeviceWaiters(), 0);
}

} // namespace
} // namespace morvane::device
