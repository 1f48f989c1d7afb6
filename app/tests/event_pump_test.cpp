// The event pump against a recording sink: the tray's toggle and tooltip for each state, the
// notifications of driver events under their switches, and the page events, in message order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app_testing.h"
#include "morvane/app/event_pump.h"
#include "morvane/app/ranked_mutex.h"

namespace morvane::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingSink;

// A message left out stays std::nullopt, which is distinct from an empty string; the tests below
// use both. Fields default to an empty object, and the time is left unset.
DriverEvent event(std::string name, std::optional<std::string> message = std::nullopt,
                  Json fields = Json::object()) {
    DriverEvent e;
    e.event = std::move(name);
    e.message = std::move(message);
    e.fields = std::move(fields);
    return e;
}

// One sink and one set of switches per test. The settings callback reads switches_ when it is
// called, so a test may change a switch between two messages and the next message sees the new
// value.
class Pump : public ::testing::Test {
protected:
    // Runs the pump's function directly on the test's thread, with no queue. The sink is cleared
    // first, so the result holds only the calls caused by this message.
    std::vector<std::string> handle(const SupervisorMessage &m) {
        sink_.clear();
        pump_driver_message(m, sink_, [this] { return switches_; });
        return sink_.calls();
    }
    // The sink is not cleared afterwards, so a test can still look at sink_.calls() for the same
    // event once this returns.
    std::vector<std::string> notified(const DriverEvent &e) {
        handle(SupervisorMessage::OfEvent(e));
        return sink_.notifications();
    }
    RecordingSink sink_;
    NotificationSwitches switches_;
};

TEST_F(Pump, EachStateSetsTheToggleTheTooltipAndThePageState) {
    EXPECT_THAT(handle(SupervisorMessage::OfState(DriverState::Stopped())),
                ElementsAre("toggle Pornește driverul", "tooltip Morvane: driverul este oprit",
                            R"(emit driver://state {"state":"stopped","reason":null})"));
    EXPECT_THAT(handle(SupervisorMessage::OfState(DriverState::Starting())),
                ElementsAre("toggle Oprește driverul", "tooltip Morvane: driverul pornește",
                            R"(emit driver://state {"state":"starting"})"));
    // Only the model is set, which shows that the other optional values reach the page as null
    // rather than being left out.
    DriverState running = DriverState::Running();
    running.model = "FP-700";
    EXPECT_THAT(
        handle(SupervisorMessage::OfState(running)),
        ElementsAre(
            "toggle Oprește driverul", "tooltip Morvane: driverul rulează",
            R"(emit driver://state {"state":"running","mode":null,"http_port":null,"model":"FP-700","serial_number":null,"app_port":null})"));
    // While stopping, the toggle is disabled, so neither a start nor a stop can be chosen until
    // the next state arrives.
    EXPECT_THAT(handle(SupervisorMessage::OfState(DriverState::Stopping())),
                ElementsAre("toggle Driverul se oprește... (disabled)",
                            "tooltip Morvane: driverul se oprește",
                            R"(emit driver://state {"state":"stopping"})"));
    // Neither reason counts as an error for the tooltip. Only the tooltip is matched, because the
    // emitted state differs with the reason.
    for (auto reason : {StopReason::Requested(), StopReason::NeedsConfiguration()})
        EXPECT_THAT(handle(SupervisorMessage::OfState(DriverState::Stopped(reason))),
                    ::testing::Contains("tooltip Morvane: driverul este oprit"));
}

TEST_F(Pump, AFailedStopNotifiesWithTheReasonUnchangedUnlessTheDeviceSwitchIsOff) {
    // An empty message is passed on as it is: the notification's body is empty and no fixed text
    // takes its place, unlike the device events below. The notification also comes before the
    // toggle and the tooltip.
    auto failed = SupervisorMessage::OfState(DriverState::Stopped(StopReason::Failed(1, "")));
    EXPECT_THAT(
        handle(failed),
        ElementsAre(
            "notify Driverul Morvane s-a oprit | ", "toggle Pornește driverul",
            "tooltip Morvane: driverul s-a oprit cu eroare",
            R"(emit driver://state {"state":"stopped","reason":{"kind":"failed","code":1,"message":""}})"));
    switches_.device = false;
    EXPECT_THAT(handle(failed),
                ::testing::Not(::testing::Contains(::testing::StartsWith("notify"))));
    // A stop on request notifies nothing.
    switches_.device = true;
    // The switch is on again here, so the empty list is due to the reason and not to the switch.
    handle(SupervisorMessage::OfState(DriverState::Stopped(StopReason::Requested())));
    EXPECT_THAT(sink_.notifications(), IsEmpty());
}

// While the data folder's driver lock is not the application's no start can succeed: the toggle
// cannot be chosen, the tooltip says why, and a lock file that cannot be opened is notified once
// (the Supervisor publishes it when it begins) with its text.
TEST_F(Pump, ADriverLockProblemDisablesTheToggleAndIsTheTooltip) {
    // The failure and the lock problem are set together to show which one wins where: the
    // notification carries the failure's text, while the tooltip gives the lock problem instead of
    // the stop with an error.
    DriverState waiting = DriverState::Stopped(StopReason::Failed(std::nullopt, "vechi"));
    waiting.lock_problem = DriverLockProblem{DriverLockProblem::Kind::HeldElsewhere, {}};
    EXPECT_THAT(
        handle(SupervisorMessage::OfState(waiting)),
        ElementsAre(
            "notify Driverul Morvane s-a oprit | vechi", "toggle Pornește driverul (disabled)",
            "tooltip Morvane: driverul pornit anterior își termină lucrul",
            R"(emit driver://state {"state":"stopped","reason":{"kind":"failed","code":null,"message":"vechi"},"driver_lock":{"kind":"held_elsewhere"}})"));
    // The notification repeats this text unchanged; the tooltip puts it after "Morvane: " with its
    // first letter in lower case.
    const std::string text = "Driverul nu poate porni: fișierul morvane-driver.lock din directorul "
                             "/date/Morvane nu poate fi deschis: Read-only file system";
    // There is no stop reason, so the notification can only come from the lock problem.
    DriverState unavailable = DriverState::Stopped();
    unavailable.lock_problem = DriverLockProblem{DriverLockProblem::Kind::Unavailable, text};
    EXPECT_THAT(
        handle(SupervisorMessage::OfState(unavailable)),
        ElementsAre(
            "notify Driverul Morvane nu poate porni | " + text,
            "toggle Pornește driverul (disabled)",
            "tooltip Morvane: driverul nu poate porni: fișierul morvane-driver.lock din "
            "directorul /date/Morvane nu poate fi deschis: Read-only file system",
            R"(emit driver://state {"state":"stopped","reason":null,"driver_lock":{"kind":"unavailable","message":")" +
                text + R"("}})"));
    switches_.device = false;
    EXPECT_THAT(handle(SupervisorMessage::OfState(unavailable)),
                ::testing::Not(::testing::Contains(::testing::StartsWith("notify"))));
}

// An absent, an empty and an all-space message each give the fixed body; other text replaces it.
TEST_F(Pump, PaperCoverAndDeviceEventsUseTheirMessageOrTheFixedBody) {
    EXPECT_THAT(notified(event("paper_out", "Hârtia s-a terminat")),
                ElementsAre("Lipsă hârtie | Hârtia s-a terminat"));
    EXPECT_THAT(notified(event("paper_out", "   ")),
                ElementsAre("Lipsă hârtie | Schimbați rola de hârtie a casei."));
    EXPECT_THAT(notified(event("paper_low")),
                ElementsAre("Hârtia se termină | Pregătiți o rolă nouă."));
    EXPECT_THAT(notified(event("cover_open", "")),
                ElementsAre("Capacul casei este deschis | Închideți capacul casei."));
    EXPECT_THAT(notified(event("device_unreachable")),
                ElementsAre("Casa de marcat nu răspunde | Verificați cablul, rețeaua și că este "
                            "pornită."));
    EXPECT_THAT(notified(event("ready")), IsEmpty());
}

TEST_F(Pump, EachSwitchSilencesItsEventsButThePageStillGetsThem) {
    // The values are positional: the first covers paper and cover events, the second failed
    // receipts, the third the device. A change in the order of the struct's fields would change
    // what these lines test.
    switches_ = {false, true, true};
    for (const char *name : {"paper_out", "paper_low", "cover_open"}) {
        EXPECT_THAT(notified(event(name, "m")), IsEmpty()) << name;
        // Exactly one call is left, so the switch removes the notification and nothing else.
        EXPECT_THAT(sink_.calls(), ElementsAre(::testing::StartsWith("emit driver://event")));
    }
    EXPECT_THAT(notified(event("device_unreachable")), ::testing::SizeIs(1));
    switches_ = {true, true, false};
    EXPECT_THAT(notified(event("device_unreachable")), IsEmpty());
    switches_ = {true, false, true};
    EXPECT_THAT(notified(event("receipt_failed", "m")), IsEmpty());
}

TEST_F(Pump, AFailedReceiptNamesTheReceiptAndTheMessage) {
    Json named = Json::object({{"receipt", "bon1.txt"}, {"source", "scan"}});
    EXPECT_THAT(notified(event("receipt_failed", "Casa a refuzat", named)),
                ElementsAre("Bon netipărit | Casa a refuzat (bon1.txt)"));
    // Without a message the receipt's name goes into the fixed sentence; with one it is added in
    // brackets after the message.
    EXPECT_THAT(notified(event("receipt_failed", std::nullopt, named)),
                ElementsAre("Bon netipărit | Bonul bon1.txt nu a fost tipărit."));
    EXPECT_THAT(notified(event("receipt_failed", "Casa a refuzat")),
                ElementsAre("Bon netipărit | Casa a refuzat"));
    // The receipt is a number here, not a string, so it is treated as if no name was given.
    EXPECT_THAT(notified(event("receipt_failed", std::nullopt, Json::object({{"receipt", 7}}))),
                ElementsAre("Bon netipărit | Un bon nu a fost tipărit."));
}

TEST_F(Pump, EventsAndLogLinesReachThePageAsTheyCame) {
    DriverEvent ready = event("ready", std::nullopt, Json::object({{"mode", "embedded"}}));
    ready.time = "2026-03-05T07:08:09+02:00";
    EXPECT_THAT(
        handle(SupervisorMessage::OfEvent(ready)),
        ElementsAre(
            R"(emit driver://event {"event":"ready","message":null,"time":"2026-03-05T07:08:09+02:00","fields":{"mode":"embedded"}})"));
    // A log line is emitted as a JSON string, with <, > and & left unescaped.
    EXPECT_THAT(handle(SupervisorMessage::OfLog("INF <pornit> & gata")),
                ElementsAre(R"(emit driver://log "INF <pornit> & gata")"));
}

TEST(NotificationForEvent, TheMessageUnlessItIsBlank) {
    EXPECT_EQ(notification_for_event("m", "fix"), "m");
    // Spaces count only when deciding whether the message is blank; a message that is kept is not
    // trimmed.
    EXPECT_EQ(notification_for_event(" m ", "fix"), " m ");
    // The no-break space counts as blank too, so a check for ASCII spaces alone would fail here.
    EXPECT_EQ(notification_for_event("\t\u00a0", "fix"), "fix");
    EXPECT_EQ(notification_for_event(std::nullopt, "fix"), "fix");
}

// The pump's thread: messages in order, the settings read for each message, the end after the
// queued ones, and nothing taken after the end.
TEST(EventPump, HandlesQueuedMessagesInOrderOnItsThreadAndDrainsThemAtTheEnd) {
    RecordingSink sink;
    std::mutex settingsMu;
    NotificationSwitches settings;
    std::atomic<int> reads{0};
    std::thread::id pumpThread;
    // Declared outside the block so that the listener outlives the pump and can be called after
    // its end.
    SupervisorListener send;
    {
        // This callback runs on the pump's thread while the test changes the settings on its own,
        // hence the mutex and the atomic counter.
        EventPump pump(sink, [&] {
            ++reads;
            pumpThread = std::this_thread::get_id();
            std::lock_guard lock(settingsMu);
            return settings;
        });
        send = pump.listener();
        send(SupervisorMessage::OfState(DriverState::Starting()));
        send(SupervisorMessage::OfEvent(event("paper_low")));
        // Five calls are three for the state (toggle, tooltip, emit) and two for paper_low
        // (notify, emit). Without this wait the switch below could be turned off before paper_low
        // is handled, and its notification would be missing.
        ASSERT_TRUE(testing::eventually([&] { return sink.calls().size() == 5; }));
        {
            std::lock_guard lock(settingsMu);
            settings.paper = false;
        }
        for (int i = 0; i < 100; ++i)
            send(SupervisorMessage::OfLog("linia " + std::to_string(i)));
        send(SupervisorMessage::OfEvent(event("paper_out")));
        // The pump's end handles what is queued.
    }
    auto calls = sink.calls();
    // paper_out adds only one call, its emit, because the paper switch is off by then. The indexes
    // follow: 0 to 2 the state, 3 and 4 paper_low, 5 to 104 the log lines, 105 paper_out.
    ASSERT_EQ(calls.size(), 3u + 2u + 100u + 1u) << calls.front();
    EXPECT_EQ(calls[3], "notify Hârtia se termină | Pregătiți o rolă nouă.");
    EXPECT_EQ(calls[2], R"(emit driver://state {"state":"starting"})");
    EXPECT_EQ(calls[5], R"(emit driver://log "linia 0")");
    EXPECT_EQ(calls[104], R"(emit driver://log "linia 99")");
    EXPECT_EQ(calls.back().rfind("emit driver://event {\"event\":\"paper_out\"", 0), 0u);
    EXPECT_NE(pumpThread, std::this_thread::get_id());
    // The settings were read for the two paper events only; the state and the 100 log lines did
    // not ask for them.
    EXPECT_EQ(reads, 2);
    // A message after the end is dropped.
    send(SupervisorMessage::OfLog("prea târziu"));
    EXPECT_EQ(sink.calls().size(), calls.size());
}

// There is no expectation: the test passes when the listener returns while this thread holds a
// mutex of rank DriverState. Locals are destroyed in reverse order, so the lock is released before
// the pump ends.
TEST(EventPump, TheListenerMayBeCalledUnderTheSupervisorsStateLock) {
    RecordingSink sink;
    EventPump pump(sink, [] { return NotificationSwitches{}; });
    RankedMutex state(LockRank::DriverState, "supervisor state");
    std::lock_guard lock(state);
    pump.listener()(SupervisorMessage::OfLog("sub lacăt"));
}

} // namespace
} // namespace morvane::app
