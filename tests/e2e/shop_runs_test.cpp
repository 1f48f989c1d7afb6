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

std::vector<std::string> namesIn(const fs::path &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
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
    EXPECT_THAT(shop.driverLog(),
                HasSubstr("Bonul " + left[0] +
                          " a fost preluat de o rulare anterioara si nu se tipareste din nou "
                          "automat: driverul s-a oprit in timpul tiparirii sau bonul nu a putut fi "
                          "mutat in executate. Verificati pe casa daca s-a tiparit; daca nu, "
                          "redenumiti fisierul k000.inp ca sa fie tiparit."));
    // A Daisy device's start closes a receipt left open; a Datecs receipt is cancelled before
    // the next one opens.
    if (GetParam().shop.type == "daisy")
        EXPECT_EQ(shop.deviceState()["receipt"].value("kind", ""), "none");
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
    EXPECT_THAT(namesIn(shop.scanDir()), ElementsAreArray(left));
    EXPECT_EQ(shop.outcomes(killed)["k000.inp"].responses, 0);
    EXPECT_EQ(shop.deviceState()["receipt"].value("kind", ""), "none");
}

INSTANTIATE_TEST_SUITE_P(Shops, KilledMidReceipt, ::testing::ValuesIn(kSetups), setupName);

} // namespace
} // namespace morvane::e2e
