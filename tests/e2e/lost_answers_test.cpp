// The answer of a command from a receipt's open on lost, with the built driver on the device
// simulator (Datecs over TCP, Daisy on a pseudo-terminal), for a receipt file and for a JSON
// receipt of POST /receipts: the device silent on the command however often it is sent, or the
// link cut at each resend; and, apart, a read of the settling lost at the start after a kill.
// No receipt is answered "not printed" whose close is in the ledger, none is left without an
// answer once the device answers again, nothing is printed twice, and nothing is cancelled
// unless the device shows the receipt open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "morvane/testing/http_client.h"
#include "shop.h"

namespace morvane::e2e::lost {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

struct Family {
    const char *name;
    ShopSetup shop;
    int saleCommand;
};

const Family kDatecs{"DatecsTcp", {"datecs", Wire::Usual, 2}, 49};
const Family kDaisy{"DaisyPty", {"daisy", Wire::Usual, 3}, 58};

enum class Road { File, Json };

struct Lost {
    const char *name;
    // The command whose answer is lost (0: the family's sale) and how.
    int command;
    json fault;
    // The ledger shows the receipt closed.
    bool printed;
};

// Silent on the command (which runs) for as long as the driver sends it.
json silent() { return {{"kind", "silence"}, {"count", 200}, {"execute", true}}; }
// The connection cut after the command ran, at every resend (on a pseudo-terminal: the adapter
// unplugged).
json cut() { return {{"kind", "drop"}, {"count", 200}, {"mode", "fin"}, {"when", "after"}}; }

const Lost kSilent[] = {
    {"SilentOnTheOpen", 48, silent(), false},
    {"SilentOnASale", 0, silent(), false},
    {"SilentOnThePayment", 53, silent(), false},
    {"SilentOnTheClose", 56, silent(), true},
};
const Lost kCut[] = {
    {"CutOnASale", 0, cut(), false},
    {"CutOnTheClose", 56, cut(), true},
};

struct Case {
    Family family;
    Road road;
    Lost lost;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.family.name << c.lost.name; }

std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    const Case &c = info.param;
    return std::string(c.family.name) + (c.road == Road::Json ? "Json" : "File") + c.lost.name;
}

std::string jsonReceipt(const std::string &item) {
    return R"({"products": [{"name": ")" + item +
           R"(", "quantity": 1, "price": 2.5, "vat": "1", "unit": "BUC", "department": 1}],
        "payments": [{"paymentType": "Cash", "amount": 2.5}]})";
}

class LostAnswerFixture {
protected:
    explicit LostAnswerFixture(const Family &family, Road road)
        : family_(family), road_(road), shop_(family.shop) {
        json cfg = shop_.config();
        cfg["general"]["generareFisierCuNrBonFiscal"] = true;
        if (road_ == Road::Json)
            port_ = serveJsonReceipts(cfg);
        shop_.setConfig(cfg);
    }

    std::unique_ptr<Child> startDriver() { return shop_.startReady(port_); }
    // The JSON receipt's reply, for a client that waits as long as the driver may make it.
    std::optional<morvane::testing::HttpReply> post(const std::string &item) {
        morvane::testing::HttpConnection conn(port_);
        conn.send(
            morvane::testing::rawRequest(port_, "POST", "/receipts", {}, jsonReceipt(item), true));
        return conn.read(400s);
    }
    // The ledger's receipts holding `item`.
    std::vector<LedgerReceipt> receiptsOf(const std::string &item) {
        std::vector<LedgerReceipt> out;
        for (const auto &r : ledgerReceipts(shop_.ledger()))
            if (std::find(r.items.begin(), r.items.end(), item) != r.items.end())
                out.push_back(r);
        return out;
    }
    // Nothing left open, no record left, no receipt twice.
    void expectDeviceSettled() {
        for (const auto &r : ledgerReceipts(shop_.ledger()))
            EXPECT_FALSE(r.end.empty()) << "receipt " << r.number << " left open";
        EXPECT_THAT(filesIn(shop_.dir() / "bonuri-in-curs", "", ".json"), IsEmpty());
        EXPECT_EQ(shop_.deviceState()["receipt"].value("kind", "none"), "none");
    }
    // A receipt file's only response: printed, or not printed with the settling's remark.
    void expectFileAnswer(const ReceiptFile &f, bool printed) {
        auto outcomes = shop_.outcomes({f});
        const Outcome &o = outcomes.at(f.name);
        EXPECT_EQ(o.responses, 1);
        EXPECT_EQ(o.printed, printed) << o.text;
        if (!printed) {
            EXPECT_THAT(o.text, HasSubstr("Bonul nu a fost tiparit"));
        }
        EXPECT_THAT(filesIn(shop_.scanDir(), f.name, ".preluat"), IsEmpty());
    }
    void expectJsonAnswer(const morvane::testing::HttpReply &reply, const std::string &item,
                          bool printed) {
        auto on = receiptsOf(item);
        ASSERT_LE(on.size(), 1u) << reply.body;
        EXPECT_EQ(!on.empty() && on.front().end == "closed", printed);
        if (printed) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            // A Daisy JSON receipt is answered with the receipts of the Z report only.
            if (family_.shop.type == "datecs") {
                EXPECT_THAT(reply.body, HasSubstr("\"numarBonCurent\": \"" +
                                                  std::to_string(on.front().number) + "\""));
            } else {
                EXPECT_THAT(reply.body, HasSubstr("\"numarTotalBonuriZ\""));
            }
        } else {
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_THAT(reply.body, HasSubstr("Bonul nu a fost tiparit"));
        }
    }

    Family family_;
    Road road_;
    Shop shop_;
    int port_ = 0;
};

class LostAnswerTest : public LostAnswerFixture, public ::testing::TestWithParam<Case> {
protected:
    LostAnswerTest() : LostAnswerFixture(GetParam().family, GetParam().road) {}
    void run();
};

void LostAnswerTest::run() {
    const Lost &lost = GetParam().lost;
    auto driver = startDriver();
    ASSERT_TRUE(driver);
    json fault = lost.fault;
    fault["cmd"] = lost.command ? lost.command : family_.saleCommand;
    ASSERT_TRUE(shop_.fault(fault).value("ok", false)) << fault.dump();

    if (road_ == Road::File) {
        ReceiptFile f{"lost.inp", true, {"LOSTARTA", "LOSTARTB"}};
        shop_.drop({f});
        // The run gives up on the device; once the device answers the other commands, the
        // settling writes the answer the device proves.
        ASSERT_TRUE(shop_.waitForResponses({f}, 300s)) << driver->err();
        EXPECT_EQ(Shop::stopDriver(*driver), 0);
        expectFileAnswer(f, lost.printed);
    } else {
        auto reply = post("LOSTART");
        ASSERT_TRUE(reply) << driver->err();
        EXPECT_EQ(Shop::stopDriver(*driver), 0);
        expectJsonAnswer(*reply, "LOSTART", lost.printed);
        auto kept = filesIn(shop_.dir() / "raspuns", "bon_embedded_", ".json");
        ASSERT_THAT(kept, SizeIs(1));
        EXPECT_EQ(json::parse(readFile(kept.front()))["success"], lost.printed);
    }
    // The receipt opened once, and was cancelled only where it was not closed.
    // (An open whose answer was lost leaves an empty receipt: no item names it.)
    auto on = receiptsOf(road_ == Road::File ? "LOSTARTA" : "LOSTART");
    ASSERT_LE(on.size(), 1u);
    if (on.empty()) {
        EXPECT_FALSE(lost.printed);
    } else {
        EXPECT_EQ(on.front().end, lost.printed ? "closed" : "cancelled");
    }
    expectDeviceSettled();
}

std::vector<Case> cases(bool slow) {
    std::vector<Case> out;
    for (Road road : {Road::File, Road::Json}) {
        // A silent Datecs device costs the exchange three time-outs; a Daisy port is opened
        // again three times first, and a cut at each resend waits for the reconnect gate.
        if (!slow)
            for (const auto &l : kSilent)
                out.push_back({kDatecs, road, l});
        if (slow) {
            for (const auto &l : kSilent)
                out.push_back({kDaisy, road, l});
            for (const auto &l : kCut)
                for (const Family &f : {kDatecs, kDaisy})
                    out.push_back({f, road, l});
        }
    }
    return out;
}

TEST_P(LostAnswerTest, TheAnswerIsWhatTheDeviceProvesOnceItAnswersAgain) { run(); }
INSTANTIATE_TEST_SUITE_P(Points, LostAnswerTest, ::testing::ValuesIn(cases(false)), caseName);

class SlowLostAnswerTest : public LostAnswerTest {};
TEST_P(SlowLostAnswerTest, TheAnswerIsWhatTheDeviceProvesOnceItAnswersAgain) { run(); }
INSTANTIATE_TEST_SUITE_P(Points, SlowLostAnswerTest, ::testing::ValuesIn(cases(true)), caseName);

// Killed after the device closed the receipt; the start's settling then loses its read (the
// device silent on it): the start concludes nothing and keeps the record, and once the device
// answers the receipt is answered as printed, before the next receipt is printed.
struct ReadLost {
    Family family;
    Road road;
    // The settling's read that is lost at the start (one the start itself never sends).
    int command;
};
void PrintTo(const ReadLost &c, std::ostream *os) { *os << c.family.name; }

class SettlingReadLost : public LostAnswerFixture, public ::testing::TestWithParam<ReadLost> {
protected:
    SettlingReadLost() : LostAnswerFixture(GetParam().family, GetParam().road) {}
};

TEST_P(SettlingReadLost, TheRecordStaysUntilTheDeviceAnswers) {
    auto first = startDriver();
    ASSERT_TRUE(first);
    shop_.fault({{"kind", "delay"}, {"cmd", 56}, {"ms", 2500}});
    ReceiptFile f{"kill.inp", true, {"READARTA", "READARTB"}};
    std::thread request;
    if (road_ == Road::File) {
        shop_.drop({f});
    } else {
        request = std::thread([this] {
            try {
                (void)post("READARTA");
            } catch (const std::exception &) {
            }
        });
    }
    ASSERT_TRUE(waitFor(
        [&] {
            auto on = receiptsOf("READARTA");
            return !on.empty() && on.front().end == "closed";
        },
        60s));
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait(30s).has_value());
    if (request.joinable())
        request.join();
    shop_.sim().control({{"op", "clear_faults"}});
    std::this_thread::sleep_for(2500ms);

    shop_.fault({{"kind", "silence"}, {"cmd", GetParam().command}, {"count", 200}});
    auto second = startDriver();
    ASSERT_TRUE(second);
    EXPECT_THAT(second->err(), HasSubstr("rezultatul lui nu s-a putut stabili inca"));
    EXPECT_THAT(filesIn(shop_.dir() / "bonuri-in-curs", "", ".json"), SizeIs(1));
    shop_.sim().control({{"op", "clear_faults"}});
    if (road_ == Road::File) {
        // Settled by the scan loop as soon as the device answers.
        ASSERT_TRUE(shop_.waitForResponses({f}, 120s)) << second->err();
        expectFileAnswer(f, true);
    } else {
        // Settled before the next receipt takes the device; while the link is not back (the
        // reconnect gate) the next receipt is refused unsent.
        std::optional<morvane::testing::HttpReply> next;
        ASSERT_TRUE(waitFor(
            [&] {
                next = post("READNEXT");
                return next && next->status != 400;
            },
            90s, 1s))
            << second->err();
        auto kept = filesIn(shop_.dir() / "raspuns", "bon_embedded_", ".json");
        ASSERT_GE(kept.size(), 2u) << second->err();
        std::sort(kept.begin(), kept.end());
        json settled = json::parse(readFile(kept.front()));
        EXPECT_EQ(settled["statusCode"], 200) << settled.dump();
        EXPECT_EQ(settled["content"]["numarTotalBonuriZ"], "1") << settled.dump();
        if (family_.shop.type == "datecs") {
            EXPECT_EQ(settled["content"]["numarBonCurent"],
                      std::to_string(receiptsOf("READARTA").front().number));
        }
        expectJsonAnswer(*next, "READNEXT", true);
    }
    EXPECT_EQ(Shop::stopDriver(*second), 0);
    EXPECT_THAT(receiptsOf("READARTA"), SizeIs(1));
    expectDeviceSettled();
}

INSTANTIATE_TEST_SUITE_P(Shops, SettlingReadLost,
                         ::testing::Values(ReadLost{kDatecs, Road::File, 76},
                                           ReadLost{kDatecs, Road::Json, 76},
                                           ReadLost{kDaisy, Road::File, 113},
                                           ReadLost{kDaisy, Road::Json, 113}),
                         [](const auto &info) {
                             return std::string(info.param.family.name) +
                                    (info.param.road == Road::Json ? "Json" : "File");
                         });

} // namespace
} // namespace morvane::e2e::lost
