/*
 * Checks how background tasks end: by returning, by an exception that is logged as fatal, or by a
 * stop request from their handle or group. SafeGo runs a task on a thread and turns an escaping
 * exception into one fatal record, after which the logger's fatal action runs. LogPanicRecovery
 * does the same for code inside a catch block. Tests in this process replace the fatal action,
 * while the death tests keep it and watch a child process exit with code 1. Records and flags are
 * read only after the task has been joined.
 */
#include "morvane/util/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

#include "test_support.h"

namespace morvane {
namespace {

using testing::LogRecorder;

// One kind of thrown value and the record it must lead to.
struct PanicCase {
    const char *name;
    std::function<void()> task;
    // The readable type name as GCC's C++ library spells it, so the expected text depends on that
    // library.
    std::string type;
    std::string reason;
    // True for std::exception types and Error, which add an "error" field with the same text as
    // the reason. Thrown text adds none.
    bool hasError;
};

// GoogleTest finds this function by the argument's type and prints the case name in its messages;
// without it the struct would appear as raw bytes.
void PrintTo(const PanicCase &c, std::ostream *os) { *os << c.name; }

class SafeGoPanics : public ::testing::TestWithParam<PanicCase> {};

TEST_P(SafeGoPanics, WriteOneFatalRecord) {
    auto sink = LogRecorder::Make();
    Logger logger = Logger::Create(LogLevel::Info, sink);
    int fatalActions = 0;
    logger.setFatalAction([&] { ++fatalActions; }); // the test process must go on
    // The record and the plain int counter are written on the task's thread. The join makes both
    // visible here, so it must come before the checks.
    SafeGo("VerifyFilesInFTPFolder", GetParam().task, logger).join();

    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(fatalActions, 1);
    const auto &r = records[0];
    EXPECT_EQ(r.level, LogLevel::Fatal);
    std::vector<std::string> keys = {"lvl", "task", "panic_type", "panic_reason", "stack_trace"};
    // The error field sits between stack_trace and tm, and the comparison of the keys is sensitive
    // to order.
    if (GetParam().hasError)
        keys.push_back("error");
    keys.push_back("tm");
    keys.push_back("msg");
    EXPECT_EQ(r.keys(), keys);
    EXPECT_EQ(r.find("task")->str(), "VerifyFilesInFTPFolder");
    EXPECT_EQ(r.find("panic_type")->str(), GetParam().type);
    EXPECT_EQ(r.find("panic_reason")->str(), GetParam().reason);
    EXPECT_FALSE(r.find("stack_trace")->str().empty());
    if (GetParam().hasError) {
        EXPECT_EQ(r.find("error")->str(), GetParam().reason);
    }
    EXPECT_TRUE(r.find("msg")->str().starts_with("CRITICAL: "));
}

// The last argument makes the test names from the case names, which therefore must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, SafeGoPanics,
    ::testing::Values(
        PanicCase{"Text", [] { throw std::string("fisier lipsa"); },
                  "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                  "fisier lipsa", false},
        PanicCase{"CText", [] { throw "fisier lipsa"; }, "char const*", "fisier lipsa", false},
        PanicCase{"StdError", [] { throw std::out_of_range("index 7"); }, "std::out_of_range",
                  "index 7", true},
        PanicCase{"DriverError", [] { throw Error("disc plin"); }, "morvane::Error", "disc plin",
                  true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SafeGo, ReturningTaskEndsQuietly) {
    auto sink = LogRecorder::Make();
    bool ran = false;
    SafeGo(
        "RunDailyCleanup", [&] { ran = true; }, Logger::Create(LogLevel::Debug, sink))
        .join();
    // A plain bool is enough because SafeGo's handle was joined first. The Debug level above lets
    // even a minor record show up in the next check.
    EXPECT_TRUE(ran);
    EXPECT_TRUE(sink->records().empty());
}

// A task that runs until it is asked to stop, and notes that it saw the request.
void untilStopped(std::stop_token stop, std::atomic<bool> &sawStop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false and nobody notifies, so only the stop request ends this wait.
    // The overload that takes the token is essential: an ordinary wait would block the thread, and
    // whoever joins it, for good.
    cv.wait(lock, stop, [] { return false; });
    sawStop = stop.stop_requested();
}

TEST(TaskHandle, DroppingTheHandleStopsTheTaskAndWaitsForIt) {
    // Declared outside the block because the tasks refer to it until they are joined.
    std::atomic<bool> sawStop{false};
    {
        auto task = SafeGo(
            "RunDailyCleanup", [&](std::stop_token stop) { untilStopped(stop, sawStop); },
            Logger::Create(LogLevel::Debug, LogRecorder::Make()));
        // Assigning another task to the handle ends the first one the same way.
        task = TaskHandle([&](std::stop_token stop) { untilStopped(stop, sawStop); });
        // Already true when the assignment returns, so the first task was both stopped and joined.
        // The second one shares the flag but cannot set it before its own stop, which makes the
        // reset below reliable.
        EXPECT_TRUE(sawStop);
        sawStop = false;
    }
    EXPECT_TRUE(sawStop);
}

TEST(TaskGroup, StopAndJoinWaitsForTheTasksAndKeepsOneThatDoesNotStop) {
    std::atomic<bool> sawStop{false};
    std::promise<void> release;
    std::atomic<bool> heldEnded{false};
    // Declared after the flags and the promise its tasks use, so it is destroyed before them.
    TaskGroup group;
    group.add(TaskHandle([&](std::stop_token stop) { untilStopped(stop, sawStop); }));
    // Ignores its stop token and waits for the promise instead, which makes it a task that does
    // not stop when asked. The shared future can be copied, so the lambda can be too.
    group.add(TaskHandle([&, held = release.get_future().share()](std::stop_token) {
        held.wait();
        heldEnded = true;
    }));
    // False because the held task outlasts the 50 ms. The other task has been stopped within that
    // time all the same, as the next check shows.
    EXPECT_FALSE(group.stopAndJoin(std::chrono::milliseconds(50)));
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(heldEnded);
    // The held task stays in the group until it ends.
    release.set_value();
    // The minute is only a ceiling; the call returns as soon as the released task has ended.
    EXPECT_TRUE(group.stopAndJoin(std::chrono::minutes(1)));
    EXPECT_TRUE(heldEnded);
}

TEST(SafeGoDeathTest, PanicWithTextEndsTheProcessAfterAFatalRecordWithoutError) {
    // This style starts the test program afresh for the child process, so the child does not come
    // from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The logger keeps its own fatal action here, so the child must exit with 1 inside SafeGo. If
    // it went on, the exit with 0 would fail the test. The pattern has "tm" directly after the
    // stack trace, which leaves no place for an error field.
    EXPECT_EXIT(
        {
            Logger logger = Logger::Create(LogLevel::Info, LogRecorder::Make(stderr));
            SafeGo(
                "printRezidentReceiptFiles", [] { throw std::string("boom"); }, logger)
                .join();
            std::fprintf(stderr, "still alive");
            std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        R"(\{"lvl":"fatal","task":"printRezidentReceiptFiles","panic_type":"[^"]*","panic_reason":"boom",)"
        R"("stack_trace":"[^"]+","tm":"[^"]*","msg":"CRITICAL: [^"]*"\})");
}

TEST(SafeGoDeathTest, PanicWithErrorAddsTheErrorField) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same as above for a std::exception: now "error" has to follow the stack trace. The
    // pattern may match any part of the output, so it can stop there.
    EXPECT_EXIT(
        {
            Logger logger = Logger::Create(LogLevel::Info, LogRecorder::Make(stderr));
            SafeGo(
                "RunDailyCleanup", [] { throw std::runtime_error("disc plin"); }, logger)
                .join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        R"("panic_type":"std::runtime_error","panic_reason":"disc plin","stack_trace":"[^"]+","error":"disc plin",)");
}

TEST(LogPanicRecovery, DoesNothingOutsideAHandler) {
    auto sink = LogRecorder::Make();
    // No exception is being handled, so there is nothing to record. The fatal action has not been
    // replaced, so the process would end here if it ran.
    LogPanicRecovery(Logger::Create(LogLevel::Debug, sink));
    EXPECT_TRUE(sink->records().empty());
}

TEST(LogPanicRecovery, RecordsTheExceptionOfTheMainFlow) {
    auto sink = LogRecorder::Make();
    Logger logger = Logger::Create(LogLevel::Info, sink);
    // Without this the call below would end the test program before the record could be read.
    logger.setFatalAction([] {});
    try {
        throw std::logic_error("stare invalida");
    } catch (...) {
        // Must be called inside the catch block, as the exception being handled can be looked up
        // only there.
        LogPanicRecovery(logger);
    }
    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    const auto &r = records[0];
    // Unlike the record of SafeGo, this one names no task and no panic type, and it carries the
    // trace twice, under "stack" and "stack_trace".
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"lvl", "stack", "panic_reason", "stack_trace",
                                                  "tm", "msg"}));
    EXPECT_EQ(r.find("panic_reason")->str(), "stare invalida");
    EXPECT_EQ(r.find("stack")->str(), r.find("stack_trace")->str());
    EXPECT_EQ(r.find("msg")->str(), "CRITICAL: Application panicked and recovered!");
}

TEST(LogPanicRecoveryDeathTest, EndsTheProcessWithExitCode1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the fatal action in place, LogPanicRecovery does not return; reaching the exit with 0
    // would give the wrong code.
    EXPECT_EXIT(
        {
            Logger logger = Logger::Create(LogLevel::Info, LogRecorder::Make(stderr));
            try {
                throw std::runtime_error("x");
            } catch (...) {
                LogPanicRecovery(logger);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), R"("msg":"CRITICAL: Application panicked and recovered!")");
}

} // namespace
} // namespace morvane
