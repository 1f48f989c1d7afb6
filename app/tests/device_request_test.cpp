// Device requests with the fake driver, which serves HTTP on the port it announces: the Running
// road to the supervised driver, and the Stopped road through one "-app-server" run (its
// arguments, environment, input, the request it serves, its end before the answer, the mark),
// every "ready" without a usable port, a driver that ends or stays silent before "ready", one that
// ignores the end of its input, the refusals while a run holds the register, and the states that
// refuse. Nothing of an application-server run reaches the Supervisor's listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app_testing.h"
#include "morvane/app/app_core.h"

namespace morvane::app {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Kind = DriverState::Kind;

// The same value goes into AppCoreOptions and is expected back twice: in the driver's
// MORVANE_APP_TOKEN variable and in the X-Morvane-App-Token header of the requests it serves.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Kept compact and in this key order because the tests paste it verbatim into the expected answer;
// a space added here would make the comparison with compactText fail.
const std::string kEnvelope = R"({"success":true,"content":{"name":"FP-700"}})";

// The request is spliced in as raw text, so it must be valid JSON itself, and a number such as
// 2.50 reaches the parser exactly as the test wrote it.
PageArgs requestArgs(const std::string &request) {
    return PageArgs::Parse("device_request", "{\"request\":" + request + "}").value();
}

// An application-server driver: serves `status` and `body` after `delayMs`, announces its port,
// and stops at the end of its input (or ignores it).
std::string appServerScript(int status = 200, const std::string &body = kEnvelope, int delayMs = 0,
                            bool stopOnEof = true) {
    // The built driver's lines (tests/testdata/driver_lines).
    return "serve " + std::to_string(status) + " " + std::to_string(delayMs) + " " + body + "\n" +
           (stopOnEof ? driverLines("app_server_run")
                      : driverLinesBeforeInputEnd("app_server_run") + "pause\n");
}

// The core is built on first use, so a test first sets what the core is built from (`program_`,
// the timing) and writes the fake driver's script, then sends a request. Afterwards it reads the
// answer, the fake driver's records and the recorder's messages, which together show what the
// application, the driver and the Supervisor's listener each saw.
class DeviceRequests : public LeavesNothing {
protected:
    // Only the first call in a test builds the core, and `commands` counts only then. A test with
    // its own timing must therefore make core(t) its first use; later core() calls return that
    // same core and ignore their argument.
    AppCore &core(CommandTiming commands = quickCommands()) {
        if (!core_)
            core_ = std::make_unique<AppCore>(AppCoreOptions{
                program_, fake_.dir(), kToken, recorder_.listener(), quickTiming(5s), commands});
        return *core_;
    }
    // The 5 s limits work together with the "under 4 s" checks below: a run that waited out
    // `ready` or `exitGrace` would take at least 5 s and fail them.
    static CommandTiming quickCommands() {
        CommandTiming t;
        t.appServer.ready = 5s;
        t.appServer.exitGrace = 5s;
        t.appServer.readersAfterExit = 2s;
        return t;
    }
    Result<Json> request(const std::string &r) { return core().device_request(requestArgs(r)); }
    // Folds both outcomes into one string, so a single comparison also tells an answer from a
    // refusal: a driver's status 400 gives {"status":400,...}, while a failed command gives
    // "error: " and its text.
    std::string answerOf(const Result<Json> &r) {
        return r.ok() ? compactText(*r) : "error: " + r.error().text();
    }
    // The record file is read anew at each call and covers all runs of the test, so an empty
    // result means that none of them was sent a request.
    std::vector<json> httpRequests() {
        std::vector<json> out;
        for (auto &r : fake_.records())
            if (r.contains("request"))
                out.push_back(r["request"]);
        return out;
    }
    // Runs before the fixture's members are destroyed and before the base class looks for leftover
    // children, so a supervised driver is stopped in time even when an ASSERT ended the test
    // early.
    void TearDown() override {
        if (core_)
            core_->supervisor().stop_driver();
    }

    // The order of these members matters: they are destroyed in reverse, so the core goes first,
    // while the recorder its listener points to and the driver's folder still exist.
    FakeDriverDir fake_;
    Recorder recorder_;
    // Read once, when the core is built; a test that wants another program must change it before
    // its first core() or request().
    std::string program_ = FakeDriverDir::program();
    std::unique_ptr<AppCore> core_;
};

TEST_F(DeviceRequests, StoppedARequestRunsOneAppServerDriverAndAnswersAfterItEnded) {
    fake_.script(appServerScript(), "-app-server");
    auto r = request(R"({"method":"POST","path":"/money/deposit","query":[["amount","12.5"]]})");
    EXPECT_EQ(answerOf(r), R"({"status":200,"body":)" + kEnvelope + "}");
    // It has ended before the answer: its input ended, and nothing of it is left.
    auto starts = fake_.starts();
    // An ASSERT, because the lines below index starts[0].
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(processGone(starts[0]["pid"]));
    EXPECT_EQ(starts[0]["argv"], json({program_, "-app-server"}));
    EXPECT_EQ(envValue(starts[0], "MORVANE_APP"), "1");
    EXPECT_EQ(envValue(starts[0], "MORVANE_APP_TOKEN"), kToken);
    // One input record with empty text: the application wrote nothing to the driver and only
    // closed its input.
    EXPECT_EQ(fake_.inputs(), std::vector<std::string>({""}));

    auto http = httpRequests();
    ASSERT_EQ(http.size(), 1u);
    EXPECT_EQ(http[0]["method"], "POST");
    // The query pair ["amount","12.5"] has become "?amount=12.5" on the path.
    EXPECT_EQ(http[0]["target"], "/money/deposit?amount=12.5");
    EXPECT_THAT(http[0]["headers"], ::testing::Contains(json({"X-Morvane-App-Token", kToken})));
    EXPECT_THAT(http[0]["headers"],
                ::testing::Contains(json({"Content-Type", "application/json"})));
    // The request has no "body", so nothing is sent in its place, although the JSON content type
    // is still set.
    EXPECT_EQ(http[0]["body"], "");

    // The supervised driver saw none of it.
    EXPECT_EQ(core().supervisor().driver_state_snapshot(), DriverState::Stopped());
    EXPECT_THAT(recorder_.messages(), IsEmpty());
    EXPECT_THAT(core().supervisor().log_lines(), IsEmpty());
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

TEST_F(DeviceRequests, StoppedARefusalOfTheDriverIsAnAnswer) {
    const std::string busy =
        R"({"success":false,"errorMessages":[{"message":"Bonul este in executie. Incercati din nou!"}]})";
    fake_.script(appServerScript(400, busy), "-app-server");
    // 2.50 must arrive with its last zero: a body converted to floating point and written again
    // would read 2.5.
    EXPECT_EQ(answerOf(request(R"({"method":"POST","path":"/reports/x","body":{"b":[1,2.50]}})")),
              R"({"status":400,"body":)" + busy + "}");
    EXPECT_EQ(httpRequests().at(0)["body"], R"({"b":[1,2.50]})");
    EXPECT_TRUE(processGone(fake_.starts().at(0)["pid"]));
}

TEST_F(DeviceRequests, AReadyWithoutAUsablePortEndsTheRunAtOnce) {
    // Each entry is pasted after the "mode" key. The first adds no "app_port" at all; the third
    // gives {"event":"ready","mode":"app-server","app_port":-1}. The others are null, a fraction,
    // a string and an array.
    const char *ports[] = {"",
                           ",\"app_port\":null",
                           ",\"app_port\":-1",
                           ",\"app_port\":1.5",
                           ",\"app_port\":\"8080\"",
                           ",\"app_port\":[1]"};
    for (const char *port : ports) {
        // After the bad "ready" the script serves HTTP and announces a good port, so a core that
        // accepted a later "ready" would get an answer here instead of the error. The script has
        // no stop-on-eof, so closing its input is not what ends it.
        fake_.script(
            std::string("out @mrv {\"event\":\"ready\",\"mode\":\"app-server\"") + port +
                "}\nserve 200 0 {}\nout @mrv {\"event\":\"ready\",\"app_port\":$PORT}\npause\n",
            "-app-server");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(answerOf(request(R"({"method":"GET","path":"/status"})")),
                  "error: Casa nu a putut fi pregătită: Driverul nu a pornit API-ul aplicației.")
            << port;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "no wait for the grace";
        // The rounds share one record file, so the last start is the one of this round.
        EXPECT_TRUE(processGone(fake_.starts().back()["pid"]));
        EXPECT_EQ(core().mark().current(), std::nullopt);
    }
    EXPECT_TRUE(httpRequests().empty()) << "the second ready changes nothing";

    // A usable first "ready" stands; a later one is dropped.
    fake_.script(
        "serve 200 0 {\"ok\":1}\nstop-on-eof\nout @mrv {\"event\":\"ready\",\"app_port\":$PORT}\n"
        "out @mrv {\"event\":\"ready\"}\npause\n",
        "-app-server");
    EXPECT_EQ(answerOf(request(R"({"method":"GET","path":"/status"})")),
              R"({"status":200,"body":{"ok":1}})");
}

// Before "ready" the reason comes from the run's lines, worded as for a driver that stopped.
TEST_F(DeviceRequests, ADriverThatEndsBeforeReadyGivesItsReasonWithoutWaiting) {
    // The first and third cases show how the reason is made: the "!" after the message and the
    // error= field become "message: error", with quotes, time, level and colour codes dropped. In
    // the first, the later line without a level does not replace the ERR line. In the second, the
    // plain output line wins over the event's own message. The last two write nothing, so an exit
    // code and a signal give the same fallback text.
    struct Case {
        const char *script;
        const char *error;
    } cases[] = {
        {"err 2026-12-17T10:00:00Z ERR Problema la conectarea dispozitivului! error=\"dial tcp "
         "127.0.0.1:1: connect: connection refused\"\nerr Inchidere fisier de log...\nexit 1",
         "Casa nu a putut fi pregătită: Problema la conectarea dispozitivului: dial tcp "
         "127.0.0.1:1: connect: connection refused"},
        {"out Driverul Morvane nu este configurat.\nout @mrv {\"event\":\"needs_configuration\","
         "\"message\":\"Driverul nu este configurat.\"}\nexit 3",
         "Casa nu a putut fi pregătită: Driverul Morvane nu este configurat."},
        {"err \\e[31mFTL\\e[0m Problema la extragerea informatiilor de identificare casa! "
         "error=timeout\nexit 1",
         "Casa nu a putut fi pregătită: Problema la extragerea informatiilor de identificare casa: "
         "timeout"},
        {"exit 1", "Casa nu a putut fi pregătită: Driverul s-a oprit fără mesaj."},
        {"kill 9", "Casa nu a putut fi pregătită: Driverul s-a oprit fără mesaj."},
    };
    for (const auto &c : cases) {
        fake_.script(c.script, "-app-server");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(answerOf(request(R"({"method":"POST","path":"/reports/x"})")),
                  std::string("error: ") + c.error)
            << c.script;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        EXPECT_EQ(core().mark().current(), std::nullopt);
    }
}

// Standard output ends with the process while its last error lines may still wait in the pipe of
// standard error: the reason is taken only once both streams have been read to their end.
TEST_F(DeviceRequests, TheReasonIsTheLastErrorLineEvenWhenStandardErrorLagsBehind) {
    // The driver's last lines on standard error in one write just before it exits: they are
    // still in the pipe when standard output has ended.
    std::string script = "errraw ";
    // About 97 bytes a line, some 48 KB in all: below the 64 KiB a Linux pipe holds by default, so
    // the driver can write everything and exit before anyone has read it. The "\\n" stays an
    // escape in the script, which keeps the whole text one errraw command.
    for (int i = 0; i < 500; ++i)
        script += "2026-12-17T10:00:00Z INF linia " + std::to_string(i) +
                  " a jurnalului de pornire, destul de lunga ca sa umple conducta\\n";
    script += "2026-12-17T10:00:01Z ERR Problema la conectarea dispozitivului! "
              "error=\"connection refused\"\\n\nexit 1";
    fake_.script(script, "-app-server");
    // Whether standard error lags is a matter of timing, so one good run proves little; the ASSERT
    // stops at the first run that loses the line.
    for (int run = 0; run < 20; ++run)
        ASSERT_EQ(answerOf(request(R"({"method":"POST","path":"/reports/x"})")),
                  "error: Casa nu a putut fi pregătită: Problema la conectarea dispozitivului: "
                  "connection refused")
            << "run " << run;
}

TEST_F(DeviceRequests, ADriverSilentUntilTheReadyLimitIsKilled) {
    CommandTiming t = quickCommands();
    t.appServer.ready = 500ms;
    // The notes put the pids of the driver and of its grandchild in the records without printing
    // anything, so the run has no line to take a reason from and the fallback text is expected.
    fake_.script("note silent\ngrandchild\nnote grandchild\npause\nend\npause", "-app-server");
    EXPECT_EQ(answerOf(core(t).device_request(requestArgs(R"({"method":"GET","path":"/status"})"))),
              "error: Casa nu a putut fi pregătită: Driverul s-a oprit fără mesaj.");
    // Both noted processes must be gone. The wait is there because the grandchild is not this
    // process's child, and its end may show a moment later.
    for (const auto &rec : fake_.records()) {
        if (rec.contains("note")) {
            EXPECT_TRUE(eventually([&] { return processGone(rec["pid"]); })) << rec.dump();
        }
    }
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

TEST_F(DeviceRequests, SlowADriverSilentForNinetySecondsIsKilled) {
    fake_.script(
        "err 2026-12-17T10:00:00Z INF Se incearca conectarea la dispozitivul fiscal...\npause",
        "-app-server");
    auto start = std::chrono::steady_clock::now();
    // A default CommandTiming in place of the quick one, so the real limit is measured. With no
    // error line, the last progress line becomes the reason.
    EXPECT_EQ(
        answerOf(core(CommandTiming{})
                     .device_request(requestArgs(R"({"method":"GET","path":"/status"})"))),
        "error: Casa nu a putut fi pregătită: Se incearca conectarea la dispozitivul fiscal...");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90s);
    EXPECT_TRUE(processGone(fake_.starts().at(0)["pid"]));
}

TEST_F(DeviceRequests, ADriverThatIgnoresTheEndOfItsInputIsKilledAndTheAnswerKept) {
    // Shortened so that the kill comes soon; the answer has already been received by then and must
    // survive it.
    CommandTiming t = quickCommands();
    t.appServer.exitGrace = 500ms;
    fake_.script(appServerScript(200, kEnvelope, 0, false), "-app-server");
    EXPECT_EQ(answerOf(core(t).device_request(requestArgs(R"({"method":"GET","path":"/status"})"))),
              R"({"status":200,"body":)" + kEnvelope + "}");
    EXPECT_TRUE(processGone(fake_.starts().at(0)["pid"]));
}

// The same script as in the test above, but with the default timing, whose grace the lower bound
// below checks.
TEST_F(DeviceRequests, SlowADriverThatIgnoresTheEndOfItsInputIsKilledAfterSeventyFiveSeconds) {
    fake_.script(appServerScript(200, kEnvelope, 0, false), "-app-server");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(answerOf(core(CommandTiming{})
                           .device_request(requestArgs(R"({"method":"GET","path":"/status"})"))),
              R"({"status":200,"body":)" + kEnvelope + "}");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 75s);
    EXPECT_TRUE(processGone(fake_.starts().at(0)["pid"]));
}

// A process the driver started that keeps its streams open does not hold the run: it is in the
// driver's group, which ends with it.
TEST_F(DeviceRequests, WhatTheAppServerDriverStartedEndsWithIt) {
    // The grandchild is started before the recorded lines run, so it is alive throughout the
    // request. The 4 s bound shows that the run did not wait out the 5 s grace for it.
    fake_.script("grandchild\nnote grandchild\npause\nend\n" + appServerScript(), "-app-server");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(answerOf(request(R"({"method":"GET","path":"/vats"})")),
              R"({"status":200,"body":)" + kEnvelope + "}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    for (const auto &rec : fake_.records()) {
        if (rec.contains("note")) {
            EXPECT_TRUE(eventually([&] { return processGone(rec["pid"]); })) << rec.dump();
        }
    }
}

TEST_F(DeviceRequests, ARequestThatFailsIsTheAnswerAndTheDriverStillEnds) {
    // The announced port has no listener.
    fake_.script("stop-on-eof\nout @mrv {\"event\":\"ready\",\"app_port\":1}\npause",
                 "-app-server");
    auto r = request(R"({"method":"GET","path":"/status"})");
    ASSERT_FALSE(r.ok());
    // Only the start is compared, because the rest is the reason the connection failed. The driver
    // has stop-on-eof, so it ends on its own once its input is closed.
    EXPECT_THAT(r.error().text(), StartsWith("Driverul nu a răspuns: "));
    EXPECT_TRUE(processGone(fake_.starts().at(0)["pid"]));
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

TEST_F(DeviceRequests, ADriverThatCannotStartLeavesTheMarkFree) {
    // Set before the first request, which builds the core with it. The expected text ends with the
    // system's message for a missing file.
    program_ = (fake_.path() / "no-such-driver").string();
    auto r = request(R"({"method":"GET","path":"/status"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Driverul nu a putut porni: No such file or directory");
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

// While a run holds the register: another request, a driver start and the assistant are refused.
TEST_F(DeviceRequests, WhileARunHoldsTheRegisterEveryOtherUseIsRefused) {
    fake_.script(appServerScript(200, kEnvelope, 1500), "-app-server");
    // A thread of its own, because device_request returns only after the run has ended. The
    // future's destructor waits for that thread, so a failed ASSERT below cannot leave it running
    // past the fixture.
    auto first = std::async(std::launch::async,
                            [&] { return request(R"({"method":"POST","path":"/reports/x"})"); });
    // A recorded request proves that the run is under way and holds the mark. It also means the
    // other thread has finished building the core, so the core() calls below only read it; calling
    // core() before this wait would race with that.
    ASSERT_TRUE(eventually([&] { return !httpRequests().empty(); }));
    const std::string busy = "O operație folosește casa. Încercați din nou după ce se termină.";
    // The three refusals must all be made within the 1500 ms for which the fake driver delays its
    // answer.
    EXPECT_EQ(answerOf(request(R"({"method":"GET","path":"/status"})")), "error: " + busy);
    EXPECT_EQ(core().driver_start().error().text(),
              "O operație folosește casa. Driverul poate porni după ce se termină.");
    EXPECT_EQ(
        core()
            .driver_detect(PageArgs::Parse("driver_detect", R"({"connection":"serial"})").value())
            .error()
            .text(),
        busy);
    EXPECT_EQ(answerOf(first.get()), R"({"status":200,"body":)" + kEnvelope + "}");
    // None of the refused calls started a driver, and the mark is free again once the first answer
    // is in.
    EXPECT_EQ(fake_.starts().size(), 1u);
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

TEST_F(DeviceRequests, RunningTheRequestGoesToTheSupervisedDriversApplicationApi) {
    // Written without an argument, so this is the script of the resident driver that driver_start
    // runs, not of an "-app-server" run.
    fake_.script(appServerScript(200, R"({"success":true,"content":{"vats":[]}})"));
    ASSERT_TRUE(core().driver_start().ok());
    // The request must wait for this state: while the driver is still starting it would be
    // refused.
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
    auto r = request(R"({"method":"GET","path":"/vats","body":{"x":1}})");
    EXPECT_EQ(answerOf(r), R"({"status":200,"body":{"success":true,"content":{"vats":[]}}})");
    auto http = httpRequests();
    ASSERT_EQ(http.size(), 1u);
    EXPECT_EQ(http[0]["method"], "GET");
    // The request gave a body, but with GET none is sent.
    EXPECT_EQ(http[0]["body"], "");
    EXPECT_THAT(http[0]["headers"], ::testing::Contains(json({"X-Morvane-App-Token", kToken})));
    EXPECT_EQ(fake_.starts().size(), 1u) << "no application-server run";
    EXPECT_TRUE(core().supervisor().driver_state_snapshot().is(Kind::Running));
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

TEST_F(DeviceRequests, TheStatesThatRefuseAndTheOperationCheckBeforeThem) {
    // Starting: never "ready".
    fake_.script("stop-on-eof\npause");
    ASSERT_TRUE(core().driver_start().ok());
    EXPECT_EQ(answerOf(request(R"({"method":"GET","path":"/status"})")),
              "error: Driverul pornește sau se oprește. Încercați din nou.");
    // The method and the path are checked before the driver's state: otherwise these two would get
    // the same "starting or stopping" refusal as the request above.
    EXPECT_EQ(answerOf(request(R"({"method":"PATCH","path":"/status"})")),
              "error: Operația nu este permisă.");
    EXPECT_EQ(answerOf(request(R"({"method":"GET","path":"/receipts"})")),
              "error: Operația /receipts nu este cunoscută.");
    // Ends the first driver, so that the next driver_start runs the new script.
    core().supervisor().stop_driver();

    // Running after a "ready" without "app_port".
    fake_.script("stop-on-eof\nout @mrv {\"event\":\"ready\",\"mode\":\"rezident\"}\npause");
    ASSERT_TRUE(core().driver_start().ok());
    // The first driver never announced "ready", so a Running state among the recorded messages can
    // only come from this second one.
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
    EXPECT_EQ(
        answerOf(request(R"({"method":"GET","path":"/status"})")),
        "error: Driverul rulează fără legătura cu aplicația. Opriți-l și porniți-l din nou din "
        "Morvane.");
    // Covers both runs: an argument list of one entry is the program name alone, without
    // "-app-server".
    for (const auto &start : fake_.starts())
        EXPECT_EQ(start["argv"].size(), 1u)
            << "no application-server run: " << start["argv"].dump();
    EXPECT_EQ(core().mark().current(), std::nullopt);

    // The driver is still running without a port, yet the answer names the absent argument by its
    // path, so the arguments are checked before the state too.
    auto malformed = request(R"({"method":"GET"})");
    EXPECT_EQ(answerOf(malformed),
              "error: Comanda device_request: argumentul request.path lipsește.");
}

} // namespace
} // namespace morvane::app
