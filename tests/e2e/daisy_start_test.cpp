// A Daisy device's start as a shop runs it: the resident driver against the simulator over a
// pseudo-terminal, with a Z report due in either of the two ways a Daisy device says so, and
// with a model whose identity answer begins with the letter F.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shop.h"

namespace morvane::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> reportKinds(Shop &shop) {
    std::vector<std::string> kinds;
    for (const auto &e : shop.sim().ledger("report"))
        kinds.push_back(e.value("kind", ""));
    return kinds;
}

// Receipts print after the start, each exactly once.
void receiptsPrint(Shop &shop, const std::string &prefix) {
    auto files = receiptStream(prefix, 2);
    shop.drop(files);
    ASSERT_TRUE(shop.waitForResponses(files, 60s));
    auto outcomes = shop.outcomes(files);
    EXPECT_THAT(exactlyOnceViolations(files, outcomes, shop.ledger()), IsEmpty());
    EXPECT_THAT(failedFiles(outcomes), IsEmpty());
}

struct ZDueCase {
    const char *name;
    // Status bit 10 in every answer besides error 82 on the receipt open; else only error 82.
    bool statusBit;
};

void PrintTo(const ZDueCase &c, std::ostream *os) { *os << c.name; }

class DaisyZReportDueAtStart : public ::testing::TestWithParam<ZDueCase> {};

TEST_P(DaisyZReportDueAtStart, TheDriverPrintsTheZReportAndThenReceipts) {
    Shop shop({"daisy",
               Wire::Usual,
               6,
               {{"state", {{"zDue", true}, {"zDueStatusBit", GetParam().statusBit}}}}});
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    EXPECT_THAT(driver->err(), HasSubstr("Raportul Z a fost tiparit cu succes!"));
    EXPECT_THAT(reportKinds(shop), ElementsAre("Z"));
    EXPECT_FALSE(shop.deviceState().value("zDue", true));
    receiptsPrint(shop, "z");
    EXPECT_EQ(Shop::stopDriver(*driver), 0);
}

INSTANTIATE_TEST_SUITE_P(Daisy, DaisyZReportDueAtStart,
                         ::testing::Values(ZDueCase{"StatusBitOnEveryAnswer", true},
                                           ZDueCase{"Error82OnTheReceiptOpen", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DaisyExpertSx, AnIdentityThatBeginsWithTheModelWordStartsAndPrints) {
    Shop shop({"daisy",
               Wire::Usual,
               6,
               {{"state", {{"firmwareRevision", "FP-EXPERT"}, {"identityResultCode", false}}}}});
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    receiptsPrint(shop, "x");
    EXPECT_EQ(Shop::stopDriver(*driver), 0);
}

} // namespace
} // namespace morvane::e2e
