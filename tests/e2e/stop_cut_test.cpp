// A SIGTERM while a receipt of many slow sales prints: the stop waits for the receipt up to its
// limit (60 s; the test build of the driver takes a shorter one from the environment), then
// closes the device link for good under it. From then on nothing reaches the device: no resend,
// no reconnect, no cancel; the receipt gets no answer and keeps its record, and the driver ends
// in order. The next start settles it from the device: the receipt left open is cancelled there
// and answered as not printed, and the ledger holds no second print.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "morvane/testing/http_client.h"
#include "shop.h"

namespace morvane::e2e::stopcut {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

constexpr int kSales = 30;
constexpr int kShortGraceMs = 3000;

enum class Road { File, Json };

struct Case {
    const char *name;
    std::string type;
    int connTimeout;
    int saleCommand;
    Road road;
    // The real driver with its 60 s wait, or the test build with kShortGraceMs.
    bool realGrace;
    int saleDelayMs;
};

std::string caseName(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

// Whether morvane.log holds a record of `level` with the message `msg`.
bool logged(const std::string &log, const std::string &level, const std::string &msg) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        auto record = json::parse(line, nullptr, false);
        if (!record.is_discarded() && record.value("lvl", "") == level &&
            record.value("msg", "") == msg)
            return true;
    }
    return false;
}

ShopSetup setupOf(const Case &c) {
    ShopSetup s{c.type, Wire::Usual, c.connTimeout};
    // The settling's event lines are written in application mode only; standard input stays
    // open, so that the stop is the SIGTERM.
    s.env = {"MORVANE_APP=1"};
    s.stdinPipe = true;
    if (!c.realGrace) {
        s.program = programs().more.at(0);
        s.env.push_back("MORVANE_TEST_DEVICE_IDLE_MS=" + std::to_string(kShortGraceMs));
    }
    return s;
}

class StopCut : public ::testing::TestWithParam<Case> {
protected:
    StopCut() : shop_(setupOf(GetParam())) {}
    ~StopCut() override {
        if (client_.joinable())
            client_.join();
    }

    bool jsonRoad() const { return GetParam().road == Road::Json; }

    void configure() {
        json cfg = shop_.config();
        if (jsonRoad())
            port_ = serveJsonReceipts(cfg);
        shop_.setConfig(cfg);
    }
    std::unique_ptr<Child> startDriver() { return shop_.startReady(port_, 30s); }
    std::string item(int i) const { return "TAIAT" + std::to_string(100 + i); }
    // The receipt of kSales sales; a JSON receipt's client waits in a task of its own and keeps
    // what came back on its connection.
    void send() {
        std::vector<std::string> items;
        for (int i = 0; i < kSales; ++i)
            items.push_back(item(i));
        if (!jsonRoad()) {
            file_ = ReceiptFile{"lung.inp", true, items};
            shop_.drop({file_});
            return;
        }
        std::string products;
        for (const auto &name : items)
            products += (products.empty() ? "" : ",") + std::string("{\"name\":\"") + name +
                        "\",\"quantity\":1,\"price\":2.5,\"vat\":\"1\",\"unit\":\"BUC\"}";
        std::string body =
            "{\"products\":[" + products + "],\"payments\":[{\"paymentType\":\"Cash\"}]}";
        std::promise<std::optional<morvane::testing::HttpReply>> replied;
        reply_ = replied.get_future();
        client_ = std::thread([this, body, replied = std::move(replied)]() mutable {
            morvane::testing::HttpConnection c(port_);
            c.send(morvane::testing::rawRequest(port_, "POST", "/receipts", {}, body));
            replied.set_value(c.read(300s));
        });
    }
    json log() { return shop_.sim().control({{"op", "log"}})["log"]; }
    bool saleReceived() {
        for (const auto &e : log())
            if (e.value("ev", "") == "rx" && e.value("cmd", -1) == GetParam().saleCommand)
                return true;
        return false;
    }
    // The receipts of the ledger that hold this test's items.
    std::vector<LedgerReceipt> receiptsOfTest() {
        std::vector<LedgerReceipt> out;
        for (const auto &r : ledgerReceipts(shop_.ledger()))
            if (!r.items.empty() && r.items.front() == item(0))
                out.push_back(r);
        return out;
    }

    Shop shop_;
    int port_ = 0;
    ReceiptFile file_;
    std::thread client_;
    std::future<std::optional<morvane::testing::HttpReply>> reply_;
};

TEST_P(StopCut, NothingReachesTheDeviceAfterTheWaitAndTheNextStartAnswersTheReceipt) {
    const Case &c = GetParam();
    configure();
    auto first = startDriver();
    ASSERT_TRUE(first);
    shop_.fault(
        {{"kind", "delay"}, {"cmd", c.saleCommand}, {"ms", c.saleDelayMs}, {"count", kSales}});
    // A Daisy start sends command 48 too (its Z-report probe): only this receipt's frames count.
    shop_.sim().control({{"op", "log_reset"}});
    size_t cancelsBefore = shop_.sim().ledger("receipt_cancel").size();
    send();
    ASSERT_TRUE(waitFor([&] { return saleReceived(); }, 30s)) << first->err();
    first->signal(SIGTERM);
    auto code = first->wait(c.realGrace ? 150s : 60s);
    ASSERT_TRUE(code.has_value()) << first->err();
    EXPECT_EQ(*code, 0) << first->err();

    // The stop closed the link once, at the end of its wait, and nothing came after the close:
    // no frame, no new connection. (The simulator notes the close as it sees it.)
    auto isClose = [](const json &e) {
        std::string ev = e.value("ev", "");
        return ev == "close" || ev == "pty_close";
    };
    json events;
    EXPECT_TRUE(waitFor(
        [&] {
            events = log();
            return std::any_of(events.begin(), events.end(), isClose);
        },
        10s));
    double firstSaleAt = -1;
    std::vector<size_t> closes;
    for (size_t i = 0; i < events.size(); ++i) {
        std::string ev = events[i].value("ev", "");
        if (firstSaleAt < 0 && ev == "rx" && events[i].value("cmd", -1) == c.saleCommand)
            firstSaleAt = events[i].value("t", 0.0);
        if (isClose(events[i]))
            closes.push_back(i);
    }
    ASSERT_THAT(closes, SizeIs(1)) << events.dump(1);
    const json &close = events[closes.front()];
    int graceMs = c.realGrace ? 60000 : kShortGraceMs;
    EXPECT_GE(close.value("t", 0.0) - firstSaleAt, graceMs) << close.dump();
    for (size_t i = closes.front() + 1; i < events.size(); ++i) {
        std::string ev = events[i].value("ev", "");
        EXPECT_TRUE(ev != "rx" && ev != "connect" && ev != "pty_open") << events[i].dump();
    }
    // The receipt stays open on the device, cut in the middle of its sales, never cancelled.
    auto cut = receiptsOfTest();
    ASSERT_THAT(cut, SizeIs(1));
    EXPECT_EQ(cut[0].end, "");
    EXPECT_GE(cut[0].items.size(), 1u);
    EXPECT_LT(cut[0].items.size(), static_cast<size_t>(kSales));
    EXPECT_EQ(shop_.sim().ledger("receipt_cancel").size(), cancelsBefore);

    // No answer: no response file, no reply on the connection; the record is left for the next
    // start, and the driver ended in order.
    fs::path responses = shop_.dir() / "raspuns";
    EXPECT_THAT(filesIn(shop_.dir() / "bonuri-in-curs", "", ".json"), SizeIs(1));
    std::string driverLog = shop_.driverLog();
    EXPECT_TRUE(logged(driverLog, "warn",
                       "Casa este inca ocupata dupa " + std::string(c.realGrace ? "1m0s" : "3s") +
                           "; driverul se opreste oricum."));
    EXPECT_TRUE(logged(driverLog, "warn",
                       "Legatura cu casa s-a inchis definitiv in timpul bonului in curs: casei nu "
                       "i se mai trimite nimic, iar rezultatul bonului se stabileste la pornirea "
                       "urmatoare a driverului."));
    EXPECT_THAT(driverLog, Not(HasSubstr("Se incearca reconectarea")));
    EXPECT_THAT(driverLog, Not(HasSubstr("Reconectare reusita")));
    if (jsonRoad()) {
        EXPECT_THAT(filesIn(responses, "bon_embedded_", ".json"), IsEmpty());
        ASSERT_EQ(reply_.wait_for(30s), std::future_status::ready);
        auto reply = reply_.get();
        EXPECT_FALSE(reply.has_value()) << reply->status << " " << reply->body;
        EXPECT_TRUE(logged(driverLog, "info", "Driver oprit."));
        // The HTTP server's graceful stop ran out while the receipt printed: noted, not an
        // error.
        EXPECT_TRUE(logged(driverLog, "info", "Eroare la oprirea serverului HTTP"));
        EXPECT_FALSE(logged(driverLog, "error", "Eroare la oprirea serverului HTTP"));
    } else {
        EXPECT_EQ(shop_.outcomes({file_}).at(file_.name).responses, 0);
        EXPECT_THAT(filesIn(shop_.scanDir(), file_.name + "_", ".preluat"), SizeIs(1));
        EXPECT_TRUE(logged(driverLog, "info", "Driver oprit cu succes."));
    }
    EXPECT_THAT(first->out(), Not(HasSubstr("\"event\":\"receipt_failed\"")));

    // The next start settles the receipt from the device: cancelled there, answered as not
    // printed; nothing printed twice.
    shop_.sim().control({{"op", "clear_faults"}});
    auto second = startDriver();
    ASSERT_TRUE(second);
    ASSERT_TRUE(waitFor(
        [&] { return second->out().find("\"event\":\"receipt_settled\"") != std::string::npos; },
        30s))
        << second->err();
    second->closeStdin();
    EXPECT_EQ(second->wait(90s), 0) << second->err();
    EXPECT_THAT(second->out(), HasSubstr("\"outcome\":\"not_printed\""));
    auto after = receiptsOfTest();
    ASSERT_THAT(after, SizeIs(1));
    EXPECT_EQ(after[0].end, "cancelled");
    EXPECT_THAT(shop_.sim().ledger("receipt_close"), IsEmpty());
    EXPECT_THAT(filesIn(shop_.dir() / "bonuri-in-curs", "", ".json"), IsEmpty());
    std::string remark = "Bonul nu a fost tiparit: driverul s-a oprit inainte ca bonul sa fie "
                         "inchis pe casa. Trimiteti bonul din nou.";
    if (jsonRoad()) {
        auto answers = filesIn(responses, "bon_embedded_", ".json");
        ASSERT_THAT(answers, SizeIs(1));
        json reply = json::parse(readFile(answers.front()));
        EXPECT_EQ(reply["statusCode"], 400);
        EXPECT_EQ(reply["success"], false);
        EXPECT_THAT(reply["errorMessages"][0]["message"].get<std::string>(), HasSubstr(remark));
    } else {
        auto outcome = shop_.outcomes({file_}).at(file_.name);
        EXPECT_EQ(outcome.responses, 1);
        EXPECT_FALSE(outcome.printed);
        EXPECT_THAT(outcome.text, HasSubstr(remark));
        EXPECT_THAT(filesIn(shop_.scanDir(), file_.name + "_", ".preluat"), IsEmpty());
    }
}

const Case kCases[] = {
    {"DatecsTcpFile", "datecs", 2, 49, Road::File, false, 400},
    {"DatecsTcpJson", "datecs", 2, 49, Road::Json, false, 400},
    {"DaisyPtyFile", "daisy", 6, 58, Road::File, false, 400},
    {"DaisyPtyJson", "daisy", 6, 58, Road::Json, false, 400},
    // The real 60 s wait, with the driver the shop runs.
    {"SlowDatecsTcpFileRealWait", "datecs", 3, 49, Road::File, true, 2500},
};

INSTANTIATE_TEST_SUITE_P(Roads, StopCut, ::testing::ValuesIn(kCases), caseName);

} // namespace
} // namespace morvane::e2e::stopcut
