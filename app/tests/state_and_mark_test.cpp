// The JSON forms of the driver state, the register mark and its refusal texts, the ranked mutexes
// of the lock order, and the page's driver commands of an application that started no driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app_testing.h"
#include "morvane/app/app_core.h"
#include "morvane/app/ranked_mutex.h"
#include "morvane/app/register_mark.h"
#include "morvane/core/json.h"

namespace morvane::app {
namespace {

// Checks the driver state's JSON, the mark that lets one user at a time have the register, and the
// mutexes that enforce a lock order. JSON is compared as written text, so key order and nulls
// count. The mark's tests turn on the life of a guard: taking the mark yields one, and its end
// clears the mark. Where a supervisor or a whole application is needed, it is given a program path
// that does not exist, so no driver process runs.
std::string text(const Json &j) { return *WriteJson(j); }

// A value that is not known is written as null and its key stays: a running state with nothing
// filled in still has all its keys, and a failure without an exit code has "code":null.
TEST(DriverStateJson, EachVariantInItsKeyOrder) {
    EXPECT_EQ(text(DriverStateJson(DriverState::Stopped())),
              R"({"state":"stopped","reason":null})");
    EXPECT_EQ(text(DriverStateJson(DriverState::Stopped(StopReason::Requested()))),
              R"({"state":"stopped","reason":{"kind":"requested"}})");
    EXPECT_EQ(text(DriverStateJson(DriverState::Stopped(StopReason::NeedsConfiguration()))),
              R"({"state":"stopped","reason":{"kind":"needs_configuration"}})");
    EXPECT_EQ(text(DriverStateJson(DriverState::Stopped(StopReason::Failed(1, "căzut")))),
              R"({"state":"stopped","reason":{"kind":"failed","code":1,"message":"căzut"}})");
    EXPECT_EQ(text(DriverStateJson(DriverState::Stopped(StopReason::Failed(std::nullopt, "")))),
              R"({"state":"stopped","reason":{"kind":"failed","code":null,"message":""}})");
    EXPECT_EQ(text(DriverStateJson(DriverState::Starting())), R"({"state":"starting"})");
    EXPECT_EQ(text(DriverStateJson(DriverState::Stopping())), R"({"state":"stopping"})");
    DriverState running = DriverState::Running();
    EXPECT_EQ(
        text(DriverStateJson(running)),
        R"({"state":"running","mode":null,"http_port":null,"model":null,"serial_number":null,"app_port":null})");
    // The fields are set in another order than they are written: `app_port` is given before
    // `model` here but comes last in the text.
    running.mode = "embedded";
    running.http_port = 8000;
    running.app_port = 40123;
    running.model = "FP-700";
    running.serial_number = "DT100001";
    EXPECT_EQ(
        text(DriverStateJson(running)),
        R"({"state":"running","mode":"embedded","http_port":8000,"model":"FP-700","serial_number":"DT100001","app_port":40123})");
}

TEST(DriverState, EqualWhenVariantAndEveryFieldAreEqual) {
    DriverState a = DriverState::Running(), b = DriverState::Running();
    EXPECT_EQ(a, b);
    b.app_port = 1;
    EXPECT_NE(a, b);
    // The reason counts as part of the state: stopped with no reason is not equal to stopped on
    // request.
    EXPECT_NE(DriverState::Stopped(), DriverState::Stopped(StopReason::Requested()));
    EXPECT_NE(DriverState::Starting(), DriverState::Stopping());
}

// With a mark set, the text joins who has the register, what the caller wanted to do and the
// shared ending. With no mark, the driver's state chooses the text.
TEST(RegisterBusyMessage, FollowsItsTable) {
    const std::string after = " după ce se termină.";
    EXPECT_EQ(register_busy_message({RegisterUse::Wizard, {}}, kActionDriverStart),
              "Asistentul folosește casa. Driverul poate porni" + after);
    EXPECT_EQ(register_busy_message({RegisterUse::Operation, {}}, kActionTryAgain),
              "O operație folosește casa. Încercați din nou" + after);
    EXPECT_EQ(register_busy_message({RegisterUse::DriverStart, {}}, kActionTryAgain),
              "Driverul pornește. Încercați din nou" + after);
    EXPECT_EQ(register_busy_message({RegisterUse::Update, {}}, kActionDriverStart),
              "Actualizarea aplicației este în curs. Driverul poate porni" + after);
    EXPECT_EQ(register_busy_message({RegisterUse::Wizard, {}}, kActionUpdate),
              "Asistentul folosește casa. Actualizarea poate începe" + after);
    for (const auto &state : {DriverState::Starting(), DriverState::Stopping()})
        EXPECT_EQ(register_busy_message({std::nullopt, state}, kActionTryAgain),
                  "Driverul pornește sau se oprește. Încercați din nou.");
    // A stopped driver gets the same text as a running one; only starting and stopping have a text
    // of their own.
    for (const auto &state : {DriverState::Running(), DriverState::Stopped()})
        EXPECT_EQ(register_busy_message({std::nullopt, state}, kActionTryAgain),
                  "Opriți driverul înainte: casa poate fi folosită de un singur program odată.");
}

// `take` returns one of two things: a guard if the mark was free, or the use that already holds
// it. The inner block ends the guard's life, which is what frees the mark for the next `take`.
TEST(RegisterMark, ASetMarkIsNeverReplacedAndItsGuardClearsIt) {
    RegisterMark mark;
    EXPECT_EQ(mark.current(), std::nullopt);
    {
        auto first = mark.take(RegisterUse::Wizard);
        ASSERT_TRUE(std::holds_alternative<RegisterGuard>(first));
        auto second = mark.take(RegisterUse::Update);
        ASSERT_TRUE(std::holds_alternative<RegisterUse>(second));
        // The refusal names the holder, the wizard, and not the update that was asked for.
        EXPECT_EQ(std::get<RegisterUse>(second), RegisterUse::Wizard);
        EXPECT_EQ(mark.current(), RegisterUse::Wizard);
        // A moved guard clears the mark once, when its last holder goes.
        RegisterGuard moved = std::get<RegisterGuard>(std::move(first));
        EXPECT_EQ(mark.current(), RegisterUse::Wizard);
    }
    EXPECT_EQ(mark.current(), std::nullopt);
    auto again = mark.take(RegisterUse::Update);
    EXPECT_TRUE(std::holds_alternative<RegisterGuard>(again));
    // Clears the mark while `again` still holds its guard, so this does not wait for the guard to
    // end.
    mark.release_register();
    EXPECT_EQ(mark.current(), std::nullopt);
}

// The wizard, an operation and a driver start all go through the one mark, so while the wizard's
// result `first` lives the other two are refused as well as a second wizard.
TEST(RegisterMark, TheWizardTakesAStoppedRegisterAndASecondOneIsRefused) {
    Supervisor supervisor("/nonexistent/morvane-driver", "/tmp", "t", [](const auto &) {});
    RegisterMark mark;
    auto first = begin_wizard_use(mark, supervisor);
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(mark.current(), RegisterUse::Wizard);
    auto second = begin_wizard_use(mark, supervisor);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(),
              "Asistentul folosește casa. Încercați din nou după ce se termină.");
    auto operation = begin_operation_use(mark, supervisor);
    ASSERT_TRUE(std::holds_alternative<RegisterBusy>(operation));
    EXPECT_EQ(std::get<RegisterBusy>(operation).marked, RegisterUse::Wizard);
    // A driver start is refused with the mark's text and leaves the mark as it was.
    auto start = supervisor.start_driver(mark);
    ASSERT_FALSE(start.ok());
    EXPECT_EQ(start.error().text(),
              "Asistentul folosește casa. Driverul poate porni după ce se termină.");
    EXPECT_EQ(mark.current(), RegisterUse::Wizard);
    // Assigning an error destroys the guard that `first` held, and that clears the mark.
    first = Error("done");
    EXPECT_EQ(mark.current(), std::nullopt);
}

TEST(AppCore, AnApplicationThatStartedNoDriver) {
    // The data folder exists, as the shell makes it before the application's state.
    morvane::testing::TempDir data{"Morvane"};
    std::string folder = data.path().string();
    AppCore app({"/nonexistent/morvane-driver", folder, "tok", [](const auto &) {}});
    EXPECT_EQ(text(app.driver_status()), R"({"state":"stopped","reason":null})");
    EXPECT_EQ(text(app.driver_logs()), "[]");
    // The path is expected unchanged between quotes, which holds as long as it has no character
    // that JSON escapes.
    EXPECT_EQ(text(app.driver_working_directory()), "\"" + folder + "\"");
    EXPECT_EQ(text(app.driver_stop()), "null");
    // Stopping when nothing runs leaves the reason null; it does not turn into "requested".
    EXPECT_EQ(text(app.driver_status()), R"({"state":"stopped","reason":null})");
    // A program that cannot be started: the system's text; the state and the mark are unchanged.
    auto start = app.driver_start();
    ASSERT_FALSE(start.ok());
    EXPECT_EQ(start.error().text(), "Driverul nu a putut porni: No such file or directory");
    EXPECT_EQ(text(app.driver_status()), R"({"state":"stopped","reason":null})");
    EXPECT_EQ(app.mark().current(), std::nullopt);
}

// ---- the lock order ----------------------------------------------------------------------------

TEST(RankedMutex, RisingRanksPassAndEveryLockIsCounted) {
    // The mutexes are declared and locked in rising rank: mark, state, process, queue.
    RankedMutex mark(LockRank::RegisterMark, "mark"), state(LockRank::DriverState, "state"),
        process(LockRank::DriverProcess, "process"), queue(LockRank::PumpQueue, "queue");
    {
        std::scoped_lock a(mark);
        std::lock_guard b(state);
        std::lock_guard c(process);
        std::lock_guard d(queue);
        EXPECT_EQ(HeldRankedMutexes(), 4);
    }
    EXPECT_EQ(HeldRankedMutexes(), 0);
    // The highest of the four ranks can be taken by itself; the lower ones need not be held first.
    std::lock_guard alone(queue);
    EXPECT_EQ(HeldRankedMutexes(), 1);
}

TEST(RankedMutexDeathTest, AWrongOrderEndsTheProcessWithBothNames) {
    // In this style the child runs the test program anew up to the death statement instead of
    // going on from a bare fork, which suits a program that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RankedMutex mark(LockRank::RegisterMark, "register mark"),
        state(LockRank::DriverState, "supervisor state"), settings(LockRank::Settings, "settings");
    // Holds references, so a pair can name one mutex twice, as the second case does.
    struct Wrong {
        RankedMutex &first, &second;
    };
    // Down the ranks, the same rank twice, and the settings with anything.
    for (auto [first, second] :
         {Wrong{state, mark}, Wrong{state, state}, Wrong{mark, settings}, Wrong{settings, state}}) {
        // The first pair gives: lock order broken: "register mark" taken while "supervisor state"
        // is held. The text is matched as a regular expression against the child's error output,
        // so a mutex name with special characters would need escaping.
        std::string message = std::string("lock order broken: \"") + second.name() +
                              "\" taken while \"" + first.name() + "\" is held";
        // The locks are taken in the child only, so each pair starts with nothing held. For the
        // pair with the same mutex twice the order check must end the process before it waits for
        // the lock, or the child would hang on itself.
        EXPECT_DEATH(
            {
                std::lock_guard a(first);
                std::lock_guard b(second);
            },
            message)
            << message;
    }
}

} // namespace
} // namespace morvane::app
