/*
 * Pins the exact JSON line a log record becomes, the filtering by level and the order of events at
 * a fatal record. A record is built by chained calls and reaches the sink at msg or send; the
 * Capture sink keeps the lines for the tests to examine.
 */
#include "morvane/core/logger.h"

#include <gtest/gtest.h>

#include "morvane/core/clock.h"

namespace morvane {
namespace {

struct Capture : LogSink {
    std::vector<std::string> lines;
    void write(const LogEntry &e) override { lines.emplace_back(e.line); }
};

TEST(Logger, KeyOrderAndLevels) {
    // The expected times end in Z, which needs local time to be UTC; tzset makes the C library
    // read the new value.
    setenv("TZ", "UTC0", 1);
    tzset();
    auto sink = std::make_shared<Capture>();
    FakeClock clock(Clock::SysTime{} + std::chrono::seconds(1742034030));
    Logger log = Logger::Create(LogLevel::Info, sink, &clock);
    // Fields keep the order of the calls, then come the time and the message; send leaves the
    // message out.
    log.info().err(Error("boom")).str("port", "COM1").msg("Deschidere port");
    log.info().str("port", "COM1").err(Error("boom")).send();
    log.debug().str("x", "y").msg("hidden");
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(
        sink->lines[0],
        "{\"lvl\":\"info\",\"error\":\"boom\",\"port\":\"COM1\",\"tm\":\"2025-03-15T10:20:30Z\","
        "\"msg\":\"Deschidere port\"}\n");
    EXPECT_EQ(sink->lines[1], "{\"lvl\":\"info\",\"port\":\"COM1\",\"error\":\"boom\",\"tm\":"
                              "\"2025-03-15T10:20:30Z\"}\n");
}

TEST(Logger, DisabledRecordsAreNotBuilt) {
    auto sink = std::make_shared<Capture>();
    Logger log = Logger::Create(LogLevel::Error, sink);
    int evaluated = 0;
    auto ev = log.info();
    EXPECT_FALSE(ev.enabled());
    if (ev.enabled())
        ++evaluated;
    ev.msg("x");
    log.warn().msg("y");
    log.error().msg("z");
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(sink->lines.size(), 1u);
}

TEST(Logger, HooksRunBeforeTheWriteAndFatalEndsTheProcess) {
    EXPECT_EXIT(
        {
            auto sink = std::make_shared<Capture>();
            Logger log = Logger::Create(LogLevel::Info, sink);
            log.addHook([&](LogLevel level, std::string_view) {
                // The statement runs in a child process, so the result comes back through stderr
                // and the exit code. An empty sink at this point proves the hook ran before the
                // write.
                if (level == LogLevel::Fatal && sink->lines.empty())
                    fprintf(stderr, "hook-first");
            });
            log.fatal().msg("gata");
        },
        ::testing::ExitedWithCode(1), "hook-first");
}

} // namespace
} // namespace morvane
