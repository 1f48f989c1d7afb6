// The page's device requests, configuration and setup-assistant commands with the built driver
// against the device simulator executable, as the application runs them: the Running road to the
// supervised driver's application API, the Stopped road through "-app-server" runs, a device that
// cannot be reached, the machine commands on config.json, the port list and a verification on the
// simulator's pseudo-terminal (the test build of the driver, on a tty class this test makes), a
// network search inside a network namespace this test makes, and cloud enrollment against the
// fake cloud service.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app_testing.h"
#include "fake_cloud.h"
#include "morvane/app/app_core.h"
#include "morvane/core/text.h"
#include "morvane/testing/setup/tty_class.h"
#include "network_namespace.h"
#include "shop.h"

namespace morvane::app {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Kind = DriverState::Kind;

const std::string kToken = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The refusal that detection, verification and enrollment give while the supervised driver runs.
// It is compared whole, so a change of wording in the application has to be made here too.
const std::string kBusyDriver =
    "Opriți driverul înainte: casa poate fi folosită de un singur program odată.";

// The parsed value is taken without a check, so a test must pass arguments that PageArgs accepts
// for that command; a refusal made by the command itself comes later, from the AppCore call.
PageArgs argsOf(const std::string &command, const std::string &args) {
    return PageArgs::Parse(command, args).value();
}
// The request is pasted in as it is, so it must itself be JSON: {"method":"GET","path":"/status"}
// becomes {"request":{"method":"GET","path":"/status"}}.
PageArgs requestArgs(const std::string &request) {
    return argsOf("device_request", "{\"request\":" + request + "}");
}
// The application's Json is written as text and parsed again as the tests' json type, so that the
// checks can index into it and compare whole values.
json asJson(const Json &value) { return json::parse(*WriteJson(value, {"", false, false})); }

// A test calls make() first, since core() dereferences core_, and then takes one of two roads:
// with running() its requests go to the supervised driver, without it each command starts a driver
// run of its own. Results are read through answer() or refusal(), depending on whether the
// application is expected to give a value or an error.
class DriverRequests : public LeavesNothing {
protected:
    AppCore &make(const fs::path &dir,
                  const std::string &program = morvane::testing::programs().morvane) {
        // The two empty braces leave the timings at their defaults; the program here is the built
        // driver, or a wrapper or test build of it, and not a script with quick timings.
        core_ = std::make_unique<AppCore>(
            AppCoreOptions{program, dir.string(), kToken, recorder_.listener(), {}, {}});
        return *core_;
    }
    AppCore &core() { return *core_; }
    // Only an error of the application fails here. A refusal that the driver itself words, such as
    // a status of 405 or "ok": false, is still a value and passes. After an error the test goes on
    // with a null json.
    json answer(const Result<Json> &r) {
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? asJson(*r) : json();
    }
    json device(const std::string &request) {
        return answer(core().device_request(requestArgs(request)));
    }
    // The counterpart of answer(): an unexpected value marks the test as failed, prints that value
    // and returns an empty text, which then differs from the expected refusal as well.
    std::string refusal(const Result<Json> &r) {
        EXPECT_FALSE(r.ok()) << (r.ok() ? WriteJson(*r).valueOr("?") : "");
        return r.ok() ? "" : r.error().text();
    }
    // A successful driver_start() does not yet mean that the driver can be used, so this waits for
    // the Running state and for the application port that requests are sent to. The driver's log
    // is printed if it does not come. A failed ASSERT leaves only this helper, not the calling
    // test.
    void running() {
        ASSERT_TRUE(core().driver_start().ok());
        auto s = recorder_.waitForState(Kind::Running, 60s);
        ASSERT_TRUE(s && s->app_port) << ::testing::PrintToString(core().supervisor().log_lines());
    }
    void TearDown() override {
        // A test can end before make(), which leaves core_ null. The Shop is a local of the test
        // body, so it has already been destroyed when the driver is stopped here.
        if (core_)
            core_->supervisor().stop_driver();
    }
    // The envelope must have at least one entry in errorMessages, because indexing a const json
    // adds nothing that is missing. Only an absent "message" in that entry gives an empty text.
    static std::string message(const json &envelope) {
        return envelope["errorMessages"][0].value("message", "");
    }

    // Declared before core_ and so destroyed after it: the core is given this recorder's listener
    // and must not outlive it.
    Recorder recorder_;
    std::unique_ptr<AppCore> core_;
};

// The answers alone would not prove that the device was used, so the simulator's ledger is checked
// beside them, for the report and for the deposit.
TEST_F(DriverRequests, RunningTheRequestsReachTheSupervisedDriversApplicationApi) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 2});
    make(shop.dir());
    running();

    json status = device(R"({"method":"GET","path":"/status"})");
    EXPECT_EQ(status["status"], 200);
    EXPECT_EQ(status["body"]["success"], true);
    EXPECT_EQ(status["body"]["content"]["serialNumber"], "DT100001");
    EXPECT_TRUE(status["body"]["content"].contains("isFiscalized"));

    json x = device(R"({"method":"POST","path":"/reports/x"})");
    EXPECT_EQ(x["status"], 200) << x.dump();
    EXPECT_EQ(x["body"]["success"], true);
    auto reports = shop.sim().ledger("report");
    ASSERT_THAT(reports, SizeIs(1));
    EXPECT_EQ(reports[0]["kind"], "X");

    // The path exists only for POST. The 405 arrives as an answer, and the ledger still has the
    // single report of the POST above.
    json wrongMethod = device(R"({"method":"GET","path":"/reports/x"})");
    EXPECT_EQ(wrongMethod["status"], 405);
    EXPECT_EQ(wrongMethod["body"]["success"], false);
    EXPECT_EQ(message(wrongMethod["body"]), "Metoda nu este permisa");
    EXPECT_THAT(shop.sim().ledger("report"), SizeIs(1));

    json deposit =
        device(R"({"method":"POST","path":"/money/deposit","query":[["amount","12.5"]]})");
    EXPECT_EQ(deposit["status"], 200) << deposit.dump();
    auto moves = shop.sim().ledger("cash_in");
    ASSERT_THAT(moves, SizeIs(1));
    // The amount goes out as the query text "12.5" and reaches the device with two decimals.
    EXPECT_EQ(moves[0]["amount"], "12.50");

    // Another token is refused by the driver: an answer, not a failure.
    auto port = core().supervisor().driver_state_snapshot().app_port;
    // Sent straight to the driver's port, past the core, which would use kToken. This token is as
    // long as kToken, so it is wrong by its value and not by its length.
    auto other =
        send_driver_api_request(*port, std::string(64, 'a'), {"GET", "/status", {}, std::nullopt});
    ASSERT_TRUE(other.ok()) << other.error().text();
    EXPECT_EQ(other->status, 401);
    EXPECT_EQ(message(asJson(other->body)), "Cererea nu vine de la aplicatia Morvane.");
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

// A receipt that holds the device longer than the connection time-out: the request's wait for
// the device lock ends in the driver's refusal, which the page gets as an answer.
TEST_F(DriverRequests, RunningAReceiptInPrintPastTheConnectionTimeOutIsTheDriversRefusal) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 1});
    make(shop.dir());
    running();
    // Set once the driver runs and before any receipt file is dropped, so the delay is in place
    // when the receipt is printed.
    ASSERT_TRUE(
        shop.fault({{"kind", "delay"}, {"cmd", 49}, {"nth", 1}, {"ms", 4000}}).value("ok", false));
    auto files = e2e::receiptStream("busy", 1, 2);
    shop.drop(files);
    // The report is asked for only after the device has opened the receipt; sent earlier, it could
    // get the device first and be printed.
    ASSERT_TRUE(eventually([&] { return !shop.sim().ledger("receipt_open").empty(); }, 30s));
    json refused = device(R"({"method":"POST","path":"/reports/x"})");
    EXPECT_EQ(refused["status"], 400) << refused.dump();
    EXPECT_EQ(message(refused["body"]), "Bonul este in executie. Incercati din nou!");
    // The receipt has to finish in spite of the refused report. Only then is the ledger read,
    // which also shows that the report was not printed late.
    ASSERT_TRUE(shop.waitForResponses(files, 60s));
    EXPECT_THAT(shop.sim().ledger("report"), IsEmpty());
}

TEST_F(DriverRequests, StoppedAReportRunsOneAppServerDriverThatHasEndedBeforeTheAnswer) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 2});
    // The wrapper keeps the driver's exit code; the run waits for the wrapper.
    make(shop.dir(), exitCodeWrapper(shop.dir(), morvane::testing::programs().morvane));
    json x = device(R"({"method":"POST","path":"/reports/x"})");
    EXPECT_EQ(x["status"], 200) << x.dump();
    EXPECT_EQ(x["body"]["success"], true);
    // Read without waiting: the text is there only if the driver had already ended and the wrapper
    // had written its code when the answer came.
    EXPECT_EQ(readText(shop.dir() / "driver-exit-code"), "0\n")
        << "it ended with 0 before the answer";
    auto reports = shop.sim().ledger("report");
    ASSERT_THAT(reports, SizeIs(1));
    EXPECT_EQ(reports[0]["kind"], "X");
    // A run for one request is not the supervised driver: the state stays Stopped, the listener
    // gets no message and the register mark is free again.
    EXPECT_EQ(core().supervisor().driver_state_snapshot(), DriverState::Stopped());
    EXPECT_THAT(recorder_.messages(), IsEmpty());
    EXPECT_EQ(core().mark().current(), std::nullopt);

    json wrongMethod = device(R"({"method":"GET","path":"/reports/x"})");
    EXPECT_EQ(wrongMethod["status"], 405);
    EXPECT_THAT(shop.sim().ledger("report"), SizeIs(1));
}

TEST_F(DriverRequests, StoppedWhileARunHoldsTheRegisterEveryOtherUseIsRefused) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 2});
    make(shop.dir());
    // The delay keeps the first report busy for about three seconds, the time in which the three
    // refusals below have to be asked for.
    ASSERT_TRUE(
        shop.fault({{"kind", "delay"}, {"cmd", 69}, {"nth", 1}, {"ms", 3000}}).value("ok", false));
    // launch::async is needed, as a deferred call would not begin until get(). If an ASSERT below
    // ends the test early, the future's destructor waits for the request, and it runs before the
    // shop is destroyed.
    auto first = std::async(std::launch::async, [&] {
        return core().device_request(requestArgs(R"({"method":"POST","path":"/reports/x"})"));
    });
    // Without this wait the status request below could take the register first, and the report
    // would be the one refused.
    ASSERT_TRUE(eventually([&] { return core().mark().current() == RegisterUse::Operation; }));
    const std::string busy = "O operație folosește casa. Încercați din nou după ce se termină.";
    EXPECT_EQ(refusal(core().device_request(requestArgs(R"({"method":"GET","path":"/status"})"))),
              busy);
    // The start of the driver has its own wording for the same mark, unlike requests and
    // detection, which share one text.
    EXPECT_EQ(core().driver_start().error().text(),
              "O operație folosește casa. Driverul poate porni după ce se termină.");
    EXPECT_EQ(refusal(core().driver_detect(argsOf("driver_detect", R"({"connection":"serial"})"))),
              busy);
    // The refused uses did not disturb the run that holds the register: it prints its one report
    // and then frees the mark.
    json x = answer(first.get());
    EXPECT_EQ(x["status"], 200) << x.dump();
    EXPECT_THAT(shop.sim().ledger("report"), SizeIs(1));
    EXPECT_EQ(core().mark().current(), std::nullopt);
    EXPECT_EQ(core().supervisor().driver_state_snapshot(), DriverState::Stopped());
}

// A device that cannot be reached ends the run before "ready"; the reason is the driver's last
// error line on standard error, every time.
TEST_F(DriverRequests, StoppedAnUnreachableDeviceGivesTheDriversConnectionErrorEveryTime) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 2});
    json cfg = shop.config();
    // The configuration is changed before the core is made, so every run reads an address on this
    // computer where no device is expected to answer.
    cfg["echipament"]["port"] = "tcp://127.0.0.1:1";
    shop.setConfig(cfg);
    make(shop.dir());
    const std::string prefix =
        "Casa nu a putut fi pregătită: Problema la conectarea dispozitivului: ";
    std::string first;
    int right = 0;
    // Many runs in a row, so that an error line lost or cut short only now and then as the driver
    // ends would still show.
    for (int run = 0; run < 200; ++run) {
        auto start = std::chrono::steady_clock::now();
        std::string text =
            refusal(core().device_request(requestArgs(R"({"method":"GET","path":"/status"})")));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        if (first.empty())
            first = text;
        // A run counts when its text has the prefix, has a reason after it and equals the first
        // run's text. The bare prefix does not count, even if all runs agree on it.
        right += text.starts_with(prefix) && text.size() > prefix.size() && text == first;
        EXPECT_EQ(text, first) << "run " << run;
    }
    EXPECT_EQ(right, 200) << first;
    RecordProperty("reason", first);
    EXPECT_EQ(core().mark().current(), std::nullopt);
    // None of the runs has left a driver process behind as a child of the test.
    EXPECT_TRUE(childrenNamed("morvane").empty());
}

TEST_F(DriverRequests, TheConfigurationCommandsWorkOnConfigJsonWithoutTheDevice) {
    morvane::testing::TempDir empty("morvane-app-config");
    make(empty.path());
    json got = answer(core().driver_config_get(argsOf("driver_config_get", "{}")));
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["config_exists"], false);
    EXPECT_EQ(got["requires_initial_setup"], true);
    EXPECT_EQ(got["driver_version"], "2.0.1");
    // Reading the configuration of an empty folder answers with a usable one but does not create
    // the file; the set below does.
    EXPECT_FALSE(fs::exists(empty.path() / "config.json")) << "still missing";

    // The whole configuration is read, changed in one field and sent back, so it keeps the version
    // number that the driver checks.
    json cfg = got["config"];
    cfg["echipament"]["connTimeout"] = 7;
    json set = answer(
        core().driver_config_set(argsOf("driver_config_set", json({{"config", cfg}}).dump())));
    EXPECT_EQ(set, json({{"ok", true}}));
    struct stat st {};
    ASSERT_EQ(::stat((empty.path() / "config.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    json again = answer(core().driver_config_get(argsOf("driver_config_get", "{}")));
    EXPECT_EQ(again["config_exists"], true);
    EXPECT_EQ(again["requires_initial_setup"], false);
    EXPECT_EQ(again["config"]["echipament"]["connTimeout"], 7);

    // The driver's refusal is an answer.
    std::string before = readText(empty.path() / "config.json");
    // One version behind the 12 that the driver uses. The command still gives an answer, with
    // "ok": false and the driver's text, and the file keeps its content.
    cfg["versiune"] = 11;
    json old = answer(
        core().driver_config_set(argsOf("driver_config_set", json({{"config", cfg}}).dump())));
    EXPECT_EQ(old["ok"], false);
    EXPECT_EQ(old["error"],
              "Configuratia primita are versiunea 11, driverul foloseste versiunea 12. "
              "Cititi-o din nou cu -config-get.");
    EXPECT_EQ(readText(empty.path() / "config.json"), before);
}

// The test build of the driver lists the ports of a tty class this test makes: a USB adapter
// whose device file is the simulator's pseudo-terminal. A verification on it finds the device
// and saves nothing.
TEST_F(DriverRequests, ThePortListAndAVerificationOnTheSimulatorsTerminal) {
    // Checked first because at(1) below needs a second extra program on the command line.
    ASSERT_GE(morvane::testing::programs().more.size(), 2u) << "pass the test build of the driver";
    e2e::Shop shop({"datecs", e2e::Wire::Pty, 2});
    fs::path root = shop.dir() / "tty";
    morvane::setup::testing::addTty(root, "ttyUSB3", "ftdi_sio");
    morvane::setup::testing::addTty(root, "ttyS0", "serial8250", true);
    fs::create_directories(root / "dev");
    // The listed name leads to the simulator's terminal, so a verification on ttyUSB3 talks to the
    // simulated device.
    fs::create_symlink(shop.sim().tty(), root / "dev" / "ttyUSB3");
    const std::string port = (root / "dev" / "ttyUSB3").string();
    ::setenv("MORVANE_TEST_TTY_CLASS", (root / "class").c_str(), 1);
    ::setenv("MORVANE_TEST_DEV_DIR", (root / "dev").c_str(), 1);
    // Each command starts the driver anew and the run finds the tty class through the two
    // variables above, so they stay set until both commands have ended and are removed before the
    // checks.
    make(shop.dir(), morvane::testing::programs().more.at(1));
    json ports = answer(core().driver_ports(argsOf("driver_ports", "{}")));
    std::string before = readText(shop.dir() / "config.json");
    // The port is sent with a space on either side and is expected back without them.
    json verified = answer(core().driver_verify(
        argsOf("driver_verify",
               json({{"port", " " + port + " "}, {"equipmentType", "datecs"}, {"baudRate", 115200}})
                   .dump())));
    ::unsetenv("MORVANE_TEST_TTY_CLASS");
    ::unsetenv("MORVANE_TEST_DEV_DIR");

    EXPECT_EQ(ports["ok"], true);
    // Only the USB adapter is listed; ttyS0, made above as well, is left out.
    EXPECT_EQ(ports["ports"], json({port}));
    // The configured port is the terminal's own path from config.json, not the link under dev, so
    // it differs from the listed port although both reach the same device.
    EXPECT_EQ(ports["configured_port"], shop.sim().tty());
    EXPECT_EQ(verified["ok"], true) << verified.dump();
    EXPECT_EQ(verified["saved"], false);
    EXPECT_EQ(verified["device"]["port"], port);
    EXPECT_EQ(verified["device"]["equipment_type"], "datecs");
    EXPECT_EQ(readText(shop.dir() / "config.json"), before);
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

// The network search inside the namespace this test makes: two devices are an answer with both
// (the driver's exit code 4), a smaller network with one of them a success; nothing is saved.
TEST_F(DriverRequests, TheNetworkSearchInTheTestsOwnNamespace) {
    using namespace morvane::setup::testing::netns;
    // An empty text means that the test is inside its namespace. This has to hold before the first
    // search, which would otherwise go out on the computer's real network.
    ASSERT_EQ(OwnNamespace::get().notInside(), "")
        << "the search runs only in the test's namespace";
    morvane::testing::TempDir dir("morvane-app-netns");
    std::vector<std::unique_ptr<morvane::testing::Simulator>> devices;
    for (const char *host : kDeviceHosts)
        devices.push_back(std::make_unique<morvane::testing::Simulator>(
            morvane::testing::programs().devsim, "datecs", dir.path(), nullptr,
            morvane::testing::Wire::Usual, std::string(host) + ":3999"));
    make(dir.path());
    json two = answer(
        core().driver_detect(argsOf("driver_detect", R"({"connection":"tcp","network":null})")));
    // Two devices leave no single one to choose, so "ok" is false, yet the result is still a value
    // that lists both.
    EXPECT_EQ(two["ok"], false);
    EXPECT_EQ(two["saved"], false);
    ASSERT_THAT(two["devices"], SizeIs(2)) << two.dump();
    EXPECT_EQ(two["devices"][0]["port"], "tcp://10.231.7.10:3999");
    EXPECT_EQ(two["devices"][1]["port"], "tcp://10.231.7.20:3999");
    EXPECT_EQ(two["error"], "Au fost gasite 2 case in retea. Configuratia nu a fost modificata.");
    // The folder was empty, so this file comes from the driver's first run and not from a saved
    // device. It is kept to show that the second search changes nothing.
    std::string firstRun = readText(dir.path() / "config.json");
    EXPECT_FALSE(firstRun.empty()) << "a first-run config.json";

    json one = answer(core().driver_detect(argsOf(
        "driver_detect", R"({"connection":"tcp","network":" 10.231.7.16/28 ","tcpPort":3999})")));
    EXPECT_EQ(one["ok"], true) << one.dump();
    EXPECT_EQ(one["saved"], false);
    EXPECT_EQ(one["device"]["port"], "tcp://10.231.7.20:3999");
    EXPECT_EQ(readText(dir.path() / "config.json"), firstRun);
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

TEST_F(DriverRequests, EnrollmentWithTheFakeCloudService) {
    ASSERT_GE(morvane::testing::programs().more.size(), 2u) << "pass the test build of the driver";
    const std::string uuid = "0b5e7f9a-3c1d-4e2f-8a9b-1c2d3e4f5a6b";
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 2});
    // The offset sets the service's clock apart from the computer's, which brings about the clock
    // warning checked at the end.
    morvane::testing::FakeCloud cloud({{"enrollUuid", uuid}, {"clockOffset", -3600}});
    cloud.writeServiceFile(shop.dir() / "cloud-service.json");
    ::setenv("MORVANE_TEST_CLOUD_SERVICE", (shop.dir() / "cloud-service.json").c_str(), 1);
    make(shop.dir(), morvane::testing::programs().more.at(1));
    json refused =
        answer(core().driver_cloud_enroll(argsOf("driver_cloud_enroll", R"({"code":"OLD"})")));
    // The second enrollment is to begin without a pending key in the folder; removing a file that
    // does not exist is not an error.
    fs::remove(shop.dir() / "cloud-private.pending.pem");
    json enrolled = answer(core().driver_cloud_enroll(
        argsOf("driver_cloud_enroll", R"({"code":" ENROLL-OK ","uuid":null})")));
    ::unsetenv("MORVANE_TEST_CLOUD_SERVICE");

    EXPECT_EQ(refused["ok"], false);
    EXPECT_THAT(refused["error"].get<std::string>(), StartsWith("Inrolarea Cloud a esuat: "));
    EXPECT_EQ(enrolled["ok"], true) << enrolled.dump();
    // The whole standard error, trimmed: the driver's console log, then the clock's warning.
    std::string warning = enrolled["warning"];
    // The log line and the warning are matched as one text, so nothing may stand between them.
    EXPECT_THAT(warning, HasSubstr("INF Se incearca conectarea la dispozitivul fiscal...\n"
                                   "Ceasul calculatorului este cu "));
    EXPECT_THAT(warning, ::testing::EndsWith("dar reglați data și ora calculatorului."));
    EXPECT_EQ(warning, trimSpaceCopy(warning));
    // The page sent a null uuid, so the one saved in config.json can only have come from the
    // service.
    EXPECT_EQ(shop.config()["cloud"]["enrollmentUUID"], uuid);
    EXPECT_EQ(shop.config()["cloud"]["active"], true);
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

// The arguments are valid ones on purpose: an argument refusal would come before the busy one and
// hide it.
TEST_F(DriverRequests, TheAssistantIsRefusedWhileTheDriverRuns) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 2});
    make(shop.dir());
    running();
    EXPECT_EQ(refusal(core().driver_detect(argsOf("driver_detect", R"({"connection":"serial"})"))),
              kBusyDriver);
    EXPECT_EQ(refusal(core().driver_verify(
                  argsOf("driver_verify",
                         R"({"port":"/dev/ttyUSB0","equipmentType":"datecs","baudRate":115200})"))),
              kBusyDriver);
    EXPECT_EQ(refusal(core().driver_cloud_enroll(argsOf("driver_cloud_enroll", R"({"code":"X"})"))),
              kBusyDriver);
    // Counted after the three refusals: had one of them started a run that was still going, there
    // would be a second child.
    EXPECT_THAT(childrenNamed("morvane"), SizeIs(1)) << "nothing but the driver";
    // The machine commands still run.
    EXPECT_EQ(answer(core().driver_config_get(argsOf("driver_config_get", "{}")))["ok"], true);
}

} // namespace
} // namespace morvane::app
