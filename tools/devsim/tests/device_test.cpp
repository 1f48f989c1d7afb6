// The device model in process: answers in the form the driver reads, and refusals like a device.
#include <gtest/gtest.h>

#include <algorithm>

#include "devsim/device.h"
#include "test_client.h"

using namespace devsim;
using devsim::test::content;
using devsim::test::resultCode;

namespace {

struct Sim {
    Device device;
    uint8_t seq = 0;
    explicit Sim(Family family) : device(family, defaultState(family)) {}

    Answer send(uint16_t cmd, const Bytes &data = "") {
        auto out = device.execute({++seq, cmd, data});
        return {seq, cmd, out.data, out.status};
    }
    std::vector<std::string> fields(uint16_t cmd, const Bytes &data = "") {
        auto a = send(cmd, data);
        EXPECT_TRUE(resultCode(device.family(), a) == "0" || resultCode(device.family(), a) == "P")
            << "command " << cmd << " refused: " << a.data;
        return content(device.family(), a);
    }
    std::string code(uint16_t cmd, const Bytes &data = "") {
        return resultCode(device.family(), send(cmd, data));
    }
};

// A refusal after some commands: the answer's result code (Datecs) or error number (Daisy).
struct RefusalCase {
    const char *name;
    std::vector<std::pair<uint16_t, const char *>> before;
    uint16_t cmd;
    const char *data;
    const char *code;
};

template <size_t N> void expectRefusals(Family family, const RefusalCase (&cases)[N]) {
    for (auto &c : cases) {
        Sim r(family);
        for (auto &[cmd, data] : c.before)
            r.send(cmd, data);
        EXPECT_EQ(r.code(c.cmd, c.data), c.code) << c.name;
    }
}

TEST(DatecsDevice, StartUpReadsHaveTheFieldCountsTheDriverChecks) {
    Sim r(Family::Datecs);
    EXPECT_EQ(r.fields(90, "\t").size(), 7u);
    auto vats = r.fields(50);
    ASSERT_EQ(vats.size(), 9u);
    EXPECT_EQ(vats[1], "21.00");
    EXPECT_EQ(vats[4], "100.02");
    EXPECT_EQ(r.fields(255, "EcrMode\t\t\t"), std::vector<std::string>{"0"});
    EXPECT_EQ(r.fields(255, "nZreport\t\t\t"), std::vector<std::string>{"1"});
    EXPECT_EQ(r.fields(62).size(), 1u);
    EXPECT_EQ(r.fields(123, "1\t").size(), 5u);
    EXPECT_EQ(r.fields(255, "LastConnectionState\t\t\t"), std::vector<std::string>{"1"});
    EXPECT_EQ(r.fields(255, "Header\t1\t\t"), std::vector<std::string>{"STR. PRINCIPALA 1"});
    EXPECT_EQ(r.code(255, "NoSuchParameter\t\t\t"), "-111003");
    EXPECT_EQ(r.fields(76), (std::vector<std::string>{"0", "0", "0.00", "0.00"}));
}

TEST(DatecsDevice, FiscalReceiptGivesNumbersAndCountsTheDay) {
    Sim r(Family::Datecs);
    EXPECT_EQ(r.fields(48, "1\t0001\t1\t\t\t"), std::vector<std::string>{"1"});
    EXPECT_EQ(r.fields(76)[0], "1");
    r.fields(49, "Paine\t1\t2.50\t2.000\t0\t\t1\tBUC\t");
    r.fields(49, "Lapte\t2\t10.00\t1.000\t2\t10.00\t1\tL\t"); // 10% off
    EXPECT_EQ(r.fields(51, "\t\t0\t\t")[1], "14.00");
    EXPECT_EQ(r.fields(53, "0\t20.00\t"), (std::vector<std::string>{"R", "6.00"}));
    EXPECT_EQ(r.fields(56), (std::vector<std::string>{"1", "1", "1"}));
    auto &s = r.device.state();
    EXPECT_EQ(s.receiptNumber, 1);
    EXPECT_EQ(s.cashSum, 1400);
    EXPECT_EQ(s.dailyVatTotals[0], 500);
    EXPECT_EQ(s.dailyVatTotals[1], 900);
    auto z = r.fields(69, "Z\t");
    ASSERT_EQ(z.size(), 10u);
    EXPECT_EQ(z[0], "1");
    EXPECT_EQ(z[1], "5.00");
    EXPECT_EQ(r.fields(255, "nZreport\t\t\t"), std::vector<std::string>{"2"});
    EXPECT_EQ(r.fields(255, "nFBonDailyCount\t\t\t"), std::vector<std::string>{"0"});
}

TEST(DatecsDevice, RefusesLikeADevice) {
    const RefusalCase cases[] = {
        {"sale without a receipt", {}, 49, "A\t1\t1.00\t1.000\t0\t\t1\tBUC\t", "-111016"},
        {"open while a fiscal receipt is open",
         {{48, "1\t1\t1\t\t\t"}},
         48,
         "1\t1\t1\t\t\t",
         "-111015"},
        {"open while a non-fiscal receipt is open", {{38, ""}}, 48, "1\t1\t1\t\t\t", "-111046"},
        {"non-fiscal open inside a fiscal receipt", {{48, "1\t1\t1\t\t\t"}}, 38, "", "-111047"},
        {"cancel without a receipt", {}, 60, "", "-111016"},
        {"disabled VAT group",
         {{48, "1\t1\t1\t\t\t"}},
         49,
         "A\t5\t1.00\t1.000\t0\t\t1\tBUC\t",
         "-111008"},
        {"sale after payment",
         {{48, "1\t1\t1\t\t\t"}, {49, "A\t1\t1.00\t1.000\t0\t\t1\tBUC\t"}, {53, "0\t0.50\t"}},
         49,
         "B\t1\t1.00\t1.000\t0\t\t1\tBUC\t",
         "-111020"},
        {"close without a sale", {{48, "1\t1\t1\t\t\t"}}, 56, "", "-111017"},
        {"cash out above the drawer", {}, 70, "1\t5.00\t", "-111025"},
        {"unknown command", {}, 200, "", "-100005"},
    };
    expectRefusals(Family::Datecs, cases);
}

TEST(DatecsDevice, CancelledReceiptsKeepTheirNumberOnlyWithSales) {
    Sim r(Family::Datecs);
    EXPECT_EQ(r.fields(48, "1\t1\t1\t\t\t")[0], "1");
    r.fields(60);
    EXPECT_EQ(r.fields(48, "1\t1\t1\t\t\t")[0], "1");
    r.fields(49, "A\t1\t1.00\t1.000\t0\t\t1\tBUC\t");
    r.fields(60);
    EXPECT_EQ(r.fields(48, "1\t1\t1\t\t\t")[0], "2");
    EXPECT_EQ(r.device.state().journal.documents().back().lines.back(), "BON ANULAT");
    EXPECT_EQ(r.device.state().receiptsInZ, 0);
}

TEST(DatecsDevice, PaperOutRefusesPrintingButAnswersReads) {
    Sim r(Family::Datecs);
    r.device.state().paper = "out";
    auto open = r.send(48, "1\t1\t1\t\t\t");
    EXPECT_EQ(resultCode(Family::Datecs, open), "-112006");
    EXPECT_EQ(static_cast<unsigned char>(open.status[2]) & 1, 1);
    EXPECT_EQ(resultCode(Family::Datecs, r.send(74)), "0");
    r.device.state().paper = "ok";
    r.device.state().zDue = true;
    auto due = r.send(74);
    EXPECT_EQ(static_cast<unsigned char>(due.status[1]) & 4, 4);
    EXPECT_EQ(r.code(48, "1\t1\t1\t\t\t"), "-111024");
}

TEST(DatecsDevice, VatProgrammingNeedsAZReportAfterSales) {
    Sim r(Family::Datecs);
    EXPECT_EQ(r.fields(83, "19.00\t9.00\t5.00\t100.02\t100.02\t"), std::vector<std::string>{"29"});
    EXPECT_EQ(r.fields(50)[1], "19.00");
    r.send(48, "1\t1\t1\t\t\t");
    r.send(49, "A\t1\t1.00\t1.000\t0\t\t1\tBUC\t");
    r.send(56);
    EXPECT_EQ(r.code(83, "21.00\t9.00\t5.00\t100.02\t100.02\t"), "-104000");
}

TEST(DatecsDevice, CashAndClock) {
    Sim r(Family::Datecs);
    EXPECT_EQ(r.fields(70, "0\t100.00\t"), (std::vector<std::string>{"100.00", "100.00", "0.00"}));
    EXPECT_EQ(r.fields(70, "1\t12.50\t"), (std::vector<std::string>{"87.50", "100.00", "12.50"}));
    r.fields(61, "03-07-25 14:05:09 DST\t");
    EXPECT_EQ(r.fields(62)[0].substr(0, 8), "03-07-25");
    EXPECT_NE(r.fields(62)[0].find(" DST"), std::string::npos);
    EXPECT_EQ(r.code(61, "3-7-25\t"), "-101001");
}

TEST(DaisyDevice, StartUpReads) {
    Sim r(Family::Daisy);
    auto id = r.fields(90, "1");
    ASSERT_EQ(id.size(), 5u);
    EXPECT_EQ(id[0].substr(0, 8), "ExpertSX");
    EXPECT_EQ(r.fields(97), (std::vector<std::string>{"21.00", "11.00", "0.00", "100.00"}));
    EXPECT_EQ(r.fields(150, "R13"), (std::vector<std::string>{"13", "01"}));
    r.fields(150, "P13,11");
    EXPECT_EQ(r.fields(150, "R13")[1], "11");
    EXPECT_EQ(r.fields(150, "R10")[1], "4000200001");
    EXPECT_EQ(r.fields(196, "R2"), (std::vector<std::string>{"2", "KG"}));
    EXPECT_EQ(r.fields(196, "R7").size(), 1u);
    EXPECT_EQ(r.fields(99), std::vector<std::string>{"RO87654321"});
    EXPECT_EQ(r.fields(149, "R40"), std::vector<std::string>{"MAGAZIN DEMO SRL"});
    EXPECT_EQ(r.fields(149, "R47"), std::vector<std::string>{""});
    EXPECT_EQ(r.fields(62).size(), 1u);
    EXPECT_EQ(r.fields(76, "T")[0], "0");
}

TEST(DaisyDevice, ZDueProbeIsRefusedWithError82) {
    Sim r(Family::Daisy);
    r.device.state().zDue = true;
    auto a = r.send(48, "1,302917");
    EXPECT_EQ(a.data, "F");
    EXPECT_EQ(static_cast<unsigned char>(a.status[3]) & 0x7F, 82);
    EXPECT_EQ(static_cast<unsigned char>(a.status[1]) & 4, 4); // 24 hours since the Z report
}

TEST(DaisyDevice, AZReportDueWithoutTheStatusBitShowsOnlyOnTheReceiptOpen) {
    Sim r(Family::Daisy);
    r.device.state().zDue = true;
    r.device.state().zDueStatusBit = false;
    EXPECT_EQ(static_cast<unsigned char>(r.send(74).status[1]) & 4, 0);
    auto a = r.send(48, "1,302917");
    EXPECT_EQ(a.data, "F");
    EXPECT_EQ(static_cast<unsigned char>(a.status[3]) & 0x7F, 82);
    EXPECT_EQ(static_cast<unsigned char>(a.status[1]) & 4, 0);
    r.fields(69, "1");
    EXPECT_EQ(r.fields(48, "1,302917").size(), 2u); // the Z report cleared it
}

TEST(DaisyDevice, TheIdentityCanComeWithoutAResultCode) {
    Sim r(Family::Daisy);
    r.device.state().firmwareRevision = "FP-EXPERT";
    r.device.state().identityResultCode = false;
    auto a = r.send(90, "1");
    EXPECT_TRUE(a.data.starts_with("FP-EXPERT ")) << a.data;
    EXPECT_EQ(std::count(a.data.begin(), a.data.end(), ','), 4);
    r.device.state().identityResultCode = true;
    EXPECT_TRUE(r.send(90, "1").data.starts_with("P,FP-EXPERT "));
}

TEST(DaisyDevice, ArticleWithSalesSinceZIsRefusedWith93UntilTheZResetsIt) {
    Sim r(Family::Daisy);
    r.fields(131, "P10,Departament 10\r1,0,9,0");
    r.fields(107, "P 42,1,Paine\r,10,1");
    r.fields(48, "1,0000");
    r.fields(58, "+42*1.000@2.50");
    r.fields(53, "\t3");
    r.fields(56);
    auto refused = r.send(107, "P 42,1,Paine\r,10,1");
    EXPECT_EQ(static_cast<unsigned char>(refused.status[3]) & 0x7F, 93);
    // Parameter 13 at 01: the Z report leaves the articles report alone.
    r.fields(69, "1");
    EXPECT_EQ(r.code(107, "P 42,1,Paine\r,10,1"), "93");
    r.fields(111, "Z");
    r.fields(107, "P 42,1,Paine\r,10,1");
}

TEST(DaisyDevice, RefusesLikeADevice) {
    const RefusalCase cases[] = {
        {"open while open", {{48, "1,1"}}, 48, "1,1", "19"},
        {"cancel with nothing open", {}, 130, "", "25"},
        {"close without a sale", {{48, "1,1"}}, 56, "", "25"},
        {"sale after payment",
         {{131, "P10,D\r1,0,9,0"},
          {107, "P 1,1,A\r,10,1"},
          {48, "1,1"},
          {58, "+1*1.000@1.00"},
          {53, "\t3,0.50"}},
         58,
         "+1*1.000@1.00",
         "6"},
        {"unknown article", {{48, "1,1"}}, 58, "+9*1.000@1.00", "21"},
        {"unknown command", {}, 201, "", "F"},
    };
    expectRefusals(Family::Daisy, cases);
}

TEST(DaisyDevice, ReceiptAndCash) {
    Sim r(Family::Daisy);
    r.fields(152, "PRO123");
    r.fields(131, "P10,Departament 10\r1,0,9,0");
    r.fields(107, "P 7,1,Paine\r,10,1");
    r.fields(48, "1,0000");
    r.fields(58, "+7*2.000,-10.00@3.50");
    EXPECT_EQ(r.fields(51, "11"), std::vector<std::string>{"6.30"});
    r.fields(53, "\t3,10.00");
    auto close = r.fields(56);
    ASSERT_EQ(close.size(), 2u);
    EXPECT_EQ(close[1], "1");
    EXPECT_EQ(r.device.state().journal.documents().back().lines[3], "CIF CLIENT: RO123");
    EXPECT_EQ(r.fields(70, "-5.00"), (std::vector<std::string>{"1.30", "0.00", "-5.00"}));
    EXPECT_EQ(r.fields(110).size(), 4u);
    EXPECT_EQ(r.fields(113), (std::vector<std::string>{"1", "1"}));
    auto z = r.fields(69, "0");
    EXPECT_EQ(z.size(), 6u);
    EXPECT_EQ(z[2], "6.30");
}

} // namespace
