/*
 * Checks the background task that logs the resource use of the process once per period, and the
 * sample function for the same kind of figures. The task runs on its own thread until its context
 * ends, so each test arranges that end and joins the task before it reads the records.
 */
#include "morvane/util/resource_monitor.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace morvane {
namespace {

using testing::CancelAfterRecords;
using testing::LogRecorder;
using namespace std::chrono_literals;

TEST(MonitorResources, WritesOneRecordPerPeriodUntilStopped) {
    FakeClock clock;
    Context stop = Context::WithCancel(Context::Background());
    // The context ends with the second record.
    auto sink = CancelAfterRecords(stop, 2);
    // The fake clock lets the half-hour pauses pass without real waiting, and join returns once
    // the second record has cancelled the context.
    MonitorResources(stop, 30min, Logger::Create(LogLevel::Info, sink), clock).join();

    auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    for (auto pause : clock.sleeps())
        EXPECT_EQ(pause, 30min);
    // A lower bound, which leaves open whether another pause begins after the second record.
    EXPECT_GE(clock.sleeps().size(), 2u);
    for (const auto &r : records) {
        EXPECT_EQ(r.level, LogLevel::Info);
        // The vectors are compared in order, so the order of the fields is fixed along with their
        // names.
        EXPECT_EQ(r.keys(), (std::vector<std::string>{
                                "lvl", "threads", "heap_in_use_mb", "heap_objects",
                                "stack_in_use_mb", "sys_mem_mb", "alloc_rate_mb_sec", "gc_rate_sec",
                                "gc_count", "gc_pause_ms", "tm", "msg"}));
        EXPECT_EQ(r.find("msg")->str(), "Resource Monitor");
        // The monitor's own thread and this one.
        EXPECT_GE(std::get<int64_t>(r.find("threads")->variant()), 2);
        for (const char *mb : {"heap_in_use_mb", "stack_in_use_mb", "sys_mem_mb",
                               "alloc_rate_mb_sec", "gc_rate_sec", "gc_pause_ms"})
            EXPECT_TRUE(std::holds_alternative<double>(r.find(mb)->variant())) << mb;
        // std::get throws if the field holds another type, so these checks also fix the type that
        // is logged.
        EXPECT_GT(std::get<double>(r.find("sys_mem_mb")->variant()), 0.0);
        EXPECT_GE(std::get<double>(r.find("alloc_rate_mb_sec")->variant()), 0.0);
        EXPECT_EQ(std::get<uint64_t>(r.find("gc_count")->variant()), 0u);
    }
}

TEST(MonitorResources, EndedContextStopsTheTaskBeforeAnyRecord) {
    Context stop = Context::WithCancel(Context::Background());
    // The context ends before the task starts, so the task has to notice an end that has already
    // happened.
    stop.cancel();
    auto sink = LogRecorder::Make();
    // The real clock: the task must end at once, not after the period.
    MonitorResources(stop, 1h, Logger::Create(LogLevel::Info, sink)).join();
    EXPECT_TRUE(sink->records().empty());
}

TEST(MonitorResources, SampleReadsTheProcessFigures) {
    // Only lower bounds are checked, since the real figures differ by machine and run.
    ResourceSample s = TakeResourceSample(RealClock());
    EXPECT_GE(s.threads, 1);
    EXPECT_GT(s.residentBytes, 0u);
    EXPECT_GT(s.stackInUse, 0u);
}

} // namespace
} // namespace morvane
