// A driver killed (SIGKILL) at each step of a fiscal receipt, a JSON receipt of the HTTP API or
// a receipt file of the scan directory, while the simulator holds that step (it hangs on the
// command, or runs it and answers late); then a start that settles what the kill left from the
// device's counters: a receipt the device closed gets its response file as printed, with its
// numbers; one it never closed (cancelled first when still open) gets its response file as not
// printed; where the counters prove neither (the test moves them) nothing is written, as before.
// The simulator's ledger shows no receipt printed twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "morvane/testing/http_client.h"
#include "shop.h"

namespace morvane::e2e::settling {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Family {
    const char *name;
    ShopSetup shop;
    int saleCommand;
};

ShopSetup appMode(ShopSetup s) {
    // The settling's event lines are written in application mode only.
    s.env = {"MORVANE_APP=1"};
    s.stdinPipe = true;
    return s;
}

const Family kFamilies[] = {
    {"DatecsTcp", appMode({"datecs", Wire::Usual, 2}), 49},
    {"DaisyPty", appMode({"daisy", Wire::Usual, 6}), 58},
};

enum class Road { Json, File };
enum class Expect { Printed, NotPrinted, Unknown };

// Where the kill comes, and what the start after it must find.
struct Step {
    const char *name;
    int command; // 48 open, 0 the family's sale, 56 close
    // true: the command runs and its answer comes late; false: the device hangs on it.
    bool executed;
    // After the kill the Z period moves on, as a Z report on the device's keypad would.
    bool countersMoved;
    Expect expect;
};

const Step kSteps[] = {
    {"AtTheOpen", 48, false, false, Expect::NotPrinted},
    {"InTheBody", 0, false, false, Expect::NotPrinted},
    {"AtTheClose", 56, false, false, Expect::NotPrinted},
    {"AfterTheClose", 56, true, false, Expect::Printed},
    {"AfterTheCloseThenZ", 56, true, true, Expect::Unknown},
};
constexpr int kLateAnswerMs = 2500;

struct Case {
    Family family;
    Road road;
    Step step;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const auto &f : kFamilies)
        for (Road road : {Road::Json, Road::File})
            for (const auto &s : kSteps)
                out.push_back({f, road, s});
    return out;
}

std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    const Case &c = info.param;
    return std::string(c.family.name) + (c.road == Road::Json ? "Json" : "File") + c.step.name;
}

std::string readAll(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<fs::path> filesIn(const fs::path &dir, const std::string &prefix,
                              const std::string &suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.starts_with(prefix) && n.ends_with(suffix))
            out.push_back(e.path());
    }
    return out;
}

class SettleAfterKill : public ::testing::TestWithParam<Case> {
protected:
    SettleAfterKill() : shop_(GetParam().family.shop) {}

    int command() const {
        const Step &s = GetParam().step;
        return s.command ? s.command : GetParam().family.saleCommand;
    }
    bool jsonRoad() const { return GetParam().road == Road::Json; }

    // The driver of the road: embedded with its HTTP server, or resident.
    std::unique_ptr<Child> startDriver() {
        auto driver = shop_.spawnDriver();
        const char *ready = jsonRoad() ? "Serverul web pornit pe" : "A fost pornita scanarea";
        EXPECT_TRUE(driver->waitForErr(ready, 30s)) << driver->err();
        if (jsonRoad()) {
            EXPECT_TRUE(morvane::testing::waitUntilListening(port_)) << driver->err();
        }
        return driver;
    }
    void configure() {
        json cfg = shop_.config();
        cfg["general"]["generareFisierCuNrBonFiscal"] = true;
        if (jsonRoad()) {
            port_ = morvane::testing::freePort();
            cfg["rulare"]["rezident"] = false;
            cfg["rulare"]["embedded"] = true;
            cfg["rulare"]["httpPort"] = port_;
        }
        shop_.setConfig(cfg);
    }
    // Sends the receipt; a JSON receipt's request waits in a task of its own for the reply the
    // kill never lets come.
    void send() {
        if (!jsonRoad()) {
            shop_.drop({file_});
            return;
        }
        std::string body = R"({"products": [{"name": "KILLART", "quantity": 1, "price": 2.5,
            "vat": "1", "unit": "BUC", "department": 1}], "payments": [{"paymentType": "Cash",
            "amount": 2.5}]})";
        request_ = std::thread([this, body] {
            try {
                (void)morvane::testing::httpRequest(port_, "POST", "/receipts",
                                                    {"Content-Type: application/json"}, body);
            } catch (const std::exception &) {
                // The kill took the connection: no reply, as expected.
            }
        });
    }
    bool frameReceived(int cmd) {
        json log = shop_.sim().control({{"op", "log"}})["log"];
        for (const auto &e : log)
            if (e.value("ev", "") == "rx" && e.value("cmd", -1) == cmd)
                return true;
        return false;
    }
    // The receipts of the ledger that hold this test's item.
    std::vector<LedgerReceipt> receiptsOfItem() {
        std::vector<LedgerReceipt> out;
        for (const auto &r : ledgerReceipts(shop_.ledger()))
            if (std::find(r.items.begin(), r.items.end(), item()) != r.items.end())
                out.push_back(r);
        return out;
    }
    std::string item() const { return jsonRoad() ? "KILLART" : file_.items.front(); }

    ~SettleAfterKill() override {
        if (request_.joinable())
            request_.join();
    }

    Shop shop_;
    int port_ = 0;
    ReceiptFile file_{"kill.inp", true, {"KILLARTA", "KILLARTB"}};
    std::thread request_;
};

TEST_P(SettleAfterKill, TheNextStartWritesWhatTheDeviceProves) {
    const Step &step = GetParam().step;
    configure();
    auto first = startDriver();
    ASSERT_TRUE(first);
    json fault = step.executed ? json{{"kind", "delay"}, {"ms", kLateAnswerMs}}
                               : json{{"kind", "syn"}, {"forever", true}};
    fault["cmd"] = command();
    shop_.fault(fault);
    // A Daisy start sends command 48 too (its Z-report probe): only this receipt's frames count.
    shop_.sim().control({{"op", "log_reset"}});
    send();
    ASSERT_TRUE(waitFor([&] { return frameReceived(command()); }, 30s)) << first->err();
    if (step.executed) {
        ASSERT_TRUE(waitFor(
            [&] {
                auto on = receiptsOfItem();
                return !on.empty() && on.front().end == "closed";
            },
            30s));
    }
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait(30s).has_value());
    shop_.sim().control({{"op", "clear_faults"}});
    if (step.executed) // the late answer goes to the dead driver's connection
        std::this_thread::sleep_for(std::chrono::milliseconds(kLateAnswerMs));
    if (step.countersMoved) {
        auto z = shop_.deviceState()["zNumber"].get<int>();
        shop_.sim().control({{"op", "set"}, {"state", {{"zNumber", z + 1}, {"receiptsInZ", 0}}}});
    }

    auto second = startDriver();
    ASSERT_TRUE(second);
    second->closeStdin();
    EXPECT_EQ(second->wait(90s), 0) << second->err();
    const char *outcome = step.expect == Expect::Printed      ? "printed"
                          : step.expect == Expect::NotPrinted ? "not_printed"
                                                              : "unknown";
    EXPECT_THAT(second->out(), HasSubstr("\"event\":\"receipt_settled\""));
    EXPECT_THAT(second->out(), HasSubstr("\"outcome\":\"" + std::string(outcome) + "\""));

    // Nothing printed twice, nothing left open; the device closed the receipt only where the
    // answer says printed.
    auto on = receiptsOfItem();
    ASSERT_LE(on.size(), 1u);
    bool closed = !on.empty() && on.front().end == "closed";
    EXPECT_EQ(closed, step.expect != Expect::NotPrinted);
    for (const auto &r : ledgerReceipts(shop_.ledger()))
        EXPECT_FALSE(r.end.empty()) << "receipt " << r.number << " left open";
    EXPECT_THAT(filesIn(shop_.dir() / "bonuri-in-curs", "", ".json"), IsEmpty());

    fs::path responses = shop_.dir() / "raspuns";
    std::string remark = "Bonul nu a fost tiparit: driverul s-a oprit inainte ca bonul sa fie "
                         "inchis pe casa. Trimiteti bonul din nou.";
    bool datecs = std::string(GetParam().family.name).starts_with("Datecs");
    std::string receiptNumber = on.empty() ? "" : std::to_string(on.front().number);
    std::string z = std::to_string(shop_.deviceState()["zNumber"].get<int>());
    if (jsonRoad()) {
        auto answers = filesIn(responses, "bon_embedded_", ".json");
        if (step.expect == Expect::Unknown) {
            EXPECT_THAT(answers, IsEmpty());
            return;
        }
        ASSERT_EQ(answers.size(), 1u);
        json reply = json::parse(readAll(answers.front()));
        if (step.expect == Expect::Printed) {
            EXPECT_EQ(reply["statusCode"], 200);
            EXPECT_EQ(reply["success"], true);
            EXPECT_EQ(reply["content"]["numarTotalBonuriZ"], "1");
            if (datecs) {
                EXPECT_EQ(reply["content"]["numarBonCurent"], receiptNumber);
                EXPECT_EQ(reply["content"]["numarRaportZ"], z);
            }
        } else {
            EXPECT_EQ(reply["statusCode"], 400);
            EXPECT_EQ(reply["success"], false);
            EXPECT_THAT(reply["errorMessages"][0]["message"].get<std::string>(), HasSubstr(remark));
        }
        return;
    }
    auto outcomes = shop_.outcomes({file_});
    const Outcome &o = outcomes.at(file_.name);
    auto taken = filesIn(shop_.scanDir(), file_.name + "_", ".preluat");
    auto numbers = filesIn(responses, file_.name + "_", ".nrb");
    if (step.expect == Expect::Unknown) {
        EXPECT_EQ(o.responses, 0);
        EXPECT_EQ(taken.size(), 1u);
        EXPECT_THAT(second->err(), HasSubstr("a fost preluat de o rulare anterioara"));
        return;
    }
    EXPECT_EQ(o.responses, 1);
    EXPECT_THAT(taken, IsEmpty());
    EXPECT_EQ(filesIn(shop_.dir() / "executate", file_.name + "_", ".txt").size(), 1u);
    if (step.expect == Expect::Printed) {
        EXPECT_TRUE(o.printed) << o.text;
        ASSERT_EQ(numbers.size(), 1u);
        std::string nrb = readAll(numbers.front());
        EXPECT_THAT(nrb, HasSubstr("|UNIQUE_ID=" + file_.name + "|"));
        if (datecs) {
            EXPECT_THAT(nrb, HasSubstr("OK;Z=" + z + "|NR=" + receiptNumber + "|"));
        }
    } else {
        EXPECT_FALSE(o.printed);
        EXPECT_THAT(o.text, HasSubstr(remark));
        EXPECT_THAT(numbers, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, SettleAfterKill, ::testing::ValuesIn(cases()), caseName);

} // namespace
} // namespace morvane::e2e::settling
