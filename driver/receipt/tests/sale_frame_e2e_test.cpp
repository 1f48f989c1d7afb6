// The receipt frame of a JSON sale receipt against the device simulator, without HTTP: built
// commands, a receipt left open, the Daisy programming, open, commands, cancel, close and the
// numbers read back; and the local API's device reads. Datecs runs over TCP, Daisy over a
// pseudo-terminal, as the configuration allows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "morvane/receipt/sale_validate.h"
#include "morvane/testing/device/simulator_fixture.h"
#include "sale_test_support.h"

namespace morvane::receipt {
namespace {

using namespace std::chrono_literals;
using device::DeviceFamily;
using testing::codesOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::receiptFrom;
using testing::saleConfig;

// The frame puts this sentence in the ErrorCode of its last error, after the receipt was
// cancelled. Tests compare it in full.
constexpr std::string_view kCancelled =
    "Bonul nu s-a putut finaliza din cauza unei erori si acesta A FOST ANULAT!";

// The simulator, the link with its waits shrunk, and the shared records of a request.
struct Sale {
    // Opens the link and fills the VAT and unit lists once, so a test starts with a ready cache
    // and its own reads can be told apart.
    explicit Sale(DeviceFamily family)
        : sim(family, family == DeviceFamily::Datecs),
          cfg(saleConfig(family == DeviceFamily::Datecs)) {
        // The waits are shortened before the link is opened, so that the opening and the list
        // reads below already use them.
        sim.timings.writePause = 0ms;
        sim.timings.attemptTick = 1ms;
        sim.timings.readTick = 1ms;
        sim.open();
        wr().fillEmptyDeviceLists();
    }

    // Each call makes a new object over the same link, information and configuration. A change a
    // test makes to `info` or `cfg` is therefore seen by the next call.
    WebReceipt wr() { return WebReceipt(sim.link.get(), &info, &cfg); }
    bool datecs() const { return sim.family == DeviceFamily::Datecs; }

    // Builds and prints a receipt through the whole frame.
    PrintedReceipt print(SaleReceipt &r, const Context &request = Context::Background()) {
        // Checks in here are non-fatal because a fatal GoogleTest assertion needs a function
        // returning void. A failed build is left through the explicit return instead.
        EXPECT_THAT(Validate(&r, wr()), IsEmpty());
        auto built = wr().buildCommands(r);
        EXPECT_TRUE(built.ok()) << MessageFromError(built.error()).ErrorCode;
        if (!built.ok())
            return {};
        // The commands are kept in the fixture because printing writes the programmed article
        // numbers into them, and tests read those afterwards.
        commands = built.value();
        return wr().printSaleReceipt(r, commands, request, sim.log, "abcdefghi");
    }

    // The ledger holds what the simulator carried out, in order. A refused command is missing from
    // it, although it still appears among the received ones.
    std::vector<std::string> ops() {
        std::vector<std::string> out;
        for (const auto &e : sim.sim->ledger())
            out.push_back(e.value("op", ""));
        return out;
    }
    // Entries are copied out, so they stay usable after clearLogs.
    std::vector<nlohmann::json> ledger(const std::string &op) {
        std::vector<nlohmann::json> out;
        for (const auto &e : sim.sim->ledger())
            if (e.value("op", "") == op)
                out.push_back(e);
        return out;
    }
    // This reads the received commands rather than the ledger, so it shows the exact data that
    // crossed the link.
    std::vector<std::string> dataSent(int cmd) {
        std::vector<std::string> out;
        for (const auto &e : sim.received(cmd))
            out.push_back(e.value("data", ""));
        return out;
    }
    // Makes the simulator turn down the nth command with this number. The two families report
    // errors differently: Datecs with a negative code as text, Daisy with a small error number.
    void refuse(int cmd, int nth = 1) {
        if (datecs())
            sim.fault({{"kind", "refuse"}, {"cmd", cmd}, {"nth", nth}, {"code", "-111008"}});
        else
            sim.fault({{"kind", "refuse"}, {"cmd", cmd}, {"nth", nth}, {"error", 21}});
    }
    // Both records are emptied together; otherwise a count taken from one would include traffic
    // the other no longer shows.
    void clearLogs() {
        sim.sim->resetLedger();
        sim.sim->resetLog();
    }

    device::testing::SimulatorFixture sim;
    Config cfg;
    // This is the cache shared by all WebReceipt objects of the test, as it is shared between
    // requests.
    device::DeviceInformation info;
    ReceiptCommands commands;
};

std::string familyName(DeviceFamily f) { return f == DeviceFamily::Datecs ? "Datecs" : "Daisy"; }

// Tests of this suite run once per family, so whatever differs between the devices is decided
// inside the test through datecs().
class BothDevices : public ::testing::TestWithParam<DeviceFamily> {};
INSTANTIATE_TEST_SUITE_P(Simulator, BothDevices,
                         ::testing::Values(DeviceFamily::Datecs, DeviceFamily::Daisy),
                         [](const auto &info) { return familyName(info.param); });

// The total is 2 × 3.50 = 7.00 plus 6.00 less 10% = 5.40, so 12.40. The card pays 5.00, and the
// cash payment without an amount is left to cover the remaining 7.40.
const char *kTwoProducts = R"({"fiscalCode":"RO123",
    "headerComments":[{"message":"Bun venit"}],
    "products":[{"name":"Paine","quantity":2,"price":3.5,"vat":"1","unit":"BUC"},
                {"name":"Lapte","quantity":1,"price":6,"vat":"2","unit":"L",
                 "discount":{"discountType":"PercentDiscount","amount":10}}],
    "payments":[{"paymentType":"Card","amount":5},{"paymentType":"Cash"}]})";

TEST_P(BothDevices, FiscalReceiptPrintsAndGivesItsNumbers) {
    Sale s(GetParam());
    SaleReceipt r = receiptFrom(kTwoProducts);
    auto printed = s.print(r);
    ASSERT_THAT(printed.errors, IsEmpty());
    ASSERT_TRUE(printed.numbers);
    // The snapshot is taken after the close, so its counters already include this receipt.
    auto state = s.sim.sim->snapshot();
    // Datecs gives all three numbers. Daisy gives just the count of receipts since the last Z, and
    // the other two stay empty.
    if (s.datecs()) {
        EXPECT_EQ(printed.numbers->NumarBonCurent, std::to_string(state.receiptNumber));
        EXPECT_EQ(printed.numbers->NumarRaportZ, std::to_string(state.zNumber));
        EXPECT_EQ(printed.numbers->NumarTotaleBonuriZ, std::to_string(state.receiptsInZ));
        EXPECT_THAT(s.ops(), ElementsAre("receipt_open", "text", "sale", "sale", "payment",
                                         "payment", "receipt_close"));
        // On Datecs the fiscal code arrives within the open, so the ledger has no separate entry
        // for it.
        EXPECT_EQ(s.ledger("receipt_open")[0].value("customerCode", ""), "RO123");
    } else {
        EXPECT_EQ(printed.numbers->NumarBonCurent, "");
        EXPECT_EQ(printed.numbers->NumarRaportZ, "");
        EXPECT_EQ(printed.numbers->NumarTotaleBonuriZ, std::to_string(state.receiptsInZ));
        // Departments and articles are programmed before the receipt is opened, each department
        // ahead of the article that uses it. The customer code is recorded both before the
        // programming and again inside the open receipt.
        EXPECT_THAT(s.ops(), ElementsAre("customer_code", "department", "article", "department",
                                         "article", "receipt_open", "receipt_customer_code", "text",
                                         "sale", "sale", "payment", "payment", "receipt_close"));
        // Each sale sells the article programmed for it.
        auto articles = s.ledger("article");
        auto sales = s.ledger("sale");
        ASSERT_EQ(sales.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            // The two defaults differ on purpose: a field missing on both sides gives 0 against -1
            // and fails instead of matching.
            EXPECT_EQ(sales[i].value("plu", 0), articles[i].value("plu", -1));
            EXPECT_EQ(sales[i].value("name", ""), articles[i].value("name", "?"));
        }
        // The department number is the VAT index followed by the unit index. Paine has VAT 1 and
        // BUC, unit 1, which gives 11; Lapte has VAT 2 and L, unit 3, which gives 23. The same two
        // indexes stand first and last after the carriage return.
        EXPECT_THAT(s.dataSent(131),
                    ElementsAre("P11,Departament 11\r1,0,9,1", "P23,Departament 23\r2,0,9,3"));
    }
    // The total comes from the simulator's own arithmetic, so it also confirms that the 10%
    // discount reached the device.
    EXPECT_EQ(s.ledger("receipt_close")[0].value("total", ""), "12.40");
    EXPECT_TRUE(s.ledger("receipt_cancel").empty());
    s.sim.expectNothingExecutedTwice();
}

TEST_P(BothDevices, NonFiscalReceiptPrintsItsTexts) {
    Sale s(GetParam());
    // The product passes validation but is not printed. The three texts expected below are the
    // fiscal code, the header and the footer.
    SaleReceipt r = receiptFrom(R"({"isNonFiscalReceipt":true,"fiscalCode":"RO9",
        "headerComments":[{"message":"Comanda 12"}],"footerComments":[{"message":"Multumim"}],
        "products":[{"name":"ignored","quantity":1,"price":1,"vat":"1"}],
        "barcodes":[{"barcodeType":"Ean13","barcode":"5941234567890"}]})");
    auto printed = s.print(r);
    ASSERT_THAT(printed.errors, IsEmpty());
    ASSERT_TRUE(printed.numbers);
    // Here both families give a receipt number, unlike the fiscal receipt, where Daisy leaves it
    // empty.
    EXPECT_FALSE(printed.numbers->NumarBonCurent.empty());
    EXPECT_EQ(printed.numbers->NumarTotaleBonuriZ, "");
    // The barcode is printed on Datecs alone; on Daisy it is dropped without an error.
    if (s.datecs())
        EXPECT_THAT(s.ops(), ElementsAre("nonfiscal_open", "text", "text", "text", "barcode",
                                         "nonfiscal_close"));
    else
        EXPECT_THAT(s.ops(), ElementsAre("customer_code", "nonfiscal_open", "text", "text", "text",
                                         "nonfiscal_close"));
    EXPECT_TRUE(s.ledger("sale").empty());
}

TEST_P(BothDevices, ARefusalInTheMiddleCancelsTheReceipt) {
    Sale s(GetParam());
    SaleReceipt r = receiptFrom(kTwoProducts);
    // The second sale is refused rather than the first, so the receipt already holds a line when
    // the error comes and has to be undone.
    s.refuse(s.datecs() ? 49 : 58, 2);
    auto printed = s.print(r);
    EXPECT_FALSE(printed.numbers);
    // At least two errors are expected: what the device answered, and after it the notice that the
    // receipt was cancelled.
    ASSERT_GE(printed.errors.size(), 2u);
    EXPECT_EQ(printed.errors.back(), (ErrorMessage{"", std::string(kCancelled)}));
    EXPECT_FALSE(printed.errors.front().Message.empty());
    // Just the first sale was carried out, and the cancel must follow exactly once.
    EXPECT_EQ(s.ledger("sale").size(), 1u);
    EXPECT_EQ(s.ledger("receipt_cancel").size(), 1u);
    EXPECT_TRUE(s.ledger("payment").empty()) << "nothing is sent after the refusal";
    EXPECT_TRUE(s.ledger("receipt_close").empty());
    // The envelope shows the device's own text for its code.
    auto envelope = NewWebResponseFromErrorMessages(400, printed.errors);
    EXPECT_FALSE(envelope.ErrorMessages.front().Message.empty());
    // In the printed errors the notice sits in ErrorCode with an empty Message; the envelope shows
    // it to the client as a Message.
    EXPECT_EQ(envelope.ErrorMessages.back().Message, kCancelled);
}

TEST_P(BothDevices, AReceiptLeftOpenIsCancelledFirst) {
    Sale s(GetParam());
    auto wr = s.wr();
    // Opening directly, without the rest of the frame, leaves the receipt open as an interrupted
    // print would.
    ASSERT_TRUE(wr.openNewReceipt(receiptFrom("{}")).empty());
    ASSERT_TRUE(s.sim.sim->snapshot().receipt.open());
    // Without this the earlier open would come first in the ledger and the check on the first
    // operation would fail.
    s.clearLogs();

    SaleReceipt r = receiptFrom(kTwoProducts);
    auto printed = s.print(r);
    ASSERT_THAT(printed.errors, IsEmpty());
    ASSERT_TRUE(printed.numbers);
    auto ops = s.ops();
    ASSERT_FALSE(ops.empty());
    // The cancel has to come before anything else, including the Daisy programming, and the new
    // receipt then runs through to its own close.
    EXPECT_EQ(ops.front(), "receipt_cancel");
    EXPECT_EQ(ops.back(), "receipt_close");
    EXPECT_EQ(s.ledger("receipt_cancel").size(), 1u);
}

TEST_P(BothDevices, ARefusedCloseIsCancelled) {
    Sale s(GetParam());
    SaleReceipt r = receiptFrom(kTwoProducts);
    // Both families close a fiscal receipt with 56. By then the sales and payments have gone
    // through, yet a refused close still ends in a cancel and gives no numbers.
    s.refuse(56);
    auto printed = s.print(r);
    EXPECT_FALSE(printed.numbers);
    ASSERT_FALSE(printed.errors.empty());
    EXPECT_EQ(printed.errors.back().ErrorCode, kCancelled);
    EXPECT_EQ(s.ledger("receipt_cancel").size(), 1u);
}

TEST_P(BothDevices, AClientGoneBetweenCommandsCancelsAndWantsNoReply) {
    Sale s(GetParam());
    SaleReceipt r = receiptFrom(kTwoProducts);
    auto request = Context::WithCancel(Context::Background());
    // The request is cancelled before printing begins. The receipt is opened all the same and then
    // cancelled before its first sale, as the ledger checks below show.
    request.cancel();
    auto printed = s.print(r, request);
    // This flag tells the caller that nobody is waiting for an answer.
    EXPECT_TRUE(printed.clientGone);
    EXPECT_FALSE(printed.numbers);
    EXPECT_TRUE(s.ledger("sale").empty());
    EXPECT_EQ(s.ledger("receipt_cancel").size(), 1u);
}

// The stop closes the link for good at a refusal, or once the receipt is open with the client
// gone: no cancel is tried (the next start settles the receipt), none is told of.
struct StopAt : ReceiptOutcomeRecorder {
    // The link is held by reference, so the fixture must be declared before the recorder and
    // outlive it.
    StopAt(device::ReadWriteCloserConn &link, bool atOpen, Context request)
        : link(link), atOpen(atOpen), request(std::move(request)) {}
    // Called once the receipt is open. In the refusal case it does nothing and leaves the stop to
    // failing().
    void opened(const ReceiptOpened &) override {
        if (atOpen)
            stop();
    }
    // Called on the refusal, before a cancel would be sent, so the link is already closed when the
    // frame gets that far.
    void failing() override { stop(); }
    // The link is closed first and the request cancelled second. In the other order the frame
    // could find the client gone while the link still worked, and send the cancel.
    void stop() {
        (void)link.CloseForGood();
        request.cancel();
    }
    device::ReadWriteCloserConn &link;
    bool atOpen;
    Context request;
};

TEST_P(BothDevices, ALinkClosedForGoodSendsNoCancel) {
    for (bool atOpen : {false, true}) {
        SCOPED_TRACE(atOpen ? "closed once open, the client gone" : "closed at a refusal");
        // A link closed for good cannot serve the second round, so each round gets its own
        // simulator.
        Sale s(GetParam());
        SaleReceipt r = receiptFrom(kTwoProducts);
        // These are the steps of Sale::print written out, because that helper takes no recorder.
        EXPECT_THAT(Validate(&r, s.wr()), IsEmpty());
        auto built = s.wr().buildCommands(r);
        ASSERT_TRUE(built.ok());
        s.commands = built.value();
        // The second round needs no fault: the recorder stops everything as soon as the receipt is
        // open.
        if (!atOpen)
            s.refuse(s.datecs() ? 49 : 58, 2);
        auto request = Context::WithCancel(Context::Background());
        StopAt stop(*s.sim.link, atOpen, request);
        auto printed =
            s.wr().printSaleReceipt(r, s.commands, request, s.sim.log, "abcdefghi", &stop);
        EXPECT_FALSE(printed.numbers);
        // The request is cancelled in both rounds, but the closed link takes precedence and this
        // is not reported as a departed client.
        EXPECT_FALSE(printed.clientGone);
        EXPECT_TRUE(s.ledger("receipt_cancel").empty());
        EXPECT_TRUE(s.ledger("receipt_close").empty());
        // The receipt stays open on the device, which is the state
        // AReceiptLeftOpenIsCancelledFirst starts from.
        EXPECT_TRUE(s.sim.sim->snapshot().receipt.open());
        for (const auto &e : printed.errors) {
            // Neither wording may appear: the client is told neither that the receipt was
            // cancelled nor that cancelling it failed.
            EXPECT_THAT(e.Message + e.ErrorCode, ::testing::Not(HasSubstr("ANULAT")));
            EXPECT_THAT(e.Message + e.ErrorCode, ::testing::Not(HasSubstr("anularea")));
        }
        for (const auto &m : s.sim.sink->messages())
            EXPECT_THAT(m, ::testing::Not(HasSubstr("cancel")));
    }
}

TEST(DatecsFrame, AStrayNonFiscalReceiptIsClosedAndTheOpenSentAgain) {
    Sale s(DeviceFamily::Datecs);
    auto wr = s.wr();
    // Command 38 leaves a non-fiscal receipt open, which makes the device turn down a fiscal open.
    ASSERT_TRUE(wr.executeCommand(wr.newCommand(38, "", false)).IsSuccess());
    s.clearLogs();
    SaleReceipt r = receiptFrom(kTwoProducts);
    EXPECT_THAT(wr.openNewReceipt(r), IsEmpty());
    // The ledger has one open because the first was refused; the received commands below show
    // both.
    EXPECT_THAT(s.ops(), ElementsAre("nonfiscal_close", "receipt_open"));
    auto opens = s.sim.received(48);
    ASSERT_EQ(opens.size(), 2u);
    // Both sides default to -1, so a log entry without a sequence number would fail here as well.
    EXPECT_NE(opens[0].value("seq", -1), opens[1].value("seq", -1)) << "a freshly built command";
    EXPECT_EQ(s.sim.sim->snapshot().receipt.kind, devsim::OpenReceipt::Kind::Fiscal);
}

TEST(DatecsFrame, TrainingModeGivesOnlyTheReceiptNumber) {
    Sale s(DeviceFamily::Datecs);
    // The mode is changed in the cached information, not in the simulator, so the missing numbers
    // result from what the driver decides.
    s.info.EcrMode.value = 3;
    SaleReceipt r = receiptFrom(kTwoProducts);
    auto printed = s.print(r);
    ASSERT_TRUE(printed.numbers);
    EXPECT_FALSE(printed.numbers->NumarBonCurent.empty());
    EXPECT_EQ(printed.numbers->NumarRaportZ, "");
    EXPECT_EQ(printed.numbers->NumarTotaleBonuriZ, "");
}

TEST(DaisyFrame, ARefusedOpenSendsNoCancel) {
    Sale s(DeviceFamily::Daisy);
    SaleReceipt r = receiptFrom(kTwoProducts);
    // With the open refused there is no receipt to undo, so the Daisy cancel, 130, must not be
    // sent.
    s.refuse(48);
    auto printed = s.print(r);
    EXPECT_FALSE(printed.errors.empty());
    EXPECT_FALSE(printed.numbers);
    EXPECT_TRUE(s.sim.received(130).empty());
    EXPECT_TRUE(s.ledger("sale").empty());
}

TEST(DaisyFrame, AnArticleNumberWithSalesIsDrawnAgain) {
    Sale s(DeviceFamily::Daisy);
    SaleReceipt r = receiptFrom(
        R"({"products":[{"name":"Paine","quantity":1,"price":2,"vat":"1"}],"payments":[{"paymentType":"Cash"}]})");
    // The first three attempts to programme the article are answered with this fault and the
    // fourth is accepted.
    s.sim.fault({{"kind", "plu_93"}, {"count", 3}});
    auto printed = s.print(r);
    ASSERT_THAT(printed.errors, IsEmpty());
    auto tries = s.sim.received(107);
    ASSERT_EQ(tries.size(), 4u);
    std::set<std::string> numbers;
    for (const auto &t : tries) {
        // The article number is the part of the data before the first comma.
        std::string data = t.value("data", "");
        numbers.insert(data.substr(0, data.find(',')));
    }
    EXPECT_EQ(numbers.size(), 4u) << "a new number at every attempt";
    // The ledger holds the accepted attempt, so this shows that the sale took the last number
    // drawn and not an earlier one.
    EXPECT_EQ(s.ledger("sale")[0].value("plu", 0), s.ledger("article")[0].value("plu", -1));
}

TEST(DaisyFrame, AnArticleRefusedOtherwiseEndsBeforeTheOpen) {
    Sale s(DeviceFamily::Daisy);
    SaleReceipt r = receiptFrom(kTwoProducts);
    // Any other refusal is not retried: one attempt is received, and the receipt is never opened.
    s.refuse(107);
    auto printed = s.print(r);
    // There is a single error, with no cancel notice after it, since nothing was open.
    ASSERT_EQ(printed.errors.size(), 1u);
    EXPECT_EQ(printed.errors[0].ErrorCode, "");
    EXPECT_FALSE(printed.errors[0].Message.empty());
    EXPECT_EQ(s.sim.received(107).size(), 1u);
    EXPECT_TRUE(s.sim.received(48).empty());
}

// 300 items take more sequence numbers than the counter holds (223): every sale command must
// still carry the article programmed for its own item.
TEST(DaisyFrame, ThreeHundredItemsEachSellTheirOwnArticle) {
    Sale s(DeviceFamily::Daisy);
    std::string products;
    // Each item has its own name and price, so a swapped article would be noticed. The VAT index 1
    // + i % 3 runs 2, 3, 1 and repeats.
    for (int i = 1; i <= 300; ++i) {
        if (i > 1)
            products += ",";
        products += R"({"name":"Articol )" + std::to_string(i) + R"(","quantity":1,"price":)" +
                    std::to_string(i) + R"(,"vat":")" + std::to_string(1 + i % 3) + R"("})";
    }
    SaleReceipt r =
        receiptFrom(R"({"products":[)" + products + R"(],"payments":[{"paymentType":"Cash"}]})");
    auto printed = s.print(r);
    ASSERT_THAT(printed.errors, IsEmpty());
    ASSERT_TRUE(printed.numbers);

    // With 223 different numbers, 300 sales must repeat at least 77 of them. This confirms that
    // the test reaches the case where a sequence number no longer identifies one sale.
    int repeated = 0;
    std::set<int> seqs;
    for (const auto &item : s.commands.soldProducts)
        repeated += !seqs.insert(item->sequence).second;
    EXPECT_GT(repeated, 0) << "the sale commands' sequence numbers repeat";

    std::map<std::string, int> articleOf;
    for (const auto &a : s.ledger("article"))
        articleOf[a.value("name", "")] = a.value("plu", 0);
    // A size of 300 means every item was programmed under its own name and none replaced another.
    ASSERT_EQ(articleOf.size(), 300u);
    auto sales = s.ledger("sale");
    ASSERT_EQ(sales.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        std::string name = "Articol " + std::to_string(i + 1);
        EXPECT_EQ(sales[i].value("name", ""), name);
        EXPECT_EQ(sales[i].value("plu", -1), articleOf[name]) << name;
        // The number programmed for an item is also written back into the built commands.
        EXPECT_EQ(s.commands.soldProducts[i]->produsVandut.id, articleOf[name]);
    }
    // A department depends on VAT and unit alone. All items use the default unit, so the three VAT
    // indexes need three departments, each programmed once.
    EXPECT_EQ(s.ledger("department").size(), 3u);
    EXPECT_EQ(s.ledger("receipt_close").size(), 1u);
}

// Validation reads the cache; an empty one is read from the device only under the device lock.
TEST_P(BothDevices, ValidationFillsAnEmptyCacheUnderTheDeviceLock) {
    Sale s(GetParam());
    // The fixture has already filled both lists, so they are emptied again to force a read.
    s.info.SetVats({});
    s.info.SetUnits({});
    std::string lockPath = s.sim.dir / "morvane.lock";
    Env env;
    env.client = s.sim.link;
    // The fixture owns `info`, so the shared pointer gets a deleter that does nothing; the default
    // one would free a member object.
    env.device = std::shared_ptr<device::DeviceInformation>(&s.info, [](auto *) {});
    env.cfg = &s.cfg;
    env.withDeviceLock = DeviceLockFileRunner(lockPath, 200ms, s.sim.log);
    SaleReceipt r = receiptFrom(kTwoProducts);

    // Another user holds the lock: nothing reaches the device and the lookups fail.
    LockFile other(lockPath);
    ASSERT_TRUE(*other.tryLock());
    // Clearing here makes the count of received commands below cover the refused validation alone.
    s.clearLogs();
    auto refused = Validate(&r, env);
    EXPECT_THAT(codesOf(refused), ::testing::Contains("-1005"));
    EXPECT_EQ(s.sim.logCount("rx"), 0);
    // The lock is given back before the second validation, which otherwise would fail in the same
    // way.
    ASSERT_TRUE(other.unlock().ok());

    EXPECT_THAT(Validate(&r, env), IsEmpty());
    // Both lists come from one locked read. Datecs gives seven VAT entries and keeps its unit list
    // empty; Daisy gives four and fills its units too.
    EXPECT_EQ(s.info.VatList().size(), s.datecs() ? 7u : 4u);
    EXPECT_EQ(s.info.UnitList().empty(), s.datecs());
    LockFile after(lockPath);
    EXPECT_TRUE(*after.tryLock()) << "the lock is released after the read";
}

// ---- commands of the local API ---------------------------------------------------------------

TEST_P(BothDevices, ReportCommandsSendTheirData) {
    Sale s(GetParam());
    auto wr = s.wr();
    // A row pairs one report method with the number and data expected from each family, so that
    // one loop covers them all.
    struct Report {
        CommandResponse (WebReceipt::*run)() const;
        int datecsCmd;
        std::string datecsData;
        int daisyCmd;
        std::string daisyData;
    };
    const Report reports[] = {
        {&WebReceipt::executeDepartmentReportCommand, 69, "D\t", 165, "0"},
        {&WebReceipt::executeReportPluCommand, 111, "Z", 111, "Z"},
        {&WebReceipt::executeReportOperatorsCommand, 105, "", 105, ""},
    };
    for (const auto &rep : reports) {
        // Clearing before each report lets the check demand exactly one command with that number.
        s.clearLogs();
        (void)(wr.*rep.run)();
        int cmd = s.datecs() ? rep.datecsCmd : rep.daisyCmd;
        EXPECT_THAT(s.dataSent(cmd), ElementsAre(s.datecs() ? rep.datecsData : rep.daisyData))
            << cmd;
    }
    s.clearLogs();
    auto z = wr.executeReportXYCommand(true, true);
    EXPECT_TRUE(z.IsSuccess());
    // The same command 69 serves both reports, and the data selects which: "Z\t" or "1" for Z,
    // "X\t" or "2" for X.
    EXPECT_THAT(s.dataSent(69), ElementsAre(s.datecs() ? "Z\t" : "1"));
    EXPECT_EQ(s.ledger("report")[0].value("kind", ""), "Z");
    s.clearLogs();
    (void)wr.executeReportXYCommand(true, false);
    EXPECT_THAT(s.dataSent(69), ElementsAre(s.datecs() ? "X\t" : "2"));
}

TEST_P(BothDevices, CashDrawerAndDisplay) {
    Sale s(GetParam());
    auto wr = s.wr();
    auto deposit = wr.executeCommand(wr.generateDepositWithdrawCommand(true, false, 50).value());
    auto status = wr.processCashInOutResponse(deposit);
    // The answer may not be readable as cash totals, so the result is tested before it is used.
    ASSERT_TRUE(status);
    EXPECT_EQ(status->CashIn, 50);
    auto withdraw = wr.executeCommand(wr.generateDepositWithdrawCommand(false, true, 20).value());
    status = wr.processCashInOutResponse(withdraw);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->CashOut, 20);
    EXPECT_EQ(s.ledger("cash_out").size(), 1u);

    EXPECT_TRUE(wr.executeDrawerOpenCommand().IsSuccess());
    // The default "x" keeps a log entry without data from passing as the empty data expected on
    // Daisy.
    EXPECT_TRUE(s.sim.received(106)[0].value("data", "x") == (s.datecs() ? "\t" : ""));

    // The text has 28 characters and is cut to the 20 that the line shows, ending in the middle of
    // "plata".
    CustomerDisplayMessage upper{1, "Total 12.40 lei de plata azi"};
    EXPECT_TRUE(wr.executeCommand(*wr.generateCustomerDisplayCommand(upper)).IsSuccess());
    EXPECT_EQ(s.ledger("display")[0].value("text", ""), "Total 12.40 lei de p");
}

TEST(DaisyReads, UnitsFirmDataAndTheDay) {
    Sale s(DeviceFamily::Daisy);
    auto wr = s.wr();
    auto [unitsAnswer, units] = wr.executeUnitsListCommand();
    EXPECT_TRUE(unitsAnswer.IsSuccess());
    EXPECT_THAT(units, ElementsAre(device::UnitOfMeasure{1, "BUC"}, device::UnitOfMeasure{2, "KG"},
                                   device::UnitOfMeasure{3, "L"}, device::UnitOfMeasure{4, "M"}));
    // The four units come back from the first slots, so the seventh request fails after they have
    // been read. They must still be dropped, as a partial list could pass for a complete one.
    s.sim.fault({{"kind", "refuse"}, {"cmd", 196}, {"nth", 7}, {"error", 7}});
    auto [refused, none] = wr.executeUnitsListCommand();
    EXPECT_FALSE(refused.IsSuccess());
    EXPECT_TRUE(none.empty()) << "one refused slot empties the list";

    // The serial number is taken from the cached information, so it is set here and expected back
    // unchanged below.
    s.info.SerialNumber = "DY200001";
    auto firm = wr.getFirmInformationForDaisy();
    EXPECT_EQ(firm.FiscalNumber, "4000200001");
    EXPECT_EQ(firm.Cif, "RO87654321");
    EXPECT_EQ(firm.Headerline1, "MAGAZIN DEMO SRL");
    EXPECT_EQ(firm.Headerline2, "STR. PRINCIPALA 1");
    // All the header lines are listed here, while the two fields above repeat the first two.
    EXPECT_EQ(firm.HeaderLines.size(), 3u);
    ASSERT_EQ(firm.FooterLines.size(), 1u);
    EXPECT_EQ(firm.FooterLines[0]->Text, "VA MULTUMIM");
    EXPECT_EQ(firm.SerialNumber, "DY200001");

    auto day = wr.getDaisyInformationAboutCurrentDay();
    ASSERT_TRUE(day.ok());
    EXPECT_EQ(day->size(), 4u);
    EXPECT_TRUE(wr.getDaisyLastReceiptNumber().ok());
    auto vats = wr.getVatListFromResponse(wr.executeVatListCommand().ResponseContent());
    ASSERT_EQ(vats.size(), 4u);
    EXPECT_EQ(vats[0].Value, 21);
}

TEST(DatecsReads, SettingsHeaderAndClock) {
    Sale s(DeviceFamily::Datecs);
    auto wr = s.wr();
    EXPECT_EQ(*wr.getDeviceSetting("LAN_IP"), "192.0.2.10");
    // An unknown setting is an error and not an empty value.
    EXPECT_FALSE(wr.getDeviceSetting("NoSuchSetting").ok());
    auto header = wr.getHeaderFooterLines("Header");
    ASSERT_EQ(header.size(), 3u);
    // Header lines are numbered from 0.
    EXPECT_EQ(header[0], (device::HeaderFooterText{0, "MAGAZIN DEMO SRL"}));
    auto firm = wr.getFirmInformation();
    EXPECT_EQ(firm.SerialNumber, "DT100001");
    EXPECT_EQ(firm.Cif, "RO12345678");
    EXPECT_EQ(firm.FooterLines.size(), 1u);
    auto clock = wr.readCurrentDateTime();
    EXPECT_TRUE(clock.ok);
    EXPECT_EQ(clock.text.size(), 17u) << clock.text;
    auto vats = wr.getVatListFromResponse(wr.executeVatListCommand().ResponseContent());
    ASSERT_EQ(vats.size(), 7u);
    EXPECT_EQ(vats[6].Value, 100.02);
    // This check stands last so that it covers every read above: none of them may send command
    // 124.
    EXPECT_TRUE(s.sim.received(124).empty());
}

} // namespace
} // namespace morvane::receipt
