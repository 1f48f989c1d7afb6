// The Supervisor with the fake driver: the start (environment, group, descriptors), "ready" and
// its fields, the log ring, every stop reason, the stop by the end of input and the kill at the
// grace, a driver that ended by itself, a process of an old run that keeps its pipes, long and
// broken lines, and a flood without line feeds. Each test leaves no thread, descriptor or child.
#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_testing.h"
#include "morvane/app/driver_process.h"
#include "morvane/app/register_mark.h"
#include "morvane/app/supervisor.h"

namespace morvane::app {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Kind = DriverState::Kind;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class Supervised : public LeavesNothing {
protected:
    void make(SupervisorTiming timing = quickTiming()) {
        supervisor_ = std::make_unique<Supervisor>(FakeDriverDir::program(), fake_.dir(), kToken,
                                                   recorder_.listener(), timing);
    }
    void start() {
        if (!supervisor_)
            make();
        auto started = supervisor_->start_driver(mark_);
        ASSERT_TRUE(started.ok()) << started.error().text();
    }
    // The reason of the next Stopped.
    std::optional<StopReason> stopped(std::chrono::milliseconds limit = 20s) {
        auto s = recorder_.waitForState(Kind::Stopped, limit);
        return s ? s->reason : std::nullopt;
    }
    void TearDown() override {
        if (supervisor_)
            supervisor_->stop_driver();
    }

    FakeDriverDir fake_;
    Recorder recorder_;
    RegisterMark mark_;
    std::unique_ptr<Supervisor> supervisor_;
};

// The built driver's recorded lines: its start, a receipt printed and one refused, its stop at
// the end of its input.
TEST_F(Supervised, ADriverStartsInApplicationModeWithTheTokenAndReportsReadyThenStops) {
    fake_.script("serve 200 0 {}\n" + driverLines("running_driver"));
    start();
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
    DriverState running = supervisor_->driver_state_snapshot();
    EXPECT_EQ(running.mode, "rezident");
    EXPECT_EQ(running.http_port, std::nullopt);
    ASSERT_TRUE(running.app_port);
    EXPECT_GT(*running.app_port, 0u);
    EXPECT_EQ(running.model, "FP-700");
    EXPECT_EQ(running.serial_number, "DT100001");
    ASSERT_TRUE(recorder_.waitFor([](auto &m) {
        return m.kind == SupervisorMessage::Kind::Event && m.event.event == "receipt_failed";
    }));

    supervisor_->request_driver_stop();
    EXPECT_EQ(supervisor_->driver_state_snapshot(), DriverState::Stopping());
    EXPECT_EQ(stopped(), StopReason::Requested());

    // State, then the ready event; the refused receipt; the stop's states; the driver's own
    // "stopping".
    std::vector<std::string> seen;
    for (auto &m : recorder_.messages())
        if (m.kind != SupervisorMessage::Kind::Log)
            seen.push_back(m.kind == SupervisorMessage::Kind::Event
                               ? "event " + m.event.event
                               : *WriteJson(DriverStateJson(m.state)));
    EXPECT_THAT(seen, ElementsAre(R"({"state":"starting"})", *WriteJson(DriverStateJson(running)),
                                  "event ready", "event receipt_failed", R"({"state":"stopping"})",
                                  "event stopping",
                                  R"({"state":"stopped","reason":{"kind":"requested"}})"));
    auto refused = recorder_.events()[1];
    EXPECT_EQ(refused.fields, Json::object({{"receipt", "r000.inp"}, {"source", "fisier"}}));
    EXPECT_THAT(*refused.message, ::testing::StartsWith("Bonul nu a fost tipărit. "));
    // Every other line of both streams reached the ring, in its stream's order.
    std::vector<std::string> logs;
    std::istringstream script(driverLines("running_driver"));
    for (std::string line; std::getline(script, line);)
        if ((line.starts_with("out ") || line.starts_with("err ")) &&
            !line.starts_with("out @mrv "))
            logs.push_back(line.substr(4));
    for (auto &line : logs)
        if (auto at = line.find("$PORT"); at != std::string::npos)
            line.replace(at, 5, std::to_string(*running.app_port));
    EXPECT_THAT(supervisor_->log_lines(), ::testing::UnorderedElementsAreArray(logs));
    auto starts = fake_.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"], json({FakeDriverDir::program()}));
    EXPECT_EQ(envValue(starts[0], "MORVANE_APP"), "1");
    EXPECT_EQ(envValue(starts[0], "MORVANE_APP_TOKEN"), kToken);
    EXPECT_EQ(starts[0]["pgid"], starts[0]["pid"]);
    EXPECT_EQ(starts[0]["fds"], json({0, 1, 2}));
    EXPECT_THAT(fake_.inputs(), ElementsAre(""));
}

TEST_F(Supervised, ReadyFieldsOfAnotherKindLeaveTheFieldAbsent) {
    fake_.script(
        R"(out @mrv {"event":"ready","mode":5,"http_port":-1,"app_port":1.5,"model":null,"serial_number":"S"})"
        "\nstop-on-eof\npause\n");
    start();
    auto running = recorder_.waitForState(Kind::Running);
    ASSERT_TRUE(running);
    DriverState expected = DriverState::Running();
    expected.serial_number = "S";
    EXPECT_EQ(*running, expected);
    EXPECT_EQ(
        *WriteJson(DriverStateJson(*running)),
        R"({"state":"running","mode":null,"http_port":null,"model":null,"serial_number":"S","app_port":null})");
}

// A "ready" changes only a starting driver; it reaches the listener in every state.
TEST_F(Supervised, AReadyWhileRunningOrStoppingChangesNothing) {
    fake_.script(recordedReadyLine() + "\n" +
                 R"(out @mrv {"event":"ready","mode":"embedded"})"
                 "\nwait-input\n" +
                 R"(out @mrv {"event":"ready","mode":"app-server"})"
                 "\nexit 0\n");
    start();
    ASSERT_TRUE(recorder_.waitFor([](auto &m) {
        return m.kind == SupervisorMessage::Kind::Event && m.event.fields.find("mode") &&
               m.event.fields.find("mode")->str() == "embedded";
    }));
    EXPECT_EQ(supervisor_->driver_state_snapshot().mode, "rezident");
    supervisor_->request_driver_stop();
    EXPECT_EQ(stopped(), StopReason::Requested());
    auto states = recorder_.states();
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[1].mode, "rezident");
    EXPECT_EQ(states[2], DriverState::Stopping());
    int readies = 0;
    for (auto &e : recorder_.events())
        readies += e.event == "ready";
    EXPECT_EQ(readies, 3);
}

TEST_F(Supervised, TheRingKeepsTheLast1000LinesOfBothStreamsAndNoBlankOnes) {
    fake_.script(
        "out \nerr \\t  \nerr \\r\nerr prima\nsleep 200\npaced out 1000 1000000\nexit 1\n");
    start();
    ASSERT_TRUE(stopped());
    auto lines = supervisor_->log_lines();
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "INF linia de jurnal 0");
    EXPECT_EQ(lines.back(), "INF linia de jurnal 999");
    auto logs = recorder_.logs();
    ASSERT_EQ(logs.size(), 1001u);
    EXPECT_EQ(logs[0], "prima");
}

struct EndCase {
    const char *name;
    std::string script;
    StopReason reason;
};

class Ends : public Supervised, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Ends, GiveTheirReason) {
    fake_.script(GetParam().script);
    start();
    EXPECT_EQ(stopped(), GetParam().reason);
    EXPECT_EQ(supervisor_->driver_state_snapshot(), DriverState::Stopped(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    FakeDriver, Ends,
    ::testing::Values(
        // The built driver's own lines (tests/testdata/driver_lines).
        EndCase{"NeedsConfiguration", driverLines("not_configured"),
                StopReason::NeedsConfiguration()},
        EndCase{"LastErrorLine", driverLines("unreachable_device"),
                StopReason::Failed(1, "Problema la conectarea dispozitivului: problema deschidere "
                                      "port TCP: dial tcp 127.0.0.1:9100: connect: connection "
                                      "refused")},
        EndCase{"LastErrorLineBeforeOthers",
                "err 2026-03-05T07:08:09+02:00 ERR problema deschidere port serial: "
                "error=\"open /dev/ttyUSB0: no such file or directory\"\nout Inchidere fisier de "
                "log...\nexit 1\n",
                StopReason::Failed(1, "problema deschidere port serial: open /dev/ttyUSB0: no "
                                      "such file or directory")},
        EndCase{"NoLine", "exit 1\n", StopReason::Failed(1, "Driverul s-a oprit fără mesaj.")},
        EndCase{"ExitZeroOnItsOwn", "out INF gata\nexit 0\n", StopReason::Failed(0, "gata")},
        // Ended by a signal: told as that, whatever its last lines say.
        EndCase{"Signal", "err \\e[31mFTL\\e[0m cădere error=panic\nkill 9\n",
                StopReason::Failed(std::nullopt, "Driverul a fost oprit de semnalul 9 (SIGKILL).")},
        EndCase{
            "SignalAfterReady", recordedReadyLine() + "\nout INF API pornit\nkill 15\n",
            StopReason::Failed(std::nullopt, "Driverul a fost oprit de semnalul 15 (SIGTERM).")},
        // Only what the run wrote after its last "ready" explains its end: an error of its
        // start (a device lost and found again) does not.
        EndCase{"AnErrorBeforeReadyIsNoReason",
                "out ERR Raspunsul casei la CMD69 (seq 124) s-a pierdut\n" + recordedReadyLine() +
                    "\nout INF API-ul aplicatiei Morvane pornit\nexit 1\n",
                StopReason::Failed(1, "API-ul aplicatiei Morvane pornit")},
        EndCase{"NothingAfterReady", "out ERR veche\n" + recordedReadyLine() + "\nexit 1\n",
                StopReason::Failed(1, "Driverul s-a oprit fără mesaj.")},
        EndCase{"AnErrorAfterTheLastReady",
                "out ERR veche\n" + recordedReadyLine() +
                    "\nout ERR noua error=cauza\nout INF dupa\nexit 1\n",
                StopReason::Failed(1, "noua: cauza")}),
    [](const auto &info) { return std::string(info.param.name); });

// After a stop request every end is Requested: exit 1, exit 3, and the kill.
TEST_F(Supervised, AStopRequestMakesAnyEndRequested) {
    for (const char *code : {"1", "3"}) {
        recorder_.clear();
        fake_.script(std::string("stop-on-eof ") + code + "\nerr ERR ceva\npause\n");
        start();
        ASSERT_TRUE(
            recorder_.waitFor([](auto &m) { return m.kind == SupervisorMessage::Kind::Log; }));
        supervisor_->request_driver_stop();
        EXPECT_EQ(stopped(), StopReason::Requested()) << code;
    }
}

// A driver that ignores the end of its input (SIGTERM too) is killed with its group at the grace.
TEST_F(Supervised, ADriverIgnoringTheEndOfItsInputIsKilledWithItsGroupAtTheGrace) {
    fake_.script(
        "ignore 15\ngrandchild\nnote grandchild\npause\nend\nerr ERR nu ma opresc\npause\n");
    make(quickTiming(700ms));
    start();
    ASSERT_TRUE(eventually([&] { return fake_.records().size() >= 2; }));
    auto asked = std::chrono::steady_clock::now();
    supervisor_->request_driver_stop();
    EXPECT_EQ(stopped(), StopReason::Requested());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 700ms);
    for (auto &r : fake_.records()) {
        if (r.contains("pid")) {
            EXPECT_TRUE(eventually([&] { return processGone(r["pid"].get<pid_t>()); })) << r;
        }
    }
    EXPECT_THAT(fake_.inputs(), IsEmpty());
}

// stop_driver returns once the driver ended: the grace, the kill and the watcher's publication.
TEST_F(Supervised, StopDriverWaitsForTheEnd) {
    make(quickTiming(400ms));
    supervisor_->stop_driver(); // no driver: at once
    EXPECT_THAT(recorder_.messages(), IsEmpty());
    fake_.script("pause\n");
    start();
    supervisor_->stop_driver();
    EXPECT_EQ(supervisor_->driver_state_snapshot(), DriverState::Stopped(StopReason::Requested()));
    // A second stop of a stopped driver changes nothing.
    supervisor_->request_driver_stop();
    EXPECT_EQ(recorder_.states().size(), 3u);
}

// A driver that ended by itself before the stop request: the request changes nothing and the
// watcher publishes the reason of the exit. A process it started keeps the pipes open a while,
// so the watcher waits out the readers' limit after the end.
// The ring keeps the lines of earlier runs; the end of a run is explained by its own lines only.
TEST_F(Supervised, TheLinesOfAnEarlierRunNeverExplainTheEndOfTheNext) {
    fake_.script("out ERR o pierdere a casei de ieri\nexit 1\n");
    start();
    EXPECT_EQ(stopped(), StopReason::Failed(1, "o pierdere a casei de ieri"));
    recorder_.clear();
    fake_.script("exit 1\n");
    start();
    EXPECT_EQ(stopped(), StopReason::Failed(1, "Driverul s-a oprit fără mesaj."));
    EXPECT_EQ(supervisor_->log_lines(), std::vector<std::string>{"ERR o pierdere a casei de ieri"});
}

TEST_F(Supervised, AStopRequestAfterTheDriverEndedChangesNothing) {
    fake_.script("grandchild\nsleep 3000\nend\nerr ERR s-a terminat\nexit 1\n");
    make(quickTiming());
    start();
    // Ended (a zombie, or reaped by the watcher), while the watcher still waits for the readers.
    ASSERT_TRUE(eventually([&] {
        auto starts = fake_.starts();
        return !starts.empty() && processGone(starts[0]["pid"].get<pid_t>());
    }));
    ASSERT_EQ(supervisor_->driver_state_snapshot(), DriverState::Starting());
    supervisor_->request_driver_stop();
    EXPECT_EQ(stopped(), StopReason::Failed(1, "s-a terminat"));
    EXPECT_EQ(recorder_.states().size(), 2u);
}

TEST_F(Supervised, ASecondStartIsRefusedWhileTheFirstRunsAndTheMarkIsClearedAfterEach) {
    // The driver takes a while over its stop.
    fake_.script("wait-input\nsleep 1000\nexit 0\n");
    start();
    auto again = supervisor_->start_driver(mark_);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "Driverul rulează deja.");
    EXPECT_EQ(mark_.current(), std::nullopt);
    supervisor_->request_driver_stop();
    again = supervisor_->start_driver(mark_);
    EXPECT_EQ(again.error().text(), "Driverul rulează deja.") << "a stopping driver is still there";
    ASSERT_TRUE(stopped());
    EXPECT_EQ(mark_.current(), std::nullopt);
    EXPECT_EQ(fake_.starts().size(), 1u);
}

// The setup assistant and device requests take a stopped register only.
TEST_F(Supervised, TheAssistantIsRefusedWhileTheDriverIsStartingRunningOrStopping) {
    fake_.script("stop-on-eof\nsleep 300\n" + recordedReadyLine() + "\npause\n");
    start();
    auto starting = begin_wizard_use(mark_, *supervisor_);
    ASSERT_FALSE(starting.ok());
    EXPECT_EQ(starting.error().text(), "Driverul pornește sau se oprește. Încercați din nou.");
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
    auto running = begin_wizard_use(mark_, *supervisor_);
    EXPECT_EQ(running.error().text(),
              "Opriți driverul înainte: casa poate fi folosită de un singur program odată.");
    auto operation = begin_operation_use(mark_, *supervisor_);
    ASSERT_TRUE(std::holds_alternative<RegisterBusy>(operation));
    EXPECT_EQ(std::get<RegisterBusy>(operation).driver.kind, Kind::Running);
    supervisor_->request_driver_stop();
    EXPECT_EQ(begin_wizard_use(mark_, *supervisor_).error().text(),
              "Driverul pornește sau se oprește. Încercați din nou.");
    ASSERT_TRUE(stopped());
    EXPECT_EQ(mark_.current(), std::nullopt);
    // Stopped after a failure or a request: the assistant may take it.
    EXPECT_TRUE(begin_wizard_use(mark_, *supervisor_).ok());
}

// A process of an ended run that keeps the run's pipes and writes later: its "ready" and its log
// lines do not reach the next run, which stays Starting.
TEST_F(Supervised, AProcessOfAnOldRunNeverTouchesTheNextRun) {
    fake_.script("grandchild\nsleep 1500\n" + recordedReadyLine() +
                 "\nout INF din rularea veche\nend\nexit 1\n");
    SupervisorTiming timing = quickTiming();
    timing.readersAfterExit = 200ms;
    make(timing);
    start();
    ASSERT_TRUE(stopped());
    fake_.script("stop-on-eof\nerr INF a doua rulare\npause\n");
    recorder_.clear();
    start();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(supervisor_->driver_state_snapshot(), DriverState::Starting());
    EXPECT_THAT(supervisor_->log_lines(), ElementsAre("INF a doua rulare"));
    EXPECT_THAT(recorder_.logs(), ElementsAre("INF a doua rulare"));
    EXPECT_THAT(recorder_.events(), IsEmpty());
    supervisor_->request_driver_stop();
    EXPECT_EQ(stopped(), StopReason::Requested());
}

// Long lines, broken UTF-8, CR LF and event lines that are not events, as the ring keeps them.
TEST_F(Supervised, LongAndBrokenLinesAreKeptBounded) {
    fake_.script("flood out 1 40000\nout a\\xffb\\r\nout @mrv [1]\nout @mrv {\"event\":7}\n"
                 "out @mrv nu e json\nout @mrv{\"event\":\"ready\"}\n"
                 "out @mrv {\"event\":\"paper_low\",\"message\":\"Hârtie puțină\"}\r\nexit 0\n");
    start();
    ASSERT_TRUE(stopped());
    EXPECT_THAT(supervisor_->log_lines(),
                ElementsAre(std::string(32768, 'x') + " [\u2026]", "a\uFFFDb", "@mrv [1]",
                            R"(@mrv {"event":7})", "@mrv nu e json", R"(@mrv{"event":"ready"})"));
    auto events = recorder_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "paper_low");
    EXPECT_EQ(events[0].message, "Hârtie puțină");
}

// 100 MB without a line feed is read through, kept as one bounded line.
TEST_F(Supervised, AHundredMegabytesWithoutALineFeedStayBounded) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    fake_.script("bytes out 104857600\nout \nout INF dupa\nexit 0\n");
    start();
    ASSERT_TRUE(stopped(60s));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_THAT(supervisor_->log_lines(),
                ElementsAre(std::string(32768, 'x') + " [\u2026]", "INF dupa"));
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 48 * 1024) << "kB more at the peak";
}

// A one-shot run started while the driver runs does not inherit the driver's input, so closing
// it still stops the driver at once.
TEST_F(Supervised, AnotherChildNeverKeepsTheDriversInputOpen) {
    fake_.script("stop-on-eof\n" + recordedReadyLine() + "\npause\n");
    fake_.script("sleep 3000\nexit 0\n", "-ports");
    make(quickTiming(10s));
    start();
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
    std::thread oneShot([&] {
        auto out = run_driver_command(FakeDriverDir::program(), {"-ports", "-json"}, fake_.dir(),
                                      std::nullopt, 20s);
        EXPECT_TRUE(out.ok());
    });
    ASSERT_TRUE(eventually([&] { return fake_.starts().size() == 2; }));
    auto asked = std::chrono::steady_clock::now();
    supervisor_->request_driver_stop();
    EXPECT_EQ(stopped(), StopReason::Requested());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    oneShot.join();
    EXPECT_EQ(fake_.starts()[1]["fds"], json({0, 1, 2}));
}

// The real grace: a driver that ignores its stop is killed 75 s after the request.
TEST_F(Supervised, SlowTheKillComesAtTheRealGraceOf75Seconds) {
    fake_.script("pause\n");
    make(SupervisorTiming{});
    start();
    auto asked = std::chrono::steady_clock::now();
    supervisor_->request_driver_stop();
    EXPECT_FALSE(recorder_.waitForState(Kind::Stopped, 74s));
    EXPECT_EQ(stopped(10s), StopReason::Requested());
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 75s);
    EXPECT_LT(took, 80s);
}

} // namespace
} // namespace morvane::app
