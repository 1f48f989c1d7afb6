// Remote commands in the built driver, embedded (in process) and resident (command files
// through the scan loop), against the device simulator executable and the fake cloud service:
// every type once with its result, and the faults under which a command must still run at most
// once on the device and end in exactly one confirmed result.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>

#include "cloud_run_fixture.h"
#include "morvane/core/encoding.h"

namespace {

using namespace morvane::cli::testing;
using morvane::cloud::testing::CloudRun;
using morvane::cloud::testing::kReceipt;
using morvane::testing::CommandResultRequest;
using morvane::testing::FakeCloud;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The cloud's schedule twenty times faster: polls every 0.75 s, result retries 0.25 s apart.
const std::string kFast = "MORVANE_TEST_CLOUD_TIME_SCALE=20";
const json kFastHeartbeat = {{"heartbeatSynIntervalInseconds", 5},
                             {"pollingIntervalInSeconds", 15},
                             {"fiscalMemoryIntervalInSeconds", 3600}};
const char *kLost = "Driverul a pornit comanda, dar rezultatul ei s-a pierdut (driverul s-a "
                    "oprit in timpul executiei). Comanda nu se executa din nou; verificati pe "
                    "casa daca s-a executat.";
const char *kNotReached = "Comanda nu s-a executat: driverul s-a oprit inainte ca ea sa ajunga la "
                          "casa de marcat. Comanda nu se executa din nou automat; o puteti "
                          "trimite din nou.";
const char *kNotRun = "Comanda nu s-a executat: driverul s-a oprit in timpul ei, iar casa de "
                      "marcat arata ca nu s-a executat. Comanda nu se executa din nou automat; o "
                      "puteti trimite din nou.";

std::string uuidOf(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "6a1b2c3d-0000-4000-8000-%012d", n);
    return buf;
}

std::string decoded(const json &result) {
    if (!result["responseBase64"].is_string())
        return "";
    return morvane::Base64Decode(result["responseBase64"].get<std::string>())
        .valueOr(std::string());
}

enum class Mode { Embedded, Resident };

// The helpers of the command cases; the mode comes from each fixture's parameter.
class CommandRun : public CloudRun {
public:
    size_t reports(const std::string &kind) {
        size_t n = 0;
        for (const auto &r : sim_->ledger("report"))
            n += r["kind"] == kind;
        return n;
    }
    std::vector<json> ledger(const std::string &op) { return sim_->ledger(op); }

protected:
    virtual bool embedded() const = 0;
    // Holds the device lock as another program would, so that the command cannot reach the
    // device.
    void holdDeviceLock() {
        lockFd_ = ::open((dir_ / "morvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lockFd_, 0);
        // The driver's own reads take the lock for moments.
        ASSERT_TRUE(waitUntil([&] { return flock(lockFd_, LOCK_EX | LOCK_NB) == 0; }, 10s));
    }
    void releaseDeviceLock() {
        if (lockFd_ >= 0)
            ::close(lockFd_);
        lockFd_ = -1;
    }
    void TearDown() override {
        releaseDeviceLock();
        CloudRun::TearDown();
    }
    void configureShop(const json &state = json::object()) {
        configureEnrolledAs(2, embedded(), state);
        // Local users wait for the device up to a minute, as cloud commands in process do.
        json cfg = json::parse(readFile(dir_ / "config.json"));
        cfg["echipament"]["connTimeout"] = 60;
        std::ofstream(dir_ / "config.json") << cfg.dump(2);
    }
    void queue(const std::vector<json> &commands, const json &extra = json::object()) {
        json c = {{"heartbeat", kFastHeartbeat}, {"commandQueue", json(commands)}};
        c.merge_patch(extra);
        control(c);
    }
    std::unique_ptr<Child> startFast() { return startDriver({kFast}); }
    std::vector<CommandResultRequest> confirmed(const std::string &uuid) {
        std::vector<CommandResultRequest> out;
        for (auto &r : fake_.commandResults())
            if (r.uuid == uuid && r.confirmed)
                out.push_back(r);
        return out;
    }
    bool waitConfirmed(const std::string &uuid, size_t count = 1,
                       std::chrono::seconds limit = 60s) {
        return waitUntil([&] { return confirmed(uuid).size() >= count; }, limit);
    }
    std::filesystem::path journalEntry(const std::string &uuid) {
        return dir_ / "cloud-comenzi" / (uuid + ".json");
    }
    void stop(std::unique_ptr<Child> &driver) {
        driver->signal(SIGTERM);
        ASSERT_EQ(driver->wait(60s), 0) << driver->err();
    }
    void kill(std::unique_ptr<Child> &driver) {
        driver->signal(SIGKILL);
        ASSERT_TRUE(driver->wait(30s).has_value());
    }
    void expectNoCommandFileLeft() {
        if (!std::filesystem::exists(dir_ / "bonuri"))
            return;
        for (const auto &e : std::filesystem::directory_iterator(dir_ / "bonuri")) {
            EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith("cloud_")));
        }
    }
    // Every confirmed result of the run, by command: exactly one per attempt at most, and the
    // attempt it names is one the fake handed out.
    void expectOneConfirmedResultPerAttempt() {
        std::map<std::string, int> perAttempt;
        for (const auto &r : fake_.commandResults())
            if (r.confirmed)
                ++perAttempt[r.uuid + "/" + r.body["attemptUuid"].get<std::string>()];
        for (const auto &[attempt, n] : perAttempt)
            EXPECT_EQ(n, 1) << attempt;
    }

    int lockFd_ = -1;
};

class Commands : public CommandRun, public ::testing::WithParamInterface<Mode> {
protected:
    bool embedded() const override { return GetParam() == Mode::Embedded; }
};

// ---- Every type once ----

struct TypeCase {
    std::string type;
    json embeddedContent, residentContent;
    // Checks the confirmed result and what the device did.
    std::function<void(Commands &, const json &result, const std::string &response)> check;
};

TEST_P(Commands, EachOfTheTwelveTypesRunsOnceWithItsResult) {
    const std::string saleObject =
        R"({"products":[{"name":"Paine","quantity":1,"price":2.5,"vat":"1"}],)"
        R"("payments":[{"paymentType":"Cash"}]})";
    const bool emb = embedded();
    auto ok = [](const json &r) {
        EXPECT_TRUE(r["executed"].get<bool>()) << r.dump();
        EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
        EXPECT_FALSE(r.contains("error")) << r.dump();
    };
    // A reply envelope of the driver's handlers with its content.
    auto envelope = [](const std::string &response) {
        json j = json::parse(response, nullptr, false);
        EXPECT_TRUE(j.is_object()) << response;
        EXPECT_EQ(j.value("success", false), true) << response;
        return j;
    };
    // A resident printing command: the response file of its command file.
    auto responseFile = [](const std::string &response, const std::string &letter) {
        EXPECT_THAT(response, StartsWith(letter + ",1,")) << response;
        EXPECT_THAT(response, HasSubstr(",Ok;")) << response;
    };
    std::vector<TypeCase> cases = {
        {"citire_tva", nullptr, nullptr,
         [&](Commands &, const json &r, const std::string &resp) {
             ok(r);
             json j = envelope(resp);
             EXPECT_TRUE(j.dump().find("\"group\"") != std::string::npos) << resp;
         }},
        {"raport_x", nullptr, nullptr,
         [&](Commands &t, const json &r, const std::string &resp) {
             ok(r);
             EXPECT_EQ(t.reports("X"), 1u);
             if (emb)
                 EXPECT_EQ(resp, "{\n \"statusCode\": 200,\n \"success\": true\n}");
             else
                 EXPECT_EQ(resp, "X,1,DT100001,1,Ok;;;;;;;\r\n");
         }},
        {"raport_z", json::object(), json::object(),
         [&](Commands &t, const json &r, const std::string &resp) {
             ok(r);
             EXPECT_EQ(t.reports("Z"), 1u);
             emb ? (void)envelope(resp) : responseFile(resp, "Z");
         }},
        {"modificare_tva",
         {{"rates", {"19", "9", "5", "0", "disabled"}}},
         {{"rates", {"19", "9", "5", "0", "disabled"}}},
         [&](Commands &t, const json &r, const std::string &resp) {
             ok(r);
             envelope(resp);
             auto set = t.ledger("vat_set");
             ASSERT_EQ(set.size(), 1u);
             EXPECT_THAT(set[0]["rates"].dump(), HasSubstr("19.00"));
             EXPECT_THAT(set[0]["rates"].dump(), HasSubstr("100.02"));
         }},
        {"bon_fiscal", json::parse(saleObject), kReceipt,
         [&](Commands &t, const json &r, const std::string &resp) {
             ok(r);
             EXPECT_EQ(t.ledger("receipt_close").size(), 1u);
             if (emb) {
                 EXPECT_THAT(envelope(resp).dump(), HasSubstr("numarBonCurent"));
             } else {
                 responseFile(resp, "S");
             }
         }},
        {"depunere_numerar",
         {{"value", 12.5}},
         {{"value", "12.50"}},
         [&](Commands &t, const json &r, const std::string &resp) {
             ok(r);
             auto in = t.ledger("cash_in");
             ASSERT_EQ(in.size(), 1u);
             EXPECT_THAT(in[0]["amount"].dump(), HasSubstr("12.5"));
             emb ? (void)envelope(resp) : responseFile(resp, "I");
         }},
        {"retragere_numerar",
         {{"value", 2}},
         {{"value", 2}},
         [&](Commands &t, const json &r, const std::string &resp) {
             ok(r);
             auto out = t.ledger("cash_out");
             ASSERT_EQ(out.size(), 1u);
             EXPECT_THAT(out[0]["amount"].dump(), HasSubstr("2"));
             emb ? (void)envelope(resp) : responseFile(resp, "I");
         }},
        {"device_status", nullptr, nullptr,
         [&](Commands &, const json &r, const std::string &resp) {
             ok(r);
             envelope(resp);
         }},
        {"informatii_retea", nullptr, nullptr,
         [&](Commands &, const json &r, const std::string &resp) {
             ok(r);
             envelope(resp);
         }},
        {"sincronizare_data", nullptr, nullptr,
         [&](Commands &t, const json &r, const std::string &resp) {
             if (emb) {
                 EXPECT_FALSE(r["executed"].get<bool>());
                 EXPECT_EQ(r["error"], "Comanda nu este disponibila in modul embedded");
                 EXPECT_TRUE(t.ledger("clock_set").empty());
             } else {
                 ok(r);
                 envelope(resp);
                 EXPECT_EQ(t.ledger("clock_set").size(), 1u);
             }
         }},
        {"ultima_sincronizare_anaf", nullptr, nullptr,
         [&](Commands &, const json &r, const std::string &resp) {
             ok(r);
             envelope(resp);
         }},
        {"driver_logs", nullptr, nullptr,
         [&](Commands &, const json &r, const std::string &resp) {
             ok(r);
             EXPECT_THAT(resp, HasSubstr("Cloud: comanda "));
             EXPECT_LE(resp.size(), 65536u);
         }},
    };
    configureShop();
    std::vector<json> commands;
    for (size_t i = 0; i < cases.size(); ++i) {
        const json &content = emb ? cases[i].embeddedContent : cases[i].residentContent;
        commands.push_back(FakeCloud::command(uuidOf(int(i)), cases[i].type,
                                              content.is_null() ? json() : content));
    }
    queue(commands);
    auto driver = startFast();
    for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_TRUE(waitConfirmed(uuidOf(int(i)))) << cases[i].type << "\n" << driver->err();
    stop(driver);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].type);
        auto results = confirmed(uuidOf(int(i)));
        ASSERT_EQ(results.size(), 1u);
        cases[i].check(*this, results[0].body, decoded(results[0].body));
        // Only the commands that change the device are journaled.
        bool journaled = cases[i].type != "citire_tva" && cases[i].type != "device_status" &&
                         cases[i].type != "informatii_retea" &&
                         cases[i].type != "ultima_sincronizare_anaf" &&
                         cases[i].type != "driver_logs";
        EXPECT_EQ(std::filesystem::exists(journalEntry(uuidOf(int(i)))), journaled);
    }
    expectOneConfirmedResultPerAttempt();
    // No command file stays behind in the scan directory.
    expectNoCommandFileLeft();
}

// ---- Faults ----

TEST_P(Commands, ARedeliveryWhileTheFirstAttemptRunsAndAfterItFinishedIsAnsweredFromTheJournal) {
    // The device takes two seconds over the Z report; the server hands the command out twice
    // in one claim, then once more after the first result came.
    configureShop({{"commandTimeMs", {{"69", 2000}}}});
    const std::string z = uuidOf(1);
    json first = FakeCloud::command(z, "raport_z", nullptr, uuidOf(101));
    json second = FakeCloud::command(z, "raport_z", nullptr, uuidOf(102));
    queue({first, second});
    auto driver = startFast();
    ASSERT_TRUE(waitConfirmed(z, 2)) << driver->err();
    queue({first, second, FakeCloud::command(z, "raport_z", nullptr, uuidOf(103))});
    ASSERT_TRUE(waitConfirmed(z, 3)) << driver->err();
    stop(driver);

    EXPECT_EQ(reports("Z"), 1u);
    auto results = confirmed(z);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].body["attemptUuid"], uuidOf(101));
    EXPECT_EQ(results[1].body["attemptUuid"], uuidOf(102));
    EXPECT_EQ(results[2].body["attemptUuid"], uuidOf(103));
    // The redeliveries get the first attempt's result again.
    for (const auto &r : results) {
        EXPECT_TRUE(r.body["executed"].get<bool>()) << r.body.dump();
        EXPECT_EQ(r.body["responseBase64"], results[0].body["responseBase64"]);
    }
    EXPECT_THAT(readFile(dir_ / "morvane.log"),
                HasSubstr("se retrimite rezultatul salvat, fara o executie noua"));
}

TEST_P(Commands, AResultUploadThatFailsIsSentAgainUntilConfirmed) {
    configureShop();
    const std::string x = uuidOf(2);
    queue({FakeCloud::command(x, "raport_x")},
          {{"faults",
            {{{"kind", "error"},
              {"path", "/commands/*/status"},
              {"status", 500},
              {"code", "internal"}},
             {{"kind", "drop"}, {"path", "/commands/*/status"}},
             {{"kind", "too_many_requests"}, {"path", "/commands/*/status"}}}}});
    auto driver = startFast();
    ASSERT_TRUE(waitConfirmed(x)) << driver->err();
    stop(driver);
    EXPECT_EQ(reports("X"), 1u);
    auto all = fake_.commandResults();
    ASSERT_EQ(all.size(), 4u);
    for (const auto &r : all)
        EXPECT_EQ(r.body, all.back().body);
    EXPECT_TRUE(all.back().confirmed);
    expectOneConfirmedResultPerAttempt();
}

TEST_P(Commands, SlowAResultUploadThatTimesOutIsSentAgain) {
    configureShop();
    const std::string x = uuidOf(3);
    // Longer than the client's 20 s limit of one exchange.
    queue({FakeCloud::command(x, "raport_x")},
          {{"faults", {{{"kind", "slow"}, {"path", "/commands/*/status"}, {"seconds", 25}}}}});
    auto driver = startFast();
    ASSERT_TRUE(waitConfirmed(x, 1, 90s)) << driver->err();
    stop(driver);
    EXPECT_EQ(reports("X"), 1u);
    EXPECT_EQ(fake_.commandResults().size(), 2u);
    EXPECT_THAT(readFile(dir_ / "morvane.log"), HasSubstr("neconfirmat, se reincearca in"));
}

// The driver killed with the command at three points; the server hands it out again with a new
// attempt to the driver started again.
enum class KillPoint { BeforeDevice, DuringDevice, AfterDevice };

class KilledCommands : public Commands {
protected:
    void killAt(KillPoint point) {
        configureShop(point == KillPoint::DuringDevice ? json{{"commandTimeMs", {{"69", 4000}}}}
                                                       : json::object());
        const std::string z = uuidOf(4);
        json faults = json::array();
        if (point == KillPoint::AfterDevice)
            faults.push_back({{"kind", "slow"}, {"path", "/commands/*/status"}, {"seconds", 60}});
        queue({});
        auto driver = startFast();
        ASSERT_TRUE(waitUntil([&] { return !sent("/driver_api/v1/heartbeat").empty(); }, 30s))
            << driver->err();
        if (point == KillPoint::BeforeDevice)
            holdDeviceLock();
        queue({FakeCloud::command(z, "raport_z")}, {{"faults", faults}});
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(journalEntry(z)); }, 30s))
            << driver->err();
        if (point == KillPoint::DuringDevice) {
            ASSERT_TRUE(waitUntil(
                [&] {
                    json log = sim_->control({{"op", "log"}});
                    for (const auto &e : log["log"])
                        if (e.value("ev", "") == "rx" && e.value("cmd", 0) == 69)
                            return true;
                    return false;
                },
                30s));
        }
        if (point == KillPoint::AfterDevice)
            ASSERT_TRUE(waitUntil([&] { return !fake_.commandResults().empty(); }, 30s))
                << driver->err();
        else
            std::this_thread::sleep_for(500ms);
        kill(driver);
        releaseDeviceLock();
        size_t zBefore = reports("Z");

        // Handed out again, with a new attempt, to the driver started again.
        queue({FakeCloud::command(z, "raport_z")}, {{"redeliverAfter", 0}});
        auto again = startFast();
        ASSERT_TRUE(waitConfirmed(z)) << again->err();
        stop(again);

        EXPECT_EQ(reports("Z"), zBefore);
        EXPECT_LE(reports("Z"), 1u);
        auto results = confirmed(z);
        ASSERT_EQ(results.size(), 1u);
        const json &r = results[0].body;
        if (point == KillPoint::AfterDevice) {
            // The result was journaled before the upload began.
            EXPECT_TRUE(r["executed"].get<bool>()) << r.dump();
            EXPECT_EQ(reports("Z"), 1u);
        } else if (point == KillPoint::BeforeDevice) {
            // The start settled it: the command never reached the device.
            EXPECT_FALSE(r["executed"].get<bool>());
            EXPECT_EQ(r["error"], kNotReached);
            EXPECT_EQ(reports("Z"), 0u);
        } else {
            // The start settled it from the Z number: the result says what the device did.
            EXPECT_EQ(r["executed"].get<bool>(), reports("Z") == 1u) << r.dump();
            if (reports("Z") == 0u) {
                EXPECT_EQ(r["error"], kNotRun);
            }
        }
        // No command file of the killed run is printed later.
        expectNoCommandFileLeft();
    }
};

TEST_P(KilledCommands, KilledBeforeTheDeviceWorkTheCommandIsNeverRun) {
    killAt(KillPoint::BeforeDevice);
}
TEST_P(KilledCommands, KilledDuringTheDeviceWorkTheCommandIsNotRunAgain) {
    killAt(KillPoint::DuringDevice);
}
TEST_P(KilledCommands, KilledAfterTheDeviceWorkTheStoredResultIsSent) {
    killAt(KillPoint::AfterDevice);
}

// ---- Settled at the next start ----

// A command killed at each step of its work, embedded (in process) and resident (a command
// file), then a start that settles it against the device before the server hands it out again:
// never reached -> not executed; reached, the device hanging on its command -> not run;
// reached, the device running its command and answering late -> run, the result rebuilt; the
// same, but the Z period moved on after the kill -> nothing proven, the lost-result text.
enum class SettleStep { NotReached, Hangs, RanLate, RanThenZ };

struct SettleCase {
    Mode mode;
    std::string type;
    SettleStep step;
};

class SettledCommands : public CommandRun, public ::testing::WithParamInterface<SettleCase> {
protected:
    bool embedded() const override { return GetParam().mode == Mode::Embedded; }
    Mode mode() const { return GetParam().mode; }
    const SettleCase &param() const { return GetParam(); }
    json content() const {
        const std::string &type = param().type;
        bool emb = mode() == Mode::Embedded;
        if (type == "bon_fiscal")
            return emb ? json::parse(
                             R"({"products":[{"name":"KILLCLOUD","quantity":1,)"
                             R"("price":2.5,"vat":"1"}],"payments":[{"paymentType":"Cash"}]})")
                       : json(std::string("S,1,______,_,__;KILLCLOUD;2.50;1;1;1;1;0;0;;\r\n"
                                          "T,1,______,_,__;\r\n"));
        if (type == "depunere_numerar")
            return {{"value", emb ? json(12.5) : json("12.50")}};
        return json::object();
    }
    // The command whose step the kill interrupts, and which of its frames: a cash command's
    // first 70 is the read of the totals before it.
    json commandFault(json fault) const {
        const std::string &type = param().type;
        fault["cmd"] = type == "raport_z" ? 69 : type == "bon_fiscal" ? 56 : 70;
        fault["nth"] = type == "depunere_numerar" ? 2 : 1;
        return fault;
    }
    // What the device shows of the command: how often it ran.
    size_t ran() {
        const std::string &type = param().type;
        if (type == "raport_z")
            return reports("Z");
        if (type == "depunere_numerar")
            return ledger("cash_in").size();
        return ledger("receipt_close").size();
    }
    // In application mode, whose event lines tell the settling; it ends with its input.
    std::unique_ptr<Child> startApp() {
        return start({},
                     {kFast, "MORVANE_APP=1",
                      "MORVANE_TEST_CLOUD_SERVICE=" + (dir_ / "cloud-service.json").string()},
                     true);
    }
    bool frameSeen(int cmd, int nth) {
        int seen = 0;
        json log = sim_->control({{"op", "log"}});
        for (const auto &e : log["log"])
            seen += e.value("ev", "") == "rx" && e.value("cmd", 0) == cmd;
        return seen >= nth;
    }
};

TEST_P(SettledCommands, TheNextStartStoresWhatTheDeviceProves) {
    const SettleCase &c = param();
    configureEnrolledAs(2, c.mode == Mode::Embedded, json::object());
    json cfg = json::parse(readFile(dir_ / "config.json"));
    cfg["echipament"]["connTimeout"] = 60;
    std::ofstream(dir_ / "config.json") << cfg.dump(2);
    const std::string uuid = uuidOf(40);
    queue({});
    auto driver = startApp();
    ASSERT_TRUE(waitUntil([&] { return !sent("/driver_api/v1/heartbeat").empty(); }, 30s))
        << driver->err();
    if (c.step == SettleStep::NotReached)
        holdDeviceLock();
    else
        sim_->control({{"op", "fault"},
                       {"fault", commandFault(c.step == SettleStep::Hangs
                                                  ? json{{"kind", "syn"}, {"forever", true}}
                                                  : json{{"kind", "delay"}, {"ms", 3000}})}});
    sim_->control({{"op", "log_reset"}});
    queue({FakeCloud::command(uuid, c.type, content())});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(journalEntry(uuid)); }, 30s))
        << driver->err();
    if (c.step == SettleStep::NotReached) {
        std::this_thread::sleep_for(1s);
    } else {
        json f = commandFault(json::object());
        ASSERT_TRUE(waitUntil([&] { return frameSeen(f["cmd"], f["nth"]); }, 30s)) << driver->err();
        if (c.step != SettleStep::Hangs) {
            ASSERT_TRUE(waitUntil([&] { return ran() == 1; }, 30s)) << driver->err();
        }
    }
    kill(driver);
    releaseDeviceLock();
    sim_->control({{"op", "clear_faults"}});
    std::this_thread::sleep_for(3500ms); // a late answer goes to the dead driver's link
    if (c.step == SettleStep::RanThenZ) {
        auto z = sim_->control({{"op", "state"}})["state"]["zNumber"].get<int>();
        sim_->control({{"op", "set"}, {"state", {{"zNumber", z + 1}, {"receiptsInZ", 0}}}});
    }
    const size_t ranBefore = ran();

    queue({FakeCloud::command(uuid, c.type, content())}, {{"redeliverAfter", 0}});
    auto again = startApp();
    ASSERT_TRUE(waitConfirmed(uuid)) << again->err();
    again->closeStdin();
    ASSERT_EQ(again->wait(60s), 0) << again->err();

    const char *outcome = c.step == SettleStep::NotReached ? "not_reached"
                          : c.step == SettleStep::RanThenZ ? "unknown"
                          : c.type == "bon_fiscal"         ? nullptr
                          : c.step == SettleStep::Hangs    ? "not_run"
                                                           : "ran";
    if (outcome) {
        EXPECT_THAT(again->out(), HasSubstr("\"event\":\"cloud_command_settled\""));
        EXPECT_THAT(again->out(), HasSubstr("\"outcome\":\"" + std::string(outcome) + "\""));
    }
    // Nothing ran twice; the result says what the device did.
    EXPECT_EQ(ran(), ranBefore);
    EXPECT_EQ(ran(), c.step == SettleStep::NotReached || c.step == SettleStep::Hangs ? 0u : 1u);
    auto results = confirmed(uuid);
    ASSERT_EQ(results.size(), 1u);
    const json &r = results[0].body;
    const std::string error = r.value("error", "");
    switch (c.step) {
    case SettleStep::NotReached:
        EXPECT_FALSE(r["executed"].get<bool>());
        EXPECT_EQ(error, kNotReached);
        break;
    case SettleStep::Hangs:
        EXPECT_FALSE(r["executed"].get<bool>());
        // A receipt is settled by its own record (cancelled, answered as not printed).
        if (c.type == "bon_fiscal") {
            EXPECT_THAT(error, HasSubstr("Bonul nu a fost tiparit")) << r.dump();
        } else {
            EXPECT_EQ(error, kNotRun);
        }
        break;
    case SettleStep::RanLate: {
        EXPECT_TRUE(r["executed"].get<bool>()) << r.dump();
        EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
        std::string response = decoded(r);
        if (c.mode == Mode::Resident) {
            EXPECT_THAT(response, HasSubstr(",Ok;")) << response;
        } else if (c.type == "bon_fiscal") {
            EXPECT_THAT(response, HasSubstr("numarBonCurent")) << response;
        } else if (c.type == "depunere_numerar") {
            EXPECT_THAT(response, HasSubstr("\"cashIn\"")) << response;
        }
        break;
    }
    case SettleStep::RanThenZ:
        EXPECT_FALSE(r["executed"].get<bool>());
        // A receipt is answered by its own record: its outcome cannot be told, check the
        // device.
        if (c.type == "bon_fiscal" && c.mode == Mode::Embedded) {
            EXPECT_THAT(error, HasSubstr("Rezultatul bonului nu se poate stabili")) << r.dump();
        } else {
            EXPECT_EQ(error, kLost);
        }
        break;
    }
    expectNoCommandFileLeft();
    // Nothing left open on the device.
    EXPECT_TRUE(ledger("receipt_open").size() ==
                ledger("receipt_close").size() + ledger("receipt_cancel").size());
}

std::vector<SettleCase> settleCases() {
    std::vector<SettleCase> out;
    for (Mode m : {Mode::Embedded, Mode::Resident})
        for (const char *type : {"raport_z", "bon_fiscal", "depunere_numerar"})
            for (SettleStep s : {SettleStep::NotReached, SettleStep::Hangs, SettleStep::RanLate,
                                 SettleStep::RanThenZ})
                out.push_back({m, type, s});
    return out;
}

std::string settleName(const ::testing::TestParamInfo<SettleCase> &info) {
    const char *steps[] = {"NotReached", "Hangs", "RanLate", "RanThenZ"};
    std::string type;
    for (char ch : info.param.type)
        if (ch != '_')
            type += ch;
    return std::string(info.param.mode == Mode::Embedded ? "Embedded" : "Resident") + "_" + type +
           "_" + steps[int(info.param.step)];
}

INSTANTIATE_TEST_SUITE_P(Steps, SettledCommands, ::testing::ValuesIn(settleCases()), settleName);

TEST_P(Commands, AnUnwritableJournalKeepsEveryDeviceCommandFromRunning) {
    configureShop();
    // A file where the journal's folder belongs: nothing can be written there, not even by root.
    std::ofstream(dir_ / "cloud-comenzi") << "x";
    const std::string z = uuidOf(5), status = uuidOf(6);
    queue({FakeCloud::command(z, "raport_z"), FakeCloud::command(status, "device_status")});
    auto driver = startFast();
    ASSERT_TRUE(waitConfirmed(z)) << driver->err();
    ASSERT_TRUE(waitConfirmed(status)) << driver->err();
    stop(driver);
    EXPECT_EQ(reports("Z"), 0u);
    auto r = confirmed(z)[0].body;
    EXPECT_FALSE(r["executed"].get<bool>());
    EXPECT_THAT(r["error"].get<std::string>(),
                StartsWith("Comanda nu s-a executat: jurnalul local al comenzilor Cloud nu "
                           "poate fi scris ("));
    // A command that only reads the device does not need the journal.
    EXPECT_TRUE(confirmed(status)[0].body["success"].get<bool>());
}

// ---- A full disk ----

// A mount namespace of this test process (each case runs in a process of its own), made while
// it has one thread, as a namespace of its own needs: the driver inherits it, and a tmpfs
// mounted in it goes with the process.
const bool kOwnMountNamespace = [] {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// The response folder or the journal's folder on a small tmpfs of its own, filled to the last
// byte and freed again.
class FullDiskRun : public CommandRun {
protected:
    void TearDown() override {
        if (!tmpfs_.empty()) {
            fill(false);
            ::umount2(tmpfs_.c_str(), MNT_DETACH);
        }
        CommandRun::TearDown();
    }
    // False when this computer lets no test mount a tmpfs.
    bool mountSmall(const std::string &folder) {
        if (!kOwnMountNamespace)
            return false;
        std::filesystem::path at = dir_ / folder;
        std::filesystem::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
            return false;
        tmpfs_ = at.string();
        return true;
    }
    void fill(bool full) {
        std::filesystem::path filler = std::filesystem::path(tmpfs_) / ".plin";
        if (!full) {
            std::error_code ec;
            std::filesystem::remove(filler, ec);
            return;
        }
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(65536, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    size_t logged(const std::string &text) {
        size_t n = 0;
        for (const auto &m : logMessages())
            n += m.find(text) != std::string::npos;
        return n;
    }
    // The entry of `uuid` as it is on disk: whole JSON, never emptied.
    json entryOnDisk(const std::string &uuid) {
        json j = json::parse(readFile(journalEntry(uuid)), nullptr, false);
        EXPECT_TRUE(j.is_object()) << "entry " << uuid << ": " << readFile(journalEntry(uuid));
        return j;
    }
    // Every result the fake confirmed for `uuid` says the same of whether it ran.
    void expectNoContradiction(const std::string &uuid) {
        auto results = confirmed(uuid);
        for (const auto &r : results)
            EXPECT_EQ(r.body["executed"], results.front().body["executed"]) << r.body.dump();
    }

    std::string tmpfs_;
};

class FullResponseFolder : public FullDiskRun, public ::testing::WithParamInterface<Mode> {
protected:
    bool embedded() const override { return GetParam() == Mode::Embedded; }
};

// The receipt prints once and the cloud gets its result at once from what the device did,
// while its response file cannot be written; a device_status behind it is answered too; the
// start after space returned does not call the printed command file unexecuted, and a
// redelivery gets the same result.
TEST_P(FullResponseFolder, APrintedCommandIsAnsweredAtOnceFromWhatTheDeviceDid) {
    configureShop();
    if (!mountSmall("raspuns"))
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    fill(true);
    const std::string bon = uuidOf(60), status = uuidOf(61);
    json content =
        embedded() ? json::parse(R"({"products":[{"name":"Paine","quantity":1,)"
                                 R"("price":2.5,"vat":"1"}],"payments":[{"paymentType":"Cash"}]})")
                   : json(kReceipt);
    queue({FakeCloud::command(bon, "bon_fiscal", content, uuidOf(160)),
           FakeCloud::command(status, "device_status")});
    auto driver = startFast();
    ASSERT_TRUE(waitConfirmed(bon)) << driver->err();
    ASSERT_TRUE(waitConfirmed(status)) << driver->err();
    const json first = confirmed(bon)[0].body;
    EXPECT_TRUE(first["executed"].get<bool>()) << first.dump();
    EXPECT_TRUE(first["success"].get<bool>()) << first.dump();
    if (embedded()) {
        EXPECT_THAT(decoded(first), HasSubstr("numarBonCurent"));
    } else {
        EXPECT_THAT(decoded(first), HasSubstr(",Ok;"));
    }
    EXPECT_TRUE(confirmed(status)[0].body["success"].get<bool>());
    EXPECT_TRUE(entryOnDisk(bon).contains("result"));
    stop(driver);

    fill(false);
    queue({FakeCloud::command(bon, "bon_fiscal", content, uuidOf(161))});
    auto again = startFast();
    ASSERT_TRUE(waitConfirmed(bon, 2)) << again->err();
    stop(again);
    EXPECT_EQ(ledger("receipt_close").size(), 1u);
    auto results = confirmed(bon);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].body["attemptUuid"], uuidOf(161));
    EXPECT_EQ(results[1].body["responseBase64"], first["responseBase64"]);
    EXPECT_EQ(logged("sters fara executie"), 0u);
    if (!embedded()) {
        // The command file's record kept its outcome: the next start writes its response
        // file from it.
        EXPECT_EQ(logged("are acum raspunsul scris"), 1u);
        EXPECT_EQ(logged(" nu a putut fi scris; rezultatul ei se trimite asa cum l-a dat"), 1u);
    }
    // Neither run waited for a response file at its stop.
    EXPECT_EQ(logged("raspunsul comenzii pornite nu a venit"), 0u);
    expectNoCommandFileLeft();
    expectOneConfirmedResultPerAttempt();
}

INSTANTIATE_TEST_SUITE_P(BothModes, FullResponseFolder,
                         ::testing::Values(Mode::Embedded, Mode::Resident),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return std::string(info.param == Mode::Embedded ? "Embedded"
                                                                             : "Resident");
                         });

class FullResponseFolderResident : public FullDiskRun {
protected:
    bool embedded() const override { return false; }
    std::vector<std::string> commandResponses() {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir_ / "raspuns"))
            if (std::string name = e.path().filename().string();
                name.starts_with("cloud_") && name.ends_with(".txt"))
                out.push_back(name);
        return out;
    }
};

// The running driver writes a command file's response file from its record once space
// returns (no restart needed): the same lines the cloud got, once; the command file leaves the
// scan directory; the device closed one receipt; a redelivery gets the same result.
TEST_F(FullResponseFolderResident, TheRunningDriverWritesTheResponseFileOnceSpaceReturns) {
    configureShop();
    if (!mountSmall("raspuns"))
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    fill(true);
    const std::string bon = uuidOf(62);
    queue({FakeCloud::command(bon, "bon_fiscal", json(kReceipt), uuidOf(162))});
    auto driver = startFast();
    ASSERT_TRUE(waitConfirmed(bon)) << driver->err();
    const json first = confirmed(bon)[0].body;
    EXPECT_TRUE(first["executed"].get<bool>()) << first.dump();
    EXPECT_TRUE(commandResponses().empty());

    fill(false);
    ASSERT_TRUE(waitUntil([&] { return !commandResponses().empty(); }, 30s)) << driver->err();
    auto responses = commandResponses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(readFile(dir_ / "raspuns" / responses[0]), decoded(first));
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto &e : std::filesystem::directory_iterator(dir_ / "bonuri"))
                if (e.path().filename().string().starts_with("cloud_"))
                    return false;
            return true;
        },
        10s));
    queue({FakeCloud::command(bon, "bon_fiscal", json(kReceipt), uuidOf(163))});
    ASSERT_TRUE(waitConfirmed(bon, 2)) << driver->err();
    stop(driver);
    EXPECT_EQ(confirmed(bon)[1].body["responseBase64"], first["responseBase64"]);
    EXPECT_EQ(ledger("receipt_close").size(), 1u);
    EXPECT_EQ(commandResponses().size(), 1u);
    EXPECT_EQ(logged("are acum raspunsul scris"), 1u);
    // The command file's record went with its last result file.
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir_ / "bonuri-in-curs", ec))
        EXPECT_FALSE(e.path().filename().string().ends_with(".json")) << e.path();
    expectNoCommandFileLeft();
    expectOneConfirmedResultPerAttempt();
}

// The journal's folder fills while a report prints: its result is kept in memory and sent
// only once the journal holds it, so that no later answer contradicts it; a restart while the
// disk is still full keeps the entry as it was (whole) and answers from what the device proves.
struct FullJournalCase {
    Mode mode;
    std::string type; // "raport_x": nothing proves it after a restart; "raport_z": its Z number
    bool restartWhileFull;
};

class FullJournalFolder : public FullDiskRun,
                          public ::testing::WithParamInterface<FullJournalCase> {
protected:
    bool embedded() const override { return GetParam().mode == Mode::Embedded; }
};

TEST_P(FullJournalFolder, AResultIsSentOnceTheJournalHoldsItAndNeverContradicted) {
    const FullJournalCase &c = GetParam();
    configureShop({{"commandTimeMs", {{"69", 3000}}}});
    if (!mountSmall("cloud-comenzi"))
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    const std::string uuid = uuidOf(70);
    const std::string kind = c.type == "raport_x" ? "X" : "Z";
    const char *waits = "se trimite dupa ce este scris in jurnal";
    queue({FakeCloud::command(uuid, c.type, c.type == "raport_z" ? json::object() : json())});
    auto driver = startFast();
    // Full once the command has reached the device.
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::filesystem::exists(journalEntry(uuid)) &&
                   readFile(journalEntry(uuid)).find("\"reached\":true") != std::string::npos;
        },
        30s))
        << driver->err();
    fill(true);
    ASSERT_TRUE(waitUntil([&] { return logged(waits) >= 1; }, 30s)) << driver->err();
    EXPECT_EQ(reports(kind), 1u);
    // Polls go by (0.75 s apart); nothing is told while the journal cannot hold the result.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(confirmed(uuid).empty());

    if (c.restartWhileFull) {
        stop(driver);
        EXPECT_FALSE(entryOnDisk(uuid).contains("result"));
        queue({FakeCloud::command(uuid, c.type, c.type == "raport_z" ? json::object() : json())},
              {{"redeliverAfter", 0}});
        driver = startFast();
        if (!embedded()) {
            // Its response file, in the response folder that has room, proves it.
            ASSERT_TRUE(waitConfirmed(uuid)) << driver->err();
        } else {
            // What the start settles (the Z number proves the Z report; nothing proves the X
            // report: the lost-result text) is kept, and sent once it is written.
            ASSERT_TRUE(waitUntil([&] { return logged(waits) >= 2; }, 30s)) << driver->err();
            std::this_thread::sleep_for(2s);
            EXPECT_TRUE(confirmed(uuid).empty());
        }
        // The entry on disk stays whole, as the first run wrote it.
        EXPECT_TRUE(entryOnDisk(uuid).contains("device"));
    }
    fill(false);
    ASSERT_TRUE(waitConfirmed(uuid)) << driver->err();
    if (embedded() && c.type == "raport_x" && c.restartWhileFull) {
        EXPECT_EQ(confirmed(uuid)[0].body["error"], kLost);
    }
    // What was kept in memory is written once there is room (a resident driver started again
    // had nothing to keep: the response file answered).
    if (embedded() || !c.restartWhileFull) {
        ASSERT_TRUE(waitUntil(
            [&] {
                json e = entryOnDisk(uuid);
                return e.contains("result") || e["device"].value("finished", false);
            },
            30s));
    }
    // A later redelivery is answered from the journal, alike.
    queue({FakeCloud::command(uuid, c.type, c.type == "raport_z" ? json::object() : json()),
           FakeCloud::command(uuid, c.type, c.type == "raport_z" ? json::object() : json(),
                              uuidOf(171))});
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto &r : confirmed(uuid))
                if (r.body["attemptUuid"] == uuidOf(171))
                    return true;
            return false;
        },
        30s))
        << driver->err();
    stop(driver);

    EXPECT_EQ(reports(kind), 1u);
    auto results = confirmed(uuid);
    const bool told = !(embedded() && c.type == "raport_x" && c.restartWhileFull);
    EXPECT_EQ(results.front().body["executed"].get<bool>(), told) << results.front().body.dump();
    expectNoContradiction(uuid);
    expectOneConfirmedResultPerAttempt();
}

std::vector<FullJournalCase> fullJournalCases() {
    std::vector<FullJournalCase> out;
    for (Mode m : {Mode::Embedded, Mode::Resident})
        for (const char *type : {"raport_x", "raport_z"})
            for (bool restart : {false, true})
                out.push_back({m, type, restart});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, FullJournalFolder, ::testing::ValuesIn(fullJournalCases()),
                         [](const ::testing::TestParamInfo<FullJournalCase> &info) {
                             const FullJournalCase &c = info.param;
                             return std::string(c.mode == Mode::Embedded ? "Embedded"
                                                                         : "Resident") +
                                    (c.type == "raport_x" ? "_X" : "_Z") +
                                    (c.restartWhileFull ? "_RestartWhileFull" : "_SpaceBack");
                         });

std::string modeName(const ::testing::TestParamInfo<Mode> &info) {
    return info.param == Mode::Embedded ? "Embedded" : "Resident";
}
INSTANTIATE_TEST_SUITE_P(BothModes, Commands, ::testing::Values(Mode::Embedded, Mode::Resident),
                         modeName);
INSTANTIATE_TEST_SUITE_P(BothModes, KilledCommands,
                         ::testing::Values(Mode::Embedded, Mode::Resident), modeName);

} // namespace
