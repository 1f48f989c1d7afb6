// The built driver supervised as the application does it, against the device simulator
// executable: its start and "ready", the stop by the end of its input (also in the middle of a
// receipt), a frozen driver killed at the grace, a driver killed from outside, an unconfigured
// working directory, a device that cannot be reached, a stop while connecting, and the refusals
// of the register. The page's commands (AppCore) and the event pump with a recording sink are in
// the path, as in the application.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_testing.h"
#include "morvane/app/app_core.h"
#include "morvane/app/driver_process.h"
#include "morvane/app/event_pump.h"
#include "shop.h"

namespace morvane::app {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = DriverState::Kind;

const std::string kToken = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A loopback port that accepts connections and never answers.
class SilentPeer {
public:
    SilentPeer() : fd_(listenOnLoopback(4, port_)) {}
    int port() const { return port_; }

private:
    int port_ = 0;
    OwnedFd fd_;
};

class Supervision : public LeavesNothing {
protected:
    // The application's core around the driver (or the wrapper that runs it) in `dir`.
    void make(const fs::path &dir, std::chrono::milliseconds grace = 75s,
              const std::string &program = morvane::testing::programs().morvane) {
        SupervisorTiming timing;
        timing.stopGrace = grace;
        pump_ = std::make_unique<EventPump>(sink_, [] { return NotificationSwitches{}; });
        auto toPump = pump_->listener();
        core_ =
            std::make_unique<AppCore>(AppCoreOptions{program, dir.string(), kToken,
                                                     [this, toPump](const SupervisorMessage &m) {
                                                         recorder_.listener()(m);
                                                         toPump(m);
                                                     },
                                                     timing});
    }
    std::string exitCodeWrapper(const fs::path &dir) {
        return testing::exitCodeWrapper(dir, morvane::testing::programs().morvane);
    }
    std::optional<StopReason> stopped(std::chrono::milliseconds limit = 90s) {
        auto s = recorder_.waitForState(Kind::Stopped, limit);
        return s ? s->reason : std::nullopt;
    }
    // Whether the event `name` came (it follows the state it causes, so it is waited for).
    bool sawEvent(const std::string &name, std::chrono::milliseconds limit = 5s) {
        return recorder_
            .waitFor(
                [&](const SupervisorMessage &m) {
                    return m.kind == SupervisorMessage::Kind::Event && m.event.event == name;
                },
                limit)
            .has_value();
    }
    // Whether the pump made the call `call` (it runs on its own thread).
    bool sinkGot(const std::string &call) {
        return eventually([&] {
            auto calls = sink_.calls();
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        });
    }
    void TearDown() override {
        if (core_)
            core_->supervisor().stop_driver();
    }

    RecordingSink sink_;
    Recorder recorder_;
    std::unique_ptr<EventPump> pump_;
    std::unique_ptr<AppCore> core_;
};

TEST_F(Supervision, TheDriverRunsAndStopsAtTheEndOfItsInputWithExitCodeZero) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 3});
    make(shop.dir(), 75s, exitCodeWrapper(shop.dir()));
    EXPECT_EQ(*WriteJson(core_->driver_status()), R"({"state":"stopped","reason":null})");
    ASSERT_TRUE(core_->driver_start().ok());
    EXPECT_EQ(core_->driver_start().error().text(), "Driverul rulează deja.");
    auto running = recorder_.waitForState(Kind::Running, 60s);
    ASSERT_TRUE(running) << ::testing::PrintToString(core_->supervisor().log_lines());
    EXPECT_EQ(running->mode, "rezident");
    EXPECT_EQ(running->model, "FP-700");
    EXPECT_EQ(running->serial_number, "DT100001");
    ASSERT_TRUE(running->app_port);
    EXPECT_GT(*running->app_port, 0u);
    EXPECT_TRUE(sawEvent("ready"));

    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(*WriteJson(core_->driver_stop()), "null");
    EXPECT_EQ(*WriteJson(core_->driver_status()), R"({"state":"stopping"})");
    EXPECT_EQ(stopped(), StopReason::Requested());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    EXPECT_TRUE(sawEvent("stopping"));
    EXPECT_EQ(readText(shop.dir() / "driver-exit-code"), "0\n");
    EXPECT_TRUE(sinkGot("tooltip Morvane: driverul rulează"));
    EXPECT_TRUE(sinkGot("toggle Driverul se oprește... (disabled)"));
    auto logs = core_->supervisor().log_lines();
    EXPECT_THAT(logs, Contains(HasSubstr("A fost pornita scanarea")));
    EXPECT_EQ(core_->driver_logs().items().size(), logs.size());
}

// A receipt in the middle of printing when the stop comes: the driver finishes it, says
// "stopping" and exits with 0; the receipt is printed once.
TEST_F(Supervision, AStopInTheMiddleOfAReceiptLetsItFinish) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 6});
    make(shop.dir(), 75s, exitCodeWrapper(shop.dir()));
    ASSERT_TRUE(core_->driver_start().ok());
    ASSERT_TRUE(recorder_.waitForState(Kind::Running, 60s));
    ASSERT_TRUE(
        shop.fault({{"kind", "delay"}, {"cmd", 49}, {"nth", 2}, {"ms", 2000}}).value("ok", false));
    auto files = e2e::receiptStream("m", 1, 3);
    shop.drop(files);
    ASSERT_TRUE(eventually([&] { return shop.sim().ledger("sale").size() >= 2; }, 30s));
    core_->driver_stop();
    EXPECT_EQ(stopped(), StopReason::Requested());
    EXPECT_TRUE(sawEvent("stopping"));
    EXPECT_EQ(readText(shop.dir() / "driver-exit-code"), "0\n");
    auto outcomes = shop.outcomes(files);
    EXPECT_THAT(e2e::exactlyOnceViolations(files, outcomes, shop.ledger()), ::testing::IsEmpty());
    EXPECT_TRUE(outcomes["m000.inp"].printed) << outcomes["m000.inp"].text;
}

// A driver frozen by SIGSTOP never reads the end of its input: the kill at the grace ends it.
TEST_F(Supervision, AFrozenDriverIsKilledAtTheGrace) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 3});
    make(shop.dir(), 3s);
    ASSERT_TRUE(core_->driver_start().ok());
    ASSERT_TRUE(recorder_.waitForState(Kind::Running, 60s));
    auto pids = childrenNamed("morvane");
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);
    auto asked = std::chrono::steady_clock::now();
    core_->driver_stop();
    EXPECT_EQ(stopped(), StopReason::Requested());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_FALSE(sawEvent("stopping", 0ms));
}

// Killed from outside: Failed without a code, the notification and the tooltip of a failure,
// no restart by itself; a new start runs.
TEST_F(Supervision, ADriverKilledFromOutsideFailsAndStaysStoppedUntilStartedAgain) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 3});
    make(shop.dir());
    ASSERT_TRUE(core_->driver_start().ok());
    ASSERT_TRUE(recorder_.waitForState(Kind::Running, 60s));
    auto pids = childrenNamed("morvane");
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    auto reason = stopped(20s);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind, StopReason::Kind::Failed);
    EXPECT_EQ(reason->code, std::nullopt);
    EXPECT_FALSE(reason->message.empty());
    RecordProperty("message", reason->message);
    EXPECT_TRUE(sinkGot("notify Driverul Morvane s-a oprit | " + reason->message));
    EXPECT_TRUE(sinkGot("tooltip Morvane: driverul s-a oprit cu eroare"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(recorder_.states().size(), 3u) << "no start of its own";
    EXPECT_TRUE(childrenNamed("morvane").empty());

    recorder_.clear();
    ASSERT_TRUE(core_->driver_start().ok());
    ASSERT_TRUE(recorder_.waitForState(Kind::Running, 60s));
    core_->supervisor().stop_driver();
    EXPECT_EQ(core_->supervisor().driver_state_snapshot(),
              DriverState::Stopped(StopReason::Requested()));
}

TEST_F(Supervision, AnEmptyWorkingDirectoryNeedsConfiguration) {
    morvane::testing::TempDir empty("morvane-app-empty");
    make(empty.path());
    ASSERT_TRUE(core_->driver_start().ok());
    EXPECT_EQ(stopped(60s), StopReason::NeedsConfiguration());
    EXPECT_TRUE(sawEvent("needs_configuration"));
    EXPECT_TRUE(fs::exists(empty.path() / "config.json"));
    EXPECT_TRUE(sinkGot("tooltip Morvane: driverul este oprit"));
}

TEST_F(Supervision, AnUnreachableDeviceFailsWithTheDriversConnectionError) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 2});
    json cfg = shop.config();
    cfg["echipament"]["port"] = "tcp://127.0.0.1:1";
    shop.setConfig(cfg);
    make(shop.dir());
    ASSERT_TRUE(core_->driver_start().ok());
    auto reason = stopped(60s);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind, StopReason::Kind::Failed);
    EXPECT_EQ(reason->code, 1);
    EXPECT_THAT(reason->message, StartsWith("Problema la conectarea dispozitivului: "));
    RecordProperty("message", reason->message);
    std::string cause = reason->message.substr(reason->message.find(": ") + 2);
    EXPECT_FALSE(cause.empty());
    EXPECT_THAT(core_->supervisor().log_lines(),
                Contains(::testing::AllOf(HasSubstr("Problema la conectarea dispozitivului!"),
                                          HasSubstr(cause))));
}

TEST_F(Supervision, AStopWhileConnectingIsRequested) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 2});
    SilentPeer peer;
    json cfg = shop.config();
    cfg["echipament"]["port"] = "tcp://127.0.0.1:" + std::to_string(peer.port());
    cfg["echipament"]["connTimeout"] = 60;
    shop.setConfig(cfg);
    make(shop.dir());
    ASSERT_TRUE(core_->driver_start().ok());
    ASSERT_TRUE(recorder_.waitFor(
        [](const SupervisorMessage &m) {
            return m.kind == SupervisorMessage::Kind::Log &&
                   m.log.find("Se incearca conectarea la dispozitivul fiscal") != std::string::npos;
        },
        60s));
    auto asked = std::chrono::steady_clock::now();
    core_->driver_stop();
    EXPECT_EQ(stopped(), StopReason::Requested());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
}

// The machine commands of application mode through one-shot runs: the answer is one JSON object
// on standard output, the configuration written through standard input.
TEST_F(Supervision, MachineCommandsRunAsOneShotRuns) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 3});
    const std::string &driver = morvane::testing::programs().morvane;
    auto got = run_driver_command(driver, {"-config-get"}, shop.dir().string(), std::nullopt, 20s);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->code, 0) << got->stderr_text;
    json answer = json::parse(got->stdout_text);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["config_exists"], true);
    json cfg = answer["config"];
    cfg["echipament"]["connTimeout"] = 7;
    auto set = run_driver_command(driver, {"-config-set"}, shop.dir().string(), cfg.dump(), 20s);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->code, 0) << set->stdout_text << set->stderr_text;
    EXPECT_EQ(json::parse(set->stdout_text), json::parse(R"({"ok":true})"));
    EXPECT_EQ(shop.config()["echipament"]["connTimeout"], 7);
    auto ports =
        run_driver_command(driver, {"-ports", "-json"}, shop.dir().string(), std::nullopt, 20s);
    ASSERT_TRUE(ports.ok());
    EXPECT_EQ(json::parse(ports->stdout_text)["ok"], true);
    // Refused input is answered with exit code 2 and the driver's reason.
    auto bad =
        run_driver_command(driver, {"-config-set"}, shop.dir().string(), std::string("{}"), 20s);
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->code, 2);
    EXPECT_EQ(json::parse(bad->stdout_text)["ok"], false);
}

TEST_F(Supervision, TheRegisterRefusesWhatCannotShareTheDevice) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 3});
    make(shop.dir());
    ASSERT_TRUE(core_->driver_start().ok());
    EXPECT_EQ(begin_wizard_use(core_->mark(), core_->supervisor()).error().text(),
              "Driverul pornește sau se oprește. Încercați din nou.");
    EXPECT_EQ(core_->driver_start().error().text(), "Driverul rulează deja.");
    ASSERT_TRUE(recorder_.waitForState(Kind::Running, 60s));
    EXPECT_EQ(begin_wizard_use(core_->mark(), core_->supervisor()).error().text(),
              "Opriți driverul înainte: casa poate fi folosită de un singur program odată.");
    core_->supervisor().stop_driver();
    auto wizard = begin_wizard_use(core_->mark(), core_->supervisor());
    ASSERT_TRUE(wizard.ok());
    EXPECT_EQ(core_->driver_start().error().text(),
              "Asistentul folosește casa. Driverul poate porni după ce se termină.");
    EXPECT_EQ(core_->mark().current(), RegisterUse::Wizard);
    EXPECT_TRUE(childrenNamed("morvane").empty());
}

// The application killed while its driver prints a receipt: the driver finishes the receipt with
// the data folder's driver lock on its descriptor 3 and ends by itself; a new application started
// meanwhile refuses to start its own driver, takes the lock once the old driver has ended, and its
// driver prints the next receipt. Each receipt is printed once. The old driver is held frozen
// while the refusals are asked (so they are seen whatever the load), after its application has
// gone: a driver stopped when its application dies would get SIGHUP (its group is orphaned then).
TEST_F(Supervision, TheDriverOfAKilledApplicationFinishesWithTheLockAndANewOneStartsAfterIt) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 3});
    fs::path lock = shop.dir() / "morvane-driver.lock";
    AppProcess first(morvane::testing::programs().morvane, shop.dir());
    ASSERT_GT(first.driver, 0);
    ASSERT_TRUE(
        shop.fault({{"kind", "delay"}, {"cmd", 49}, {"nth", 2}, {"ms", 4000}}).value("ok", false));
    auto before = e2e::receiptStream("k", 1, 3);
    shop.drop(before);
    ASSERT_TRUE(eventually([&] { return shop.sim().ledger("sale").size() >= 1; }, 30s));
    first.kill();
    ASSERT_EQ(::kill(first.driver, SIGSTOP), 0);
    EXPECT_EQ(fdTarget(first.driver, 3), lock.string());
    EXPECT_TRUE(heldByAnyone(lock));

    make(shop.dir());
    auto refused = core_->driver_start();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Driverul pornește sau se oprește. Încercați din nou.");
    auto request = core_->device_request(
        PageArgs::Parse("device_request", R"({"request":{"method":"POST","path":"/reports/x"}})")
            .value());
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().text(), "Driverul pornește sau se oprește. Încercați din nou.");

    ASSERT_EQ(::kill(first.driver, SIGCONT), 0);
    ASSERT_TRUE(eventually([&] { return processGone(first.driver); }, 90s));
    ASSERT_TRUE(shop.waitForResponses(before, 5s)) << "finished before it ended";
    ASSERT_TRUE(eventually([&] { return core_->driver_lock().held(); }, 5s));
    ASSERT_TRUE(core_->driver_start().ok());
    ASSERT_TRUE(recorder_.waitForState(Kind::Running, 60s));
    auto pids = childrenNamed("morvane");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(fdTarget(pids[0], 3), lock.string());
    auto after = e2e::receiptStream("n", 1, 2);
    shop.drop(after);
    ASSERT_TRUE(shop.waitForResponses(after, 60s));

    auto files = before;
    files.insert(files.end(), after.begin(), after.end());
    auto outcomes = shop.outcomes(files);
    EXPECT_THAT(e2e::exactlyOnceViolations(files, outcomes, shop.ledger()), ::testing::IsEmpty());
    EXPECT_TRUE(outcomes["k000.inp"].printed) << outcomes["k000.inp"].text;
    EXPECT_TRUE(outcomes["n000.inp"].printed) << outcomes["n000.inp"].text;
    // Stopped while its device is still there.
    core_->supervisor().stop_driver();
}

} // namespace
} // namespace morvane::app
