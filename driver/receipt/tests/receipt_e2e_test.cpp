// Receipt files against the device simulator in this process (Datecs over TCP, Daisy and the
// silent-device cases over a pseudo-terminal), with the simulator's ledger checked: what was
// printed, cancelled and closed, and that nothing was executed twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/receipt/receipt_file.h"
#include "morvane/testing/device/simulator_fixture.h"

namespace morvane::receipt {
namespace {

using device::DeviceFamily;
using device::testing::SimulatorFixture;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One simulated device with its link, device information and config. A test builds it, changes
// config or sets faults, calls run, then compares the result with the ledger, which holds what the
// device really did.
struct ReceiptOnSimulator {
    ReceiptOnSimulator(DeviceFamily family, bool tcp) : sim(family, tcp) {
        // The exchange's fixed pauses and ticks, shrunk: a receipt is dozens of commands.
        sim.timings.writePause = 1ms;
        sim.timings.attemptTick = 2ms;
        sim.timings.readTick = 2ms;
        sim.open();
        auto read = device::RetriveDeviceInformation(*sim.link, 1);
        // Thrown because a constructor cannot use ASSERT; the test fails here instead of going on
        // without device information.
        if (!read.ok())
            throw std::runtime_error(read.error().text());
        info = *read;
        config = DefaultConfig();
        // What start-up did (the Daisy Z-due probe opens and closes a receipt) is not the test's.
        sim.sim->resetLedger();
        // The log is emptied as well, so framesReceived counts from the start of the test and can
        // be 0.
        sim.sim->resetLog();
    }

    InformatiiBonFinalizat run(const std::string &text) {
        // The config is handed over on each run, so changes a test makes after construction take
        // effect.
        auto receipt = NewReceipt(*sim.link, *info, config, text, sim.log);
        return receipt.ValidateAndExecuteReceiptFromClient();
    }

    // The names of the ledger entries in the order the device carried them out.
    std::vector<std::string> ops() {
        std::vector<std::string> out;
        for (const auto &e : sim.sim->ledger())
            out.push_back(e.value("op", ""));
        return out;
    }
    std::vector<json> entries(const std::string &op) {
        std::vector<json> out;
        for (const auto &e : sim.sim->ledger())
            if (e.value("op", "") == op)
                out.push_back(e);
        return out;
    }
    int framesReceived() {
        int n = 0;
        for (const auto &e : sim.sim->log())
            n += e.value("ev", "") == "rx";
        return n;
    }

    SimulatorFixture sim;
    std::shared_ptr<device::DeviceInformation> info;
    Config config;
};

// The bread is 2 x 2.50 = 5.00, less the 10 percent of the C line = 4.50; with the chocolate at
// 4.00 the receipt comes to 8.50, paid with 20. The name holds raw 0xE3 bytes to show that text
// passes through unconverted.
const std::string kSale = "S,1,______,_,__;Paine;2.5;2;1;1;1;0;0;;\n"
                          "C,1,______,_,__;1;10;\n"
                          "S,1,______,_,__;Ciocolat\xE3 amar\xE3;4;1;1;1;2;0;0;;\n"
                          "P,1,______,_,__;Va multumim;\n"
                          "T,1,______,_,__;0;20;\n";

TEST(ReceiptOnSimulator, DatecsSaleIsPrinted) {
    ReceiptOnSimulator t(DeviceFamily::Datecs, true);
    auto r = t.run(kSale);
    ASSERT_TRUE(r.BonExecutatCuSucces) << r.Observatii;
    // The C line has no entry of its own: it is folded into the sale before it, which is why that
    // amount is 4.50.
    EXPECT_THAT(t.ops(),
                ElementsAre("receipt_open", "sale", "sale", "text", "payment", "receipt_close"));
    auto sales = t.entries("sale");
    EXPECT_EQ(sales[0].value("amount", ""), "4.50");
    // The CP1250 bytes as they came (the ledger shows each byte as one code point).
    EXPECT_EQ(sales[1].value("name", ""), "Ciocolat\u00e3 amar\u00e3");
    auto close = t.entries("receipt_close")[0];
    ASSERT_TRUE(r.InformatiiNumarBon.has_value());
    // The fallback -1 makes a missing ledger field fail the comparison, since the device reports
    // no such number.
    EXPECT_EQ(r.InformatiiNumarBon->NumarBonCurent, std::to_string(close.value("receipt", -1)));
    EXPECT_EQ(r.InformatiiNumarBon->NumarRaportZ, std::to_string(close.value("z", -1)));
    EXPECT_FALSE(r.InformatiiNumarBon->NumarTotaleBonuriZ.empty());
    for (const auto &c : r.ListaComenzi)
        EXPECT_THAT(c.comandaRaspuns, HasSubstr(",DT100001,"));
    t.sim.expectNothingExecutedTwice();
}

TEST(ReceiptOnSimulator, DaisySaleIsPrinted) {
    ReceiptOnSimulator t(DeviceFamily::Daisy, false);
    auto r = t.run("K,1,______,_,__;RO1234;\n" + kSale);
    ASSERT_TRUE(r.BonExecutatCuSucces) << r.Observatii;
    // Daisy sells programmed articles, so each sale line first needs its department and article,
    // all before the receipt opens. The customer code is set ahead of these and printed once the
    // receipt is open.
    EXPECT_THAT(t.ops(), ElementsAre("customer_code", "department", "article", "department",
                                     "article", "receipt_open", "receipt_customer_code", "sale",
                                     "sale", "text", "payment", "receipt_close"));
    auto articles = t.entries("article");
    auto sales = t.entries("sale");
    // The two fallbacks differ, so a field missing on both sides cannot pass for a match.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(sales[i].value("plu", -1), articles[i].value("plu", -2));
    EXPECT_EQ(sales[0].value("amount", ""), "4.50");
    EXPECT_EQ(t.entries("receipt_open")[0].value("customerCode", ""), "RO1234");
    ASSERT_TRUE(r.InformatiiNumarBon.has_value());
    // On Daisy the current receipt number stays empty and the count for the Z report is still
    // read.
    EXPECT_TRUE(r.InformatiiNumarBon->NumarBonCurent.empty());
    EXPECT_FALSE(r.InformatiiNumarBon->NumarTotaleBonuriZ.empty());
    t.sim.expectNothingExecutedTwice();
}

// Runs the same refusal against both families; the expectations differ just in the command numbers
// and the form of the error.
class RefusalOnLineThree : public ::testing::TestWithParam<DeviceFamily> {};

INSTANTIATE_TEST_SUITE_P(Simulator, RefusalOnLineThree,
                         ::testing::Values(DeviceFamily::Datecs, DeviceFamily::Daisy),
                         [](const auto &info) {
                             return info.param == DeviceFamily::Datecs ? "Datecs" : "Daisy";
                         });

TEST_P(RefusalOnLineThree, CancelsAndSendsNothingAfter) {
    bool datecs = GetParam() == DeviceFamily::Datecs;
    ReceiptOnSimulator t(GetParam(), datecs);
    // Puts the error code in the line's answer, so the test can tell Er-111008 from ErF.
    t.config.General->RaspundeCuNrEroareInFisierRaspuns = true;
    int sale = datecs ? 49 : 58;
    // The third sale is refused. Datecs refuses with a code in the answer, Daisy with an error
    // number.
    t.sim.fault(datecs ? json{{"kind", "refuse"}, {"cmd", sale}, {"nth", 3}, {"code", "-111008"}}
                       : json{{"kind", "refuse"}, {"cmd", sale}, {"nth", 3}, {"error", 21}});
    std::string file;
    for (int i = 1; i <= 5; ++i)
        file += "S,1,______,_,__;Art" + std::to_string(i) + ";1;1;1;1;1;0;0;;\n";
    auto r = t.run(file + "T,1,______,_,__;\n");
    EXPECT_FALSE(r.BonExecutatCuSucces);
    // A refused line is reported in that line's own answer, so the general remark stays empty.
    EXPECT_TRUE(r.Observatii.empty());
    auto ops = t.ops();
    // Daisy programs departments and articles before the receipt opens; without those entries both
    // families leave the same ledger.
    ops.erase(std::remove_if(ops.begin(), ops.end(),
                             [](const auto &op) { return op == "department" || op == "article"; }),
              ops.end());
    EXPECT_THAT(ops, ElementsAre("receipt_open", "sale", "sale", "receipt_cancel"));
    ASSERT_EQ(r.ListaComenzi.size(), 6u);
    EXPECT_THAT(r.ListaComenzi[2].comandaRaspuns,
                HasSubstr(datecs ? ",3,Er-111008;Art3" : ",3,ErF;Art3"));
    // Entries 3 to 5 were not sent and still say Ok: on a line, Ok does not show that the device
    // ran it.
    for (size_t i : {0, 1, 3, 4, 5})
        EXPECT_THAT(r.ListaComenzi[i].comandaRaspuns, HasSubstr(",Ok;"));
    // Two accepted sales and the refused one make three.
    EXPECT_EQ(t.sim.received(sale).size(), 3u) << "lines 4 and 5 never reach the device";
    // Neither the payment (53) nor the close (56) may follow a refusal, or the receipt would be
    // finished without its missing lines.
    EXPECT_TRUE(t.sim.received(53).empty());
    EXPECT_TRUE(t.sim.received(56).empty());
    t.sim.expectNothingExecutedTwice();
}

// The device may have run a command whose answer never came: the run stops there, sends
// nothing more (no cancel on a guess) and leaves the outcome to be read from the device.
TEST(ReceiptOnSimulator, AMissingAnswerAfterTheOpenStopsTheRunWithoutACancel) {
    // The driver sees the same silence in both cases; just the ledger tells whether the sale ran.
    for (bool executed : {false, true}) {
        SCOPED_TRACE(executed ? "the sale ran" : "the sale did not run");
        ReceiptOnSimulator t(DeviceFamily::Datecs, false);
        // The silence begins at the second sale, and the count of 20 leaves repeats of it
        // unanswered too.
        t.sim.fault(
            {{"kind", "silence"}, {"cmd", 49}, {"nth", 2}, {"count", 20}, {"execute", executed}});
        auto r = t.run(kSale);
        EXPECT_FALSE(r.BonExecutatCuSucces);
        EXPECT_TRUE(r.RezultatNecunoscut);
        EXPECT_FALSE(r.Observatii.empty());
        std::vector<std::string> ran = {"receipt_open", "sale"};
        // An executed sale is in the ledger once, however often its frame was repeated.
        if (executed)
            ran.push_back("sale");
        EXPECT_EQ(t.ops(), ran);
        EXPECT_TRUE(t.sim.received(60).empty());
        EXPECT_TRUE(t.sim.received(56).empty());
        // The receipt is still open on the device, as neither a cancel nor a close was sent.
        EXPECT_EQ(t.sim.sim->state().value("receipt", json::object()).value("kind", ""), "fiscal");
        t.sim.expectNothingExecutedTwice();
    }
}

// The stop closes the link for good just as the device refuses a line, or closes the receipt:
// the run tries no cancel (the next start settles the receipt) and says nothing of one.
struct StopAtFailing : ReceiptOutcomeRecorder {
    explicit StopAtFailing(device::ReadWriteCloserConn &link) : link(link) {}
    void opened(const ReceiptOpened &) override {}
    // Called by the run at the moment of failure, before it would try a cancel, so that cancel
    // finds the link already closed. The result of the close is ignored because the test checks
    // its effects instead.
    void failing() override { (void)link.CloseForGood(); }
    // Borrowed from the simulator fixture, which must outlive the recorder.
    device::ReadWriteCloserConn &link;
};

TEST(ReceiptOnSimulator, ALinkClosedForGoodAtARefusalSendsNoCancel) {
    // 49 fails at the first sale, in the middle of the receipt; 56 fails after every line was
    // accepted.
    for (int refused : {49, 56}) {
        SCOPED_TRACE(refused == 49 ? "a sale refused" : "the close refused");
        ReceiptOnSimulator t(DeviceFamily::Datecs, true);
        t.sim.fault({{"kind", "refuse"}, {"cmd", refused}, {"nth", 1}, {"code", "-111008"}});
        StopAtFailing stop(*t.sim.link);
        auto receipt = NewReceipt(*t.sim.link, *t.info, t.config, kSale, t.sim.log);
        // Must be set before the run. The recorder is declared ahead of the receipt, so it is
        // still there when the receipt is destroyed.
        receipt.setOutcomeRecorder(&stop);
        auto r = receipt.ValidateAndExecuteReceiptFromClient();
        EXPECT_FALSE(r.BonExecutatCuSucces);
        EXPECT_TRUE(t.sim.received(60).empty());
        EXPECT_TRUE(t.entries("receipt_cancel").empty());
        EXPECT_EQ(t.sim.sim->state().value("receipt", json::object()).value("kind", ""), "fiscal");
        // A message about a cancel would mislead whoever reads the log, because none was tried.
        for (const auto &m : t.sim.sink->messages())
            EXPECT_THAT(m, ::testing::Not(HasSubstr("anular")));
    }
}

TEST(ReceiptOnSimulator, AReceiptLeftOpenIsClosedBeforeTheFile) {
    // The command that leaves a receipt open on the device, and the ledger entry expected when the
    // run closes it.
    struct Case {
        DeviceFamily family;
        device::DeviceCommand open;
        std::string data;
        std::vector<std::string> closed;
    };
    // 48 leaves a fiscal receipt, which has to be cancelled; 38 leaves a non-fiscal one, which is
    // closed instead.
    for (const auto &c :
         std::vector<Case>{{DeviceFamily::Datecs, 48, "1\t8356\t1\t\t\t", {"receipt_cancel"}},
                           {DeviceFamily::Datecs, 38, "", {"nonfiscal_close"}},
                           {DeviceFamily::Daisy, 48, "1,8356", {"receipt_cancel"}}}) {
        ReceiptOnSimulator t(c.family, c.family == DeviceFamily::Datecs);
        // Sent straight over the link, so the receipt code has no record of it and must learn the
        // state from the device.
        auto left = device::sendCommand(*t.sim.link, c.open, c.data, false);
        ASSERT_TRUE(left.ok() && left->IsValidCommand());
        // Drops the entry of that opening command, so that ops[0] is the first thing the run
        // itself did.
        t.sim.sim->resetLedger();
        auto r = t.run(kSale);
        EXPECT_TRUE(r.BonExecutatCuSucces) << r.Observatii;
        auto ops = t.ops();
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops[0], c.closed[0]);
        EXPECT_EQ(ops.back(), "receipt_close");
        // A second opening would mean the file was started twice.
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "receipt_open"), 1);
        t.sim.expectNothingExecutedTwice();
    }
}

TEST(ReceiptOnSimulator, DaisyArticleProgrammingIsRetriedOnError93) {
    ReceiptOnSimulator t(DeviceFamily::Daisy, false);
    // The first two attempts fail and the third passes: three frames received but one article in
    // the ledger.
    t.sim.fault({{"kind", "plu_93"}, {"count", 2}});
    auto r = t.run("S,1,______,_,__;Paine;2.5;1;1;1;1;0;0;;\nT,1,______,_,__;\n");
    ASSERT_TRUE(r.BonExecutatCuSucces) << r.Observatii;
    EXPECT_EQ(t.sim.received(107).size(), 3u);
    auto articles = t.entries("article");
    ASSERT_EQ(articles.size(), 1u);
    EXPECT_EQ(t.entries("sale")[0].value("plu", -1), articles[0].value("plu", -2));

    ReceiptOnSimulator never(DeviceFamily::Daisy, false);
    // Ten failures use up the attempts, so the run gives up without an eleventh and before opening
    // a receipt.
    never.sim.fault({{"kind", "plu_93"}, {"count", 10}});
    auto refused = never.run("S,1,______,_,__;Paine;2.5;1;1;1;1;0;0;;\nT,1,______,_,__;\n");
    EXPECT_FALSE(refused.BonExecutatCuSucces);
    EXPECT_EQ(refused.Observatii, "Raportul pe articole PLU nu a fost resetat");
    EXPECT_EQ(never.sim.received(107).size(), 10u);
    EXPECT_TRUE(never.sim.received(48).empty());
    EXPECT_EQ(refused.ListaComenzi.size(), 2u);
}

TEST(ReceiptOnSimulator, TotalsCheckWithPrevalidareValoareBon) {
    // The goods come to 2 x 2.50 = 5.00, one hundredth more than the 4.99 paid.
    const std::string shortPaid =
        "S,1,______,_,__;Paine;2.5;2;1;1;1;0;0;;\nT,1,______,_,__;0;4.99;\n";
    ReceiptOnSimulator checked(DeviceFamily::Datecs, true);
    checked.config.General->PrevalidareValoareBon = true;
    auto r = checked.run(shortPaid);
    EXPECT_FALSE(r.BonExecutatCuSucces);
    EXPECT_THAT(r.Observatii,
                HasSubstr("(4.99) nu coincide cu valoarea produselor de pe acesta (5.00)"));
    // The check comes before any exchange: not even the query for an open receipt was sent.
    EXPECT_EQ(checked.framesReceived(), 0);
    EXPECT_TRUE(checked.ops().empty());

    // Without the check the device decides: it closes the receipt with the rest in cash.
    ReceiptOnSimulator unchecked(DeviceFamily::Datecs, true);
    auto sent = unchecked.run(shortPaid);
    EXPECT_TRUE(sent.BonExecutatCuSucces) << sent.Observatii;
    // The second payment entry is the 0.01 that the file left unpaid.
    EXPECT_THAT(unchecked.ops(),
                ElementsAre("receipt_open", "sale", "payment", "payment", "receipt_close"));

    ReceiptOnSimulator paid(DeviceFamily::Datecs, true);
    paid.config.General->PrevalidareValoareBon = true;
    // Several payments are added up before the comparison: 2 + 3 = 5.00 matches the goods.
    auto exact = paid.run("S,1,______,_,__;Paine;2.5;2;1;1;1;0;0;;\nT,1,______,_,__;1;2;\n"
                          "T,1,______,_,__;0;3;\n");
    EXPECT_TRUE(exact.BonExecutatCuSucces) << exact.Observatii;
    EXPECT_EQ(paid.entries("payment").size(), 2u);
}

TEST(ReceiptOnSimulator, NonFiscalReceiptOfTextAndBarcode) {
    ReceiptOnSimulator t(DeviceFamily::Datecs, true);
    auto r = t.run("P,1,______,_,__;Comanda 12;\nQ,1,______,_,__;4;https://x.ro/c/12;4;\n");
    ASSERT_TRUE(r.BonExecutatCuSucces) << r.Observatii;
    // With no sale in the file, the text and the barcode are wrapped in a non-fiscal receipt.
    EXPECT_THAT(t.ops(), ElementsAre("nonfiscal_open", "text", "barcode", "nonfiscal_close"));
    // The fallback is true, so a missing field fails the test as well.
    EXPECT_FALSE(t.entries("text")[0].value("fiscal", true));
}

} // namespace
} // namespace morvane::receipt
