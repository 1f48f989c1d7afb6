/*
 * Checks how often Retry calls its function, how long it pauses between calls and which error it
 * returns, and then the random string helper. A FakeClock records the pauses instead of waiting,
 * so the tests read the waiting times from clock.sleeps(). The pauses hold a random part, so they
 * are checked against ranges.
 */
#include "morvane/util/retry.h"

#include <gtest/gtest.h>

#include <set>

namespace morvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Each pause is 1 to 1.5 times the one before, the first from the given pause.
void expectGrowingPauses(const std::vector<Clock::Duration> &pauses, nanoseconds first) {
    // After a first pause of 28 ms the next must lie between 28 and 42 ms. The extra nanosecond
    // lets a pause of exactly one and a half times pass the strict comparison.
    nanoseconds prev = first;
    for (auto p : pauses) {
        EXPECT_GE(p, prev);
        EXPECT_LT(p, prev + prev / 2 + nanoseconds(1));
        prev = p;
    }
}

TEST(Retry, FailsTwiceThenSucceeds) {
    FakeClock clock;
    int calls = 0;
    // Calls 1 and 2 fail and call 3 succeeds, so there are two pauses and none after the success.
    Status s = Retry(
        10, milliseconds(20),
        [&]() -> Status { return ++calls < 3 ? Status(Error("refuzat")) : okStatus(); }, clock);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(clock.sleeps().size(), 2u);
    EXPECT_GE(clock.sleeps()[0], milliseconds(20));
    EXPECT_LT(clock.sleeps()[0], milliseconds(30));
    expectGrowingPauses(clock.sleeps(), milliseconds(20));
}

TEST(Retry, StopRetryEndsAtOnceWithTheWrappedError) {
    FakeClock clock;
    const Error refused("articol refuzat de echipament");
    int calls = 0;
    Status s = Retry(
        10, milliseconds(20),
        [&]() -> Status {
            ++calls;
            return StopRetry(refused);
        },
        clock);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(calls, 1);
    // The caller can still recognise the original error through the wrapper, while the text is
    // that of the wrapper.
    EXPECT_TRUE(s.error().sameAs(refused));
    EXPECT_EQ(s.error().text(), StopRetry(refused).text());
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST(Retry, GivesTheLastErrorAfterAllAttempts) {
    FakeClock clock;
    int calls = 0;
    Status s = Retry(
        10, milliseconds(20),
        [&]() -> Status { return Error("eroare " + std::to_string(++calls)); }, clock);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "eroare 10");
    // Ten attempts have nine pauses between them; there is no wait after the last failure.
    EXPECT_EQ(clock.sleeps().size(), 9u);
    expectGrowingPauses(clock.sleeps(), milliseconds(20));
}

TEST(Retry, OneOrNoAttemptRunsOnceWithoutPause) {
    // A count of zero or less is treated like one: the function still runs, so there is a real
    // result to return.
    for (int attempts : {1, 0, -3}) {
        FakeClock clock;
        int calls = 0;
        Status s = Retry(
            attempts, milliseconds(20),
            [&]() -> Status {
                ++calls;
                return Error("x");
            },
            clock);
        EXPECT_EQ(s.error().text(), "x");
        EXPECT_EQ(calls, 1) << attempts;
        EXPECT_TRUE(clock.sleeps().empty()) << attempts;
    }
}

TEST(RandomString, LengthAndAlphabet) {
    EXPECT_EQ(kRandomStringAlphabet.size(), 66u);
    // Positions 60 to 65, the last six of the 66, so the four signs end the alphabet.
    EXPECT_EQ(kRandomStringAlphabet.substr(60), "89-_@#");
    EXPECT_EQ(RandomString(0), "");
    std::string id = RandomString(9);
    EXPECT_EQ(id.size(), 9u);
    for (char c : id)
        EXPECT_NE(kRandomStringAlphabet.find(c), std::string_view::npos) << c;
    // Every character of the alphabet is drawn, the first and the last included.
    std::set<char> seen;
    // 13200 draws give each character about 200 chances, so one that is missing points to a wrong
    // index range and not to bad luck.
    for (char c : RandomString(66 * 200))
        seen.insert(c);
    EXPECT_EQ(seen.size(), 66u);
}

} // namespace
} // namespace morvane
