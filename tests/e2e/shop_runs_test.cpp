// Whole runs of a shop against the simulator executable: a driver killed in the middle of a
// receipt and started again, a scan directory filling faster than the device prints, and two
// drivers on one device. Every receipt file ends printed once or cancelled and reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "shop.h"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Setup {
    const char *name;
    ShopSetup shop;
    int sale; // the sale command
};

const Setup kSetups[] = {
    {"DatecsTcp", {"datecs", Wire::Usual, 6}, 49},
    {"DatecsPty", {"datecs", Wire::Pty, 6}, 49},
    {"DaisyPty", {"daisy", Wire::Usual, 6}, 58},
};

void PrintTo(const Setup &s, std::ostream *os) { *os << s.name; }
std::string setupName(const ::testing::TestParamInfo<Setup> &info) { return info.param.name; }

// Waits until the ledger shows `count` entries of `op`.
bool waitForLedger(Shop &shop, const std::string &op, size_t count,
                   std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (shop.sim().ledger(op).size() >= count)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class KilledMidReceipt : public ::testing::TestWithParam<Setup> {};

TEST_P(KilledMidReceipt, TheOpenReceiptIsCancelledAfterTheRestartAndTheFileReported) {
    Shop shop(GetParam().shop);
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    // The second sale runs, and its answer comes late: the driver dies inside the receipt.
    ASSERT_TRUE(shop.fault({{"kind", "delay"}, {"cmd", GetParam().sale}, {"nth", 2}, {"ms", 4000}})
                    .value("ok", false));
    auto killed = receiptStream("k", 1, 3);
    shop.drop(killed);
    ASSERT_TRUE(waitForLedger(shop, "sale", 2));
    driver->signal(SIGKILL);
    ASSERT_EQ(driver->wait(10s), -1);
    EXPECT_EQ(shop.deviceState()["receipt"].value("kind", ""), "fiscal");
    auto left = namesIn(shop.scanDir());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left[0], ::testing::MatchesRegex("k000\\.inp_[0-9_]{23}\\.preluat"));

    shop.sim().control({{"op", "clear_faults"}});
    driver = shop.startDriver();
    ASSERT_TRUE(driver);
    // The start settles the receipt against the device's counters before anything else prints:
    // it never closed, so the open one is cancelled and the file answered as not printed.
    // (A Daisy device's own start has already ended the open receipt, so there is none left
    // for the driver to cancel.)
    EXPECT_THAT(shop.driverLog(),
                ::testing::AllOf(HasSubstr("Bonul k000.inp, intrerupt de oprirea driverului, nu a "
                                           "fost inchis pe casa"),
                                 HasSubstr("raspunsul lui s-a scris ca netiparit, bonul poate fi "
                                           "trimis din nou")));
    // A Daisy device's start closes a receipt left open; a Datecs receipt is cancelled before
    // the next one opens.
    if (GetParam().shop.type == "daisy") {
        EXPECT_EQ(shop.deviceState()["receipt"].value("kind", ""), "none");
    }
    auto next = receiptStream("n", 4);
    shop.drop(next);
    ASSERT_TRUE(shop.waitForResponses(next, 60s)) << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);

    auto ledger = shop.ledger();
    auto outcomes = shop.outcomes(next);
    EXPECT_THAT(exactlyOnceViolations(next, outcomes, ledger), IsEmpty());
    EXPECT_THAT(failedFiles(outcomes), IsEmpty());
    // The killed receipt is cancelled, not closed, and its file is never printed again.
    std::vector<LedgerReceipt> withKilled;
    for (const auto &r : ledgerReceipts(ledger))
        if (!r.items.empty() && r.items.front() == killed[0].items[0])
            withKilled.push_back(r);
    ASSERT_EQ(withKilled.size(), 1u);
    EXPECT_EQ(withKilled[0].items,
              (std::vector<std::string>{killed[0].items[0], killed[0].items[1]}));
    EXPECT_EQ(withKilled[0].end, "cancelled");
    EXPECT_THAT(namesIn(shop.scanDir()), IsEmpty());
    auto killedOutcome = shop.outcomes(killed)["k000.inp"];
    EXPECT_EQ(killedOutcome.responses, 1);
    EXPECT_FALSE(killedOutcome.printed);
    EXPECT_THAT(killedOutcome.text,
                HasSubstr("Bonul nu a fost tiparit: driverul s-a oprit inainte ca bonul sa fie "
                          "inchis pe casa. Trimiteti bonul din nou."));
    EXPECT_EQ(shop.deviceState()["receipt"].value("kind", ""), "none");
}

INSTANTIATE_TEST_SUITE_P(Shops, KilledMidReceipt, ::testing::ValuesIn(kSetups), setupName);

// The closed receipts' items, in the order the device printed them.
std::vector<std::string> printedItems(const json &ledger) {
    std::vector<std::string> out;
    for (const auto &r : ledgerReceipts(ledger))
        if (r.end == "closed")
            out.insert(out.end(), r.items.begin(), r.items.end());
    return out;
}

TEST(SlowShop, TwoHundredFilesDroppedAtOnceEachPrintOnceOldestFirst) {
    Shop shop({"datecs", Wire::Usual, 2});
    // The device takes its time over every close, far slower than the files arrive.
    ASSERT_TRUE(
        shop.sim()
            .control({{"op", "set"}, {"state", {{"commandTimeMs", {{"56", 150}, {"39", 150}}}}}})
            .value("ok", false));
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    auto files = receiptStream("q", 200, 1);
    shop.drop(files);
    ASSERT_TRUE(shop.waitForResponses(files, 400s)) << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);

    auto ledger = shop.ledger();
    auto outcomes = shop.outcomes(files);
    EXPECT_THAT(exactlyOnceViolations(files, outcomes, ledger), IsEmpty());
    EXPECT_THAT(failedFiles(outcomes), IsEmpty());
    std::vector<std::string> expected;
    for (const auto &f : files)
        expected.push_back(f.items[0]);
    EXPECT_EQ(printedItems(ledger), expected);
    EXPECT_THAT(namesIn(shop.scanDir()), IsEmpty());
}

class TwoDrivers : public ::testing::TestWithParam<Setup> {};

TEST_P(TwoDrivers, TwoResidentDriversShareTheDeviceLockAndNothingPrintsTwice) {
    Shop shop(GetParam().shop);
    auto first = shop.startDriver();
    ASSERT_TRUE(first);
    auto second = shop.startDriver();
    ASSERT_TRUE(second);
    // Both scan the same folder: each file goes to whichever takes the device lock first.
    auto files = receiptStream("d", 8);
    shop.drop(files);
    ASSERT_TRUE(shop.waitForResponses(files, 120s)) << first->err() << second->err();
    EXPECT_EQ(Shop::stopDriver(*second), 0);
    EXPECT_EQ(Shop::stopDriver(*first), 0);

    auto outcomes = shop.outcomes(files);
    EXPECT_THAT(exactlyOnceViolations(files, outcomes, shop.ledger()), IsEmpty());
    EXPECT_THAT(failedFiles(outcomes), IsEmpty());
}

TEST_P(TwoDrivers, DriversStartedInTheMiddleOfAReceiptWaitForTheLockOrRefuse) {
    Shop shop(GetParam().shop);
    auto resident = shop.startDriver();
    ASSERT_TRUE(resident);
    // The resident driver's receipt keeps the device for some 18 s, three times as long as a
    // start waits (the connection time-out), so a start slowed down by a loaded machine still
    // comes in the middle of it: each of its six sales is answered 3 s late, inside the
    // answer's own limits, so that no exchange comes near giving up.
    constexpr int kHeldSales = 6;
    ASSERT_TRUE(
        shop.fault(
                {{"kind", "delay"}, {"cmd", GetParam().sale}, {"count", kHeldSales}, {"ms", 3000}})
            .value("ok", false));
    auto held = receiptStream("h", 1, kHeldSales);
    shop.drop(held);
    ASSERT_TRUE(waitForLedger(shop, "sale", 1));

    // Neither touches the device while the receipt is in progress: a second resident driver
    // waits for the lock and gives up, a device action refuses at once.
    Child second({{programs().morvane}, {}, shop.dir(), false});
    Child report({{programs().morvane, "-X"}, {}, shop.dir(), false});
    EXPECT_EQ(report.wait(30s), 1);
    EXPECT_THAT(report.out(), HasSubstr("Casa de marcat este folosita de alt driver Morvane"));
    EXPECT_EQ(second.wait(60s), 1);
    EXPECT_THAT(second.err(), HasSubstr("Casa de marcat este folosita de alt driver Morvane pornit "
                                        "pe acest calculator. Opriti-l inainte de a porni "
                                        "driverul din nou."));
    ASSERT_TRUE(shop.waitForResponses(held, 60s));
    EXPECT_THAT(shop.sim().ledger("report"), IsEmpty());

    // Once the device is free a second driver starts and shares it.
    auto later = shop.startDriver();
    ASSERT_TRUE(later);
    auto files = receiptStream("l", 4);
    shop.drop(files);
    ASSERT_TRUE(shop.waitForResponses(files, 60s));
    EXPECT_EQ(Shop::stopDriver(*later), 0);
    EXPECT_EQ(Shop::stopDriver(*resident), 0);

    files.push_back(held[0]);
    auto outcomes = shop.outcomes(files);
    EXPECT_THAT(exactlyOnceViolations(files, outcomes, shop.ledger()), IsEmpty());
    EXPECT_THAT(failedFiles(outcomes), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Shops, TwoDrivers, ::testing::ValuesIn(kSetups), setupName);

} // namespace
} // namespace morvane::e2e
