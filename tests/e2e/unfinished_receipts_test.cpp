// A driver killed (SIGKILL) at each step of a receipt, from its take to its response, on every
// road a receipt comes by: a JSON receipt of the HTTP API, a fiscal and a non-fiscal receipt
// file of the scan directory, a receipt file fetched from an FTP server and one uploaded by
// POST /bonuri. The simulator holds the step (it hangs on the command, or runs it and answers
// late); then a start settles what the kill left from the device: a receipt the device closed
// gets its response file as printed, with its numbers; one it never closed (cancelled first
// when still open) gets its response file as not printed; where the device proves neither (the
// test moves its Z period on) a JSON receipt is answered so, and a receipt file stays taken
// and is reported. The simulator's ledger shows no receipt printed twice, none left open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_ftp.h"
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

enum class Road { Json, File, NonFiscalFile, Ftp, Upload };
enum class Expect { Printed, NotPrinted, Unknown };

const char *roadName(Road road) {
    switch (road) {
    case Road::Json:
        return "Json";
    case Road::File:
        return "File";
    case Road::NonFiscalFile:
        return "NonFiscalFile";
    case Road::Ftp:
        return "Ftp";
    case Road::Upload:
        return "Upload";
    }
    return "?";
}

// Where the kill comes, and what the start after it must find.
struct Step {
    const char *name;
    // The command the simulator holds, on a Datecs and on a Daisy device (0: the family's sale).
    int datecs, daisy;
    // true: the command runs and its answer comes late; false: the device hangs on it.
    bool executed;
    // After the kill the Z period moves on, as a Z report on the device's keypad would.
    bool countersMoved;
    Expect expect;
    // Which of the command's frames the simulator holds.
    int nth = 1;
};

// A fiscal receipt: before its open (the state read of a Datecs device, the article
// programming of a Daisy one), at the open, at its first sale, at the close, after the close.
const Step kFiscalSteps[] = {
    {"BeforeTheOpen", 76, 107, false, false, Expect::NotPrinted},
    {"AtTheOpen", 48, 48, false, false, Expect::NotPrinted},
    {"InTheBody", 0, 0, false, false, Expect::NotPrinted},
    {"AtTheClose", 56, 56, false, false, Expect::NotPrinted},
    {"AfterTheClose", 56, 56, true, false, Expect::Printed},
    {"AfterTheCloseThenZ", 56, 56, true, true, Expect::Unknown},
};
// A non-fiscal receipt: once every line went out, it printed whole whoever closes it; whether
// its last line printed, the device does not tell.
const Step kNonFiscalSteps[] = {
    {"AtTheOpen", 38, 38, false, false, Expect::NotPrinted},
    {"InTheBody", 42, 42, false, false, Expect::NotPrinted},
    {"AtTheLastLine", 42, 42, false, false, Expect::Unknown, 2},
    {"AtTheClose", 39, 39, false, false, Expect::Printed},
    {"AfterTheClose", 39, 39, true, false, Expect::Printed},
};
// The roads that bring a receipt file into the scan directory: the steps where their own part
// (the download, the upload) could still matter.
const char *const kIntakeSteps[] = {"BeforeTheOpen", "InTheBody", "AfterTheClose"};
constexpr int kLateAnswerMs = 2500;

struct Case {
    Family family;
    Road road;
    Step step;
};

std::vector<Case> cases(bool slow) {
    std::vector<Case> out;
    for (const auto &f : kFamilies) {
        if (!slow) {
            for (Road road : {Road::Json, Road::File})
                for (const auto &s : kFiscalSteps)
                    out.push_back({f, road, s});
            for (const auto &s : kNonFiscalSteps)
                out.push_back({f, Road::NonFiscalFile, s});
        }
        // The FTP intake's first pass waits out its shortest interval.
        for (Road road : {slow ? Road::Ftp : Road::Upload})
            for (const auto &s : kFiscalSteps)
                for (const char *name : kIntakeSteps)
                    if (std::string(s.name) == name)
                        out.push_back({f, road, s});
    }
    return out;
}

std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    const Case &c = info.param;
    return std::string(c.family.name) + roadName(c.road) + c.step.name;
}

class SettleAfterKill : public ::testing::TestWithParam<Case> {
protected:
    SettleAfterKill() : shop_(GetParam().family.shop) {
        if (road() == Road::NonFiscalFile)
            file_ = ReceiptFile{"kill.inp", false, {"KILLTXTA", "KILLTXTB"}};
    }
    ~SettleAfterKill() override {
        if (request_.joinable())
            request_.join();
    }

    Road road() const { return GetParam().road; }
    bool fiscal() const { return road() != Road::NonFiscalFile; }
    int command() const {
        const Step &s = GetParam().step;
        bool datecs = std::string(GetParam().family.name).starts_with("Datecs");
        int c = datecs ? s.datecs : s.daisy;
        return c ? c : GetParam().family.saleCommand;
    }

    // The driver of the road: embedded with its HTTP server, or resident.
    std::unique_ptr<Child> startDriver() {
        auto driver = shop_.spawnDriver();
        const char *ready =
            road() == Road::Json ? "Serverul web pornit pe" : "A fost pornita scanarea";
        EXPECT_TRUE(driver->waitForErr(ready, 30s)) << driver->err();
        if (port_) {
            EXPECT_TRUE(morvane::testing::waitUntilListening(port_)) << driver->err();
        }
        return driver;
    }
    void configure() {
        json cfg = shop_.config();
        cfg["general"]["generareFisierCuNrBonFiscal"] = true;
        if (road() == Road::Json || road() == Road::Upload) {
            port_ = morvane::testing::freePort();
            cfg["rulare"]["httpPort"] = port_;
        }
        if (road() == Road::Json) {
            cfg["rulare"]["rezident"] = false;
            cfg["rulare"]["embedded"] = true;
        }
        if (road() == Road::Upload)
            cfg["rulare"]["httpServerActiv"] = true;
        if (road() == Road::Ftp) {
            ftp_ = std::make_unique<intake::FakeFtp>();
            cfg["rulare"]["ftpServer"] = ftp_->address();
            cfg["rulare"]["ftpUtilizator"] = "shop";
            cfg["rulare"]["ftpParola"] = "secret";
            cfg["rulare"]["ftpDirectorBonuri"] = "/bonuri";
            cfg["rulare"]["ftpIntervalVerificareInSecunde"] = 5;
        }
        shop_.setConfig(cfg);
    }
    // Sends the receipt by its road; a JSON receipt's request waits in a task of its own for
    // the reply the kill never lets come.
    void send() {
        switch (road()) {
        case Road::File:
        case Road::NonFiscalFile:
            shop_.drop({file_});
            return;
        case Road::Ftp:
            ftp_->put(file_.name, file_.text());
            return;
        case Road::Upload: {
            auto reply = morvane::testing::httpRequest(port_, "POST", "/bonuri?nume=" + file_.name,
                                                       {}, file_.text());
            EXPECT_EQ(reply.status, 200) << reply.body;
            return;
        }
        case Road::Json:
            break;
        }
        std::string body = R"({"products": [{"name": "KILLARTA", "quantity": 1, "price": 2.5,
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
    // The simulator received command `cmd` `nth` times.
    bool frameReceived(int cmd, int nth) {
        json log = shop_.sim().control({{"op", "log"}})["log"];
        int seen = 0;
        for (const auto &e : log)
            if (e.value("ev", "") == "rx" && e.value("cmd", -1) == cmd)
                ++seen;
        return seen >= nth;
    }
    // The receipts of the ledger that hold this test's first item.
    std::vector<LedgerReceipt> receiptsOfItem() {
        std::vector<LedgerReceipt> out;
        for (const auto &r : ledgerReceipts(shop_.ledger()))
            if (std::find(r.items.begin(), r.items.end(), file_.items.front()) != r.items.end())
                out.push_back(r);
        return out;
    }
    void killAtTheStep();
    // What the second start wrote, against the ledger. A receipt file's results are found by
    // the start of its name: "kill.inp", or the name the download or the upload was published
    // under ("kill_FTP_<stamp>.inp", ...).
    void expectWhatTheDeviceProves();

    Shop shop_;
    int port_ = 0;
    ReceiptFile file_{"kill.inp", true, {"KILLARTA", "KILLARTB"}};
    std::unique_ptr<intake::FakeFtp> ftp_;
    std::thread request_;
    std::unique_ptr<Child> second_;
};

// The first driver killed at the step, the second one started (and stopped) after it.
void SettleAfterKill::killAtTheStep() {
    Shop &shop = shop_;
    const Step &step = GetParam().step;
    configure();
    auto first = startDriver();
    ASSERT_TRUE(first);
    json fault = step.executed ? json{{"kind", "delay"}, {"ms", kLateAnswerMs}}
                               : json{{"kind", "syn"}, {"forever", true}};
    fault["cmd"] = command();
    fault["nth"] = step.nth;
    shop.fault(fault);
    // A Daisy start sends command 48 too (its Z-report probe): only this receipt's frames count.
    shop.sim().control({{"op", "log_reset"}});
    send();
    ASSERT_TRUE(waitFor([&] { return frameReceived(command(), step.nth); }, 60s)) << first->err();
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
    shop.sim().control({{"op", "clear_faults"}});
    if (step.executed) // the late answer goes to the dead driver's connection
        std::this_thread::sleep_for(std::chrono::milliseconds(kLateAnswerMs));
    if (step.countersMoved) {
        auto z = shop.deviceState()["zNumber"].get<int>();
        shop.sim().control({{"op", "set"}, {"state", {{"zNumber", z + 1}, {"receiptsInZ", 0}}}});
    }
    second_ = startDriver();
    ASSERT_TRUE(second_);
    second_->closeStdin();
    EXPECT_EQ(second_->wait(90s), 0) << second_->err();
}

void SettleAfterKill::expectWhatTheDeviceProves() {
    Shop &shop = shop_;
    const Case &c = GetParam();
    const ReceiptFile &file = file_;
    Child &second = *second_;
    auto on = receiptsOfItem();
    const Step &step = c.step;
    const char *outcome = step.expect == Expect::Printed      ? "printed"
                          : step.expect == Expect::NotPrinted ? "not_printed"
                                                              : "unknown";
    EXPECT_THAT(second.out(), HasSubstr("\"event\":\"receipt_settled\""));
    EXPECT_THAT(second.out(), HasSubstr("\"outcome\":\"" + std::string(outcome) + "\""));

    // Nothing printed twice, nothing left open; the device closed the receipt only where the
    // answer says printed (a non-fiscal one cut short is closed with what it printed).
    ASSERT_LE(on.size(), 1u);
    bool closed = !on.empty() && on.front().end == "closed";
    bool whole = closed && on.front().items == file.items;
    if (file.fiscal) {
        EXPECT_EQ(closed, step.expect != Expect::NotPrinted);
    } else {
        EXPECT_EQ(whole, step.expect == Expect::Printed);
    }
    for (const auto &r : ledgerReceipts(shop.ledger()))
        EXPECT_FALSE(r.end.empty()) << "receipt " << r.number << " left open";
    EXPECT_THAT(filesIn(shop.dir() / "bonuri-in-curs", "", ".json"), IsEmpty());
    EXPECT_THAT(filesIn(shop.scanDir(), ".morvane-upload-", ""), IsEmpty());

    fs::path responses = shop.dir() / "raspuns";
    std::string remark = "Bonul nu a fost tiparit: driverul s-a oprit inainte ca bonul sa fie "
                         "inchis pe casa. Trimiteti bonul din nou.";
    bool datecs = std::string(c.family.name).starts_with("Datecs");
    std::string receiptNumber = on.empty() ? "" : std::to_string(on.front().number);
    std::string z = std::to_string(shop.deviceState()["zNumber"].get<int>());
    if (c.road == Road::Json) {
        auto answers = filesIn(responses, "bon_embedded_", ".json");
        ASSERT_EQ(answers.size(), 1u);
        json reply = json::parse(readFile(answers.front()));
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
            if (step.expect == Expect::Unknown) {
                EXPECT_EQ(reply["errorMessages"][0]["errorCode"], "OUTCOME_UNKNOWN");
            } else {
                EXPECT_THAT(reply["errorMessages"][0]["message"].get<std::string>(),
                            HasSubstr(remark));
            }
        }
        return;
    }
    auto answers = filesIn(responses, "kill", ".txt");
    auto taken = filesIn(shop.scanDir(), "kill", ".preluat");
    auto numbers = filesIn(responses, "kill", ".nrb");
    if (step.expect == Expect::Unknown) {
        EXPECT_THAT(answers, IsEmpty());
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_THAT(second.err(), HasSubstr("Bonul " + taken.front().filename().string() +
                                            " a fost preluat de o rulare anterioara"));
        return;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_THAT(taken, IsEmpty());
    EXPECT_EQ(filesIn(shop.dir() / "executate", "kill", ".txt").size(), 1u);
    Outcome o = outcomeOf(file, answers);
    if (step.expect == Expect::Printed) {
        EXPECT_TRUE(o.printed) << o.text;
        if (!file.fiscal)
            return;
        ASSERT_EQ(numbers.size(), 1u);
        std::string nrb = readFile(numbers.front());
        EXPECT_THAT(nrb, HasSubstr("|UNIQUE_ID=kill"));
        if (datecs) {
            EXPECT_THAT(nrb, HasSubstr("OK;Z=" + z + "|NR=" + receiptNumber + "|"));
        }
    } else {
        EXPECT_FALSE(o.printed);
        EXPECT_THAT(o.text, HasSubstr(remark));
        EXPECT_THAT(numbers, IsEmpty());
    }
}

TEST_P(SettleAfterKill, TheNextStartWritesWhatTheDeviceProves) {
    killAtTheStep();
    if (HasFatalFailure() || !second_)
        return;
    expectWhatTheDeviceProves();
}

INSTANTIATE_TEST_SUITE_P(Steps, SettleAfterKill, ::testing::ValuesIn(cases(false)), caseName);

// The FTP road: its first pass waits out the shortest FTP interval.
class SlowSettleAfterKill : public SettleAfterKill {};

TEST_P(SlowSettleAfterKill, TheNextStartWritesWhatTheDeviceProves) {
    killAtTheStep();
    if (HasFatalFailure() || !second_)
        return;
    expectWhatTheDeviceProves();
    EXPECT_TRUE(ftp_->files().empty()) << "the server's copy went with the download";
}

INSTANTIATE_TEST_SUITE_P(Steps, SlowSettleAfterKill, ::testing::ValuesIn(cases(true)), caseName);

} // namespace
} // namespace morvane::e2e::settling
