// Every intake at once for a few minutes, on a resident and an embedded driver, while the
// drivers are killed at random moments and started again, the device links answer with NAK
// and SYN bursts or drop, the response folder's disk fills up and a client leaves its receipt
// at every step. Afterwards every request is reconciled against the simulators' ledgers and
// what the shop software can see, and the table of outcomes per intake is printed. The seed
// is printed; MORVANE_SOAK_SEED runs the same choices again, MORVANE_SOAK_SECONDS changes the
// feed time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include "soak.h"

namespace morvane::e2e::soak {
namespace {

using ::testing::IsEmpty;

uint32_t soakSeed() {
    if (const char *given = std::getenv("MORVANE_SOAK_SEED"))
        return static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

TEST(SlowSoak, EveryIntakeAtOnceUnderKillsAndFaultsPrintsNothingTwiceAndLosesNothing) {
    // The mount namespace must be made while this process has one thread.
    std::string refused = Soak::privateMountNamespace();
    Options options;
    options.seed = soakSeed();
    if (const char *seconds = std::getenv("MORVANE_SOAK_SECONDS"))
        options.feed = std::chrono::seconds(std::strtol(seconds, nullptr, 10));
    std::cout << "soak seed " << options.seed << " (MORVANE_SOAK_SEED=" << options.seed
              << " repeats it)" << std::endl;
    RecordProperty("soak_seed", std::to_string(options.seed));

    Soak soak(options);
    if (refused.empty())
        refused = soak.mountResponseTmpfs();
    if (!refused.empty())
        std::cout << "the response folder's disk is never full in this run: a tmpfs cannot be "
                     "mounted here: "
                  << refused << std::endl;
    ASSERT_TRUE(soak.run()) << ::testing::PrintToString(soak.reconcile().problems);

    Report report = soak.reconcile();
    const RunStats &s = soak.stats();
    std::cout << s.kills << " kills (" << s.killsWhileStarting << " while starting), " << s.faults
              << " device faults, " << s.diskFullSpells << " spells of a full response disk, "
              << s.feedSeconds << " s of feed, " << s.drainSeconds << " s to finish" << std::endl
              << report.text() << report.duplicates << " duplicates, " << report.lost << " lost, "
              << report.misreported << " misreported (soak seed " << options.seed << ")"
              << std::endl;
    EXPECT_GE(s.kills, options.minKills);
    EXPECT_EQ(report.duplicates, 0);
    EXPECT_EQ(report.lost, 0);
    EXPECT_EQ(report.misreported, 0);
    EXPECT_THAT(report.problems, IsEmpty()) << "soak seed " << options.seed;
}

} // namespace
} // namespace morvane::e2e::soak
