// A resident driver killed (SIGKILL) at random moments while it works through a stream of
// receipt files, and started again after each kill, until every file is done. The simulator's
// ledger and the shop's folders must then show that nothing was printed twice and that every
// receipt the device printed has its response file or was reported (once) by the start that
// followed its kill. The seed of the kill moments is printed; MORVANE_KILL_SEED runs the same
// moments again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "shop.h"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

struct Family {
    const char *name;
    ShopSetup shop;
};

const Family kFamilies[] = {
    {"DatecsTcp", {"datecs", Wire::Usual, 2}},
    {"DaisyPty", {"daisy", Wire::Usual, 6}},
};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }
std::string familyName(const ::testing::TestParamInfo<Family> &info) { return info.param.name; }

constexpr int kReceipts = 50;
constexpr int kMaxRuns = 400;
// How long a driver lives once it scans, at most, before its kill; one in five is killed while
// it starts instead.
constexpr int kMaxLifeMs = 4000;
constexpr int kStartKillsInFive = 1;

uint32_t killSeed() {
    if (const char *given = std::getenv("MORVANE_KILL_SEED"))
        return static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

// The taken files in the scan directory, by the receipt file each stands for.
std::map<std::string, std::string> takenFiles(const Shop &shop) {
    std::map<std::string, std::string> out;
    for (const auto &name : namesIn(shop.scanDir()))
        if (name.size() > 24 + 8 && name.ends_with(".preluat"))
            out[name.substr(0, name.size() - 8 - 24)] = name;
    return out;
}

size_t pendingFiles(const Shop &shop, const std::vector<ReceiptFile> &files) {
    auto names = namesIn(shop.scanDir());
    size_t n = 0;
    for (const auto &f : files)
        n += std::count(names.begin(), names.end(), f.name);
    return n;
}

std::string reportOf(const std::string &taken) {
    return "Bonul " + taken + " a fost preluat de o rulare anterioara si nu se tipareste din nou";
}

class SlowKillRestart : public ::testing::TestWithParam<Family> {};

TEST_P(SlowKillRestart, NothingPrintsTwiceAndEveryPrintedReceiptIsAnsweredOrReported) {
    uint32_t seed = killSeed();
    std::cout << "kill seed " << seed << " (MORVANE_KILL_SEED=" << seed << " repeats it)"
              << std::endl;
    RecordProperty("kill_seed", std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> life(0, kMaxLifeMs), oneInFive(0, 4);

    Shop shop(GetParam().shop);
    auto files = receiptStream("k", kReceipts);
    shop.drop(files);

    std::vector<std::string> problems;
    std::set<std::string> reported; // taken files a start reported
    int runs = 0, startKills = 0;
    // Every start that gets as far as scanning has reported each taken file a killed run left,
    // or finished it (it had its response file).
    auto checkStart = [&](const Child &driver, const std::map<std::string, std::string> &before) {
        auto after = takenFiles(shop);
        std::string err = driver.err();
        for (const auto &[receipt, taken] : before) {
            if (err.find(reportOf(taken)) != std::string::npos) {
                reported.insert(taken);
                continue;
            }
            // Told once, by a start that was killed before it scanned.
            if (reported.count(taken))
                continue;
            if (!after.count(receipt) && shop.outcomes({{receipt}})[receipt].responses == 1)
                continue;
            problems.push_back(taken + " was neither reported nor finished by the next start");
        }
    };
    for (; runs < kMaxRuns && pendingFiles(shop, files) > 0; ++runs) {
        auto before = takenFiles(shop);
        auto driver = shop.spawnDriver();
        if (oneInFive(rng) < kStartKillsInFive) {
            std::this_thread::sleep_for(std::chrono::milliseconds(life(rng) / 8));
            ++startKills;
        } else {
            ASSERT_TRUE(driver->waitForErr("A fost pornita scanarea", 30s)) << driver->err();
            std::this_thread::sleep_for(std::chrono::milliseconds(life(rng)));
        }
        driver->signal(SIGKILL);
        ASSERT_TRUE(driver->wait(30s).has_value());
        if (driver->err().find("A fost pornita scanarea") != std::string::npos) {
            checkStart(*driver, before);
        } else {
            // A start killed before it scanned may have told about a taken file already: it is
            // told about once.
            for (const auto &[receipt, taken] : before)
                if (driver->err().find(reportOf(taken)) != std::string::npos)
                    reported.insert(taken);
        }
    }
    ASSERT_EQ(pendingFiles(shop, files), 0u) << "not done after " << runs << " runs";

    // One more start reports what the last kill left; its receipt ends one a Datecs device
    // still had open.
    auto before = takenFiles(shop);
    auto last = shop.startDriver();
    ASSERT_TRUE(last);
    auto closing = receiptStream("z", 1);
    shop.drop(closing);
    ASSERT_TRUE(shop.waitForResponses(closing, 60s)) << last->err();
    EXPECT_EQ(Shop::stopDriver(*last), 0);
    checkStart(*last, before);

    auto ledger = shop.ledger();
    auto outcomes = shop.outcomes(files);
    auto taken = takenFiles(shop);
    auto receipts = ledgerReceipts(ledger);
    int answered = 0;
    for (const auto &f : files) {
        const Outcome &o = outcomes.at(f.name);
        bool left = taken.count(f.name) > 0;
        std::vector<const LedgerReceipt *> on;
        for (const auto &r : receipts)
            if (std::any_of(r.items.begin(), r.items.end(), [&](const std::string &i) {
                    return std::find(f.items.begin(), f.items.end(), i) != f.items.end();
                }))
                on.push_back(&r);
        if (on.size() > 1)
            problems.push_back(f.name + " is on " + std::to_string(on.size()) + " receipts");
        if (o.responses > 1 || (o.responses == 1 && left) || (o.responses == 0 && !left))
            problems.push_back(f.name + ": " + std::to_string(o.responses) + " response files, " +
                               (left ? "" : "no ") + "taken file left");
        if (left && !reported.count(taken.at(f.name)))
            problems.push_back(f.name + ": its taken file was never reported");
        if (o.responses != 1)
            continue;
        ++answered;
        const LedgerReceipt *r = on.empty() ? nullptr : on.front();
        if (o.printed && (!r || r->end != "closed" || r->items != f.items))
            problems.push_back(f.name + " answered as printed, but the device does not show it");
        if (!o.printed && f.fiscal && r && r->end == "closed")
            problems.push_back(f.name + " answered as failed, but the device closed it");
    }
    for (const auto &r : receipts) {
        std::set<std::string> seen;
        for (const auto &item : r.items)
            if (!seen.insert(item).second)
                problems.push_back(item + " printed twice on one receipt");
        if (r.end.empty() || r.end == "outside a receipt")
            problems.push_back("a receipt left open or a line outside a receipt: " +
                               (r.items.empty() ? std::string() : r.items.front()));
    }
    std::cout << runs << " runs (" << startKills << " killed while starting), " << answered
              << " files answered, " << taken.size() << " reported" << std::endl;
    EXPECT_THAT(problems, IsEmpty()) << "kill seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Shops, SlowKillRestart, ::testing::ValuesIn(kFamilies), familyName);

} // namespace
} // namespace morvane::e2e
