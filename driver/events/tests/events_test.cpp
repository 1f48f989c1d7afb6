/*
 * Checks event lines at three levels: the text of one line, the queue and writer that carry it,
 * and the switch for the whole process. The format tests call EventLines::BuildLine directly. The
 * pipe tests pass lines through emit, which queues them for a writer, and read them back at the
 * other end; stalling the pipe first makes a full queue and lost lines repeatable. A successful
 * flush marks the point where earlier lines have been written, so the contents are checked after
 * it. The switch is tested by running a probe program with different environments.
 */
#include "morvane/events/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "morvane/core/clock.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/testing/child_process.h"
#include "morvane/testing/pipes.h"

namespace morvane::events {
namespace {

using namespace std::chrono_literals;
using morvane::testing::SplitLines;
using morvane::testing::TestPipe;
using morvane::testing::WaitUntil;

// The keys of an event line's object, in the order they were written.
std::vector<std::string> KeysOf(const std::string &line) {
    std::vector<std::string> keys;
    EXPECT_TRUE(startsWith(line, kMarker)) << line;
    auto node = ParseJson(std::string_view(line).substr(kMarker.size()));
    EXPECT_TRUE(node.ok()) << line;
    // EXPECT_TRUE records a failure but carries on, so the node is tested again before it is
    // dereferenced.
    if (node.ok()) {
        for (const auto &[k, v] : node->members) {
            keys.push_back(k);
        }
    }
    return keys;
}

// Gives null for an absent key, which is how the tests prove that a line carries no dropped count.
const JsonNode *Member(const JsonNode &node, std::string_view key) { return node.exactMember(key); }

// Cuts off the marker by length without checking that it is there. A line that does not parse
// fails the test and gives an empty node.
JsonNode Parse(const std::string &line) {
    auto node = ParseJson(std::string_view(line).substr(kMarker.size()));
    EXPECT_TRUE(node.ok()) << line;
    return node.ok() ? *node : JsonNode{};
}

TEST(EventLineFormat, BuildsTheFramedLine) {
    struct Case {
        const char *name;
        std::string event;
        std::string message;
        Fields fields;
        uint64_t dropped;
        std::string want;
    };
    // The time is passed in as text, so each expected line can be compared byte for byte.
    const std::string t = "2026-03-05T07:08:09+02:00";
    const Case cases[] = {
        {"ready without message",
         "ready",
         "",
         {{"mode", "embedded"}, {"http_port", 8080}},
         0,
         R"(@mrv {"event":"ready","http_port":8080,"mode":"embedded","time":")" + t + "\"}\n"},
        {"message when not empty",
         "paper_out",
         "Hartie terminata",
         {},
         0,
         R"(@mrv {"event":"paper_out","message":"Hartie terminata","time":")" + t + "\"}\n"},
        {"caller event and time replaced",
         "ready",
         "",
         {{"event", "x"}, {"time", "y"}},
         0,
         R"(@mrv {"event":"ready","time":")" + t + "\"}\n"},
        {"caller message kept when message empty",
         "e",
         "",
         {{"message", "caller"}},
         0,
         R"(@mrv {"event":"e","message":"caller","time":")" + t + "\"}\n"},
        {"caller message replaced",
         "e",
         "own",
         {{"message", "caller"}},
         0,
         R"(@mrv {"event":"e","message":"own","time":")" + t + "\"}\n"},
        {"dropped count",
         "e",
         "",
         {{"dropped_events", "caller"}},
         3,
         R"(@mrv {"dropped_events":3,"event":"e","time":")" + t + "\"}\n"},
        {"html characters escaped",
         "e",
         "<a&b>",
         {},
         0,
         R"(@mrv {"event":"e","message":"\u003ca\u0026b\u003e","time":")" + t + "\"}\n"},
        // A file name in a message or a field stays inside the one line.
        {"control characters escaped",
         "receipt_failed",
         "Bonul a\n@mrv {}\r\x1b[2J\x7f.inp",
         {{"fisier", std::string("x\0\u2028", 5)}},
         0,
         R"(@mrv {"event":"receipt_failed","fisier":"x\u0000\u2028","message":"Bonul a\n@mrv {}\r\u001b[2J)"
         "\x7f"
         R"(.inp","time":")" +
             t + "\"}\n"},
        {"keys in byte order",
         "e",
         "",
         {{"\xc3\xa9", 1}, {"a", 2}, {"Z", 3}, {"_", 4}},
         0,
         R"(@mrv {"Z":3,"_":4,"a":2,"event":"e","time":")" + t + "\",\"\xc3\xa9\":1}\n"},
        {"value kinds",
         "e",
         "",
         {{"b", true},
          {"f", 9.5},
          {"n", nullptr},
          {"u", uint64_t{18446744073709551615ull}},
          {"i", -7},
          {"l", Json::array({1, "x"})},
          {"o", Json::object({{"z", 1}, {"a", 2}})}},
         0,
         R"(@mrv {"b":true,"event":"e","f":9.5,"i":-7,"l":[1,"x"],"n":null,"o":{"a":2,"z":1},)"
         R"("time":")" +
             t +
             R"(","u":18446744073709551615})"
             "\n"},
    };
    for (const auto &c : cases) {
        auto line = EventLines::BuildLine(c.event, c.message, c.fields, t, c.dropped);
        // Must stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(line.ok()) << c.name;
        EXPECT_EQ(*line, c.want) << c.name;
    }
}

// JSON has no number for NaN, so the whole line is refused instead of being written with a
// substitute value.
TEST(EventLineFormat, ValueWithoutJsonFormFails) {
    Fields fields{{"x", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_FALSE(EventLines::BuildLine("e", "", fields, "t", 0).ok());
}

// An event-line writer on a pipe that the test reads, stalls or fills.
class EventLinesOnPipe : public ::testing::Test {
protected:
    void SetUp() override { lines_ = makeLines(true); }
    // A writer blocked on a stalled pipe is released by closing the read end first.
    void TearDown() override {
        pipe_.closeRead();
        // Does nothing when finish() has already destroyed the writer.
        lines_.reset();
    }
    std::unique_ptr<EventLines> makeLines(bool enabled) {
        // Each object made here shares the fixture's clock and the write end of its one pipe.
        return std::make_unique<EventLines>(EventLines::Options{enabled, pipe_.writeFd, &clock_});
    }
    // Fills the pipe and waits until the writer is blocked on its first line.
    void stallWriter() {
        pipe_.fill();
        lines_->emit("blocked");
        // pending() reaches 0 once the writer has taken the line out of the queue. The line in its
        // hand no longer counts, so kQueueCapacity more still fit. A failed ASSERT here leaves
        // only this helper, not the calling test.
        ASSERT_TRUE(WaitUntil([&] { return lines_->pending() == 0; }));
    }
    // Everything written, once the writer has finished and the write end is closed.
    std::vector<std::string> finish(morvane::testing::PipeDrainer &drainer) {
        // The order matters: the writer must be gone before its descriptor is closed, and the
        // drainer sees end of file only after the close. lines_ is null from here on, so a test
        // can emit nothing more.
        lines_.reset();
        pipe_.closeWrite();
        return SplitLines(drainer.finish());
    }

    // The clock and the pipe are declared before lines_ because members are destroyed in reverse
    // order, and the writer uses both.
    FakeClock clock_;
    TestPipe pipe_;
    std::unique_ptr<EventLines> lines_;
};

TEST_F(EventLinesOnPipe, WritesSortedKeysWithoutEmptyMessage) {
    lines_->emit("ready", "", {{"mode", "embedded"}, {"http_port", 8080}});
    ASSERT_TRUE(lines_->flush(10s));
    std::string text = pipe_.readAvailable();
    // The expected time comes from the same clock the writer was given, not from the real one.
    EXPECT_EQ(text,
              "@mrv {\"event\":\"ready\",\"http_port\":8080,\"mode\":\"embedded\",\"time\":\"" +
                  rfc3339Local(clock_.systemNow()) + "\"}\n");
    auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(KeysOf(lines[0]), (std::vector<std::string>{"event", "http_port", "mode", "time"}));
}

TEST_F(EventLinesOnPipe, OffWritesNothingAndFlushesAtOnce) {
    auto off = makeLines(false);
    EXPECT_FALSE(off->enabled());
    off->emit("ready", "pornit");
    EXPECT_EQ(off->pending(), 0u);
    // A zero limit leaves no time to wait, so true means there was nothing to wait for.
    EXPECT_TRUE(off->flush(0ns));
    // On but never used: no writer exists yet, so there is nothing to wait for.
    EXPECT_TRUE(lines_->flush(0ns));
    EXPECT_EQ(pipe_.readAvailable(10ms), "");
}

TEST_F(EventLinesOnPipe, UnencodableLineIsLostUncounted) {
    lines_->emit("bad", "", {{"x", std::nan("")}});
    lines_->emit("good");
    ASSERT_TRUE(lines_->flush(10s));
    auto lines = SplitLines(pipe_.readAvailable());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Member(Parse(lines[0]), "event")->text, "good");
    // A line lost because it cannot be encoded is not reported as dropped; that count is for lines
    // that found no room in the queue.
    EXPECT_EQ(Member(Parse(lines[0]), "dropped_events"), nullptr);
}

TEST_F(EventLinesOnPipe, LostLinesAreCountedOnTheNextLineThatGetsThrough) {
    stallWriter();
    for (size_t i = 0; i < kQueueCapacity; ++i) {
        lines_->emit("queued", "", {{"n", i}});
    }
    // The queue is now exactly full, so each of the next three lines is lost.
    EXPECT_EQ(lines_->pending(), kQueueCapacity);
    for (int i = 0; i < 3; ++i) {
        lines_->emit("lost");
    }
    // An unencodable line neither adds to the count nor swallows it.
    lines_->emit("bad", "", {{"x", std::nan("")}});
    EXPECT_EQ(lines_->pending(), kQueueCapacity);

    morvane::testing::PipeDrainer drainer(pipe_);
    // Empties the queue before "after" is emitted, so that line is sure of a place and can carry
    // the count.
    ASSERT_TRUE(lines_->flush(10s));
    lines_->emit("after");
    lines_->emit("after2");
    ASSERT_TRUE(lines_->flush(10s));
    auto lines = finish(drainer);

    std::vector<JsonNode> events;
    for (const auto &line : lines) {
        // What was used to fill the pipe comes out of it too, so text without the marker is
        // skipped.
        if (startsWith(line, kMarker)) {
            events.push_back(Parse(line));
        }
    }
    // The sum is "blocked", then kQueueCapacity "queued" lines, then "after" and "after2".
    ASSERT_EQ(events.size(), 1 + kQueueCapacity + 2);
    for (size_t i = 0; i < kQueueCapacity; ++i) {
        EXPECT_EQ(Member(events[1 + i], "n")->text, std::to_string(i));
        // Lines queued before the loss do not carry the count; it goes on the first line accepted
        // afterwards.
        EXPECT_EQ(Member(events[1 + i], "dropped_events"), nullptr);
    }
    const JsonNode &after = events[1 + kQueueCapacity];
    EXPECT_EQ(Member(after, "event")->text, "after");
    ASSERT_NE(Member(after, "dropped_events"), nullptr);
    // Three "lost" lines give 3; the unencodable "bad" line is not among them.
    EXPECT_EQ(Member(after, "dropped_events")->text, "3");
    EXPECT_EQ(Member(events.back(), "event")->text, "after2");
    // The count starts again from zero once a line has reported it.
    EXPECT_EQ(Member(events.back(), "dropped_events"), nullptr);
}

TEST_F(EventLinesOnPipe, FlushGivesUpAtItsLimitOnAStalledOutput) {
    stallWriter();
    // This line stays queued behind the blocked one, so flush cannot succeed and must run to its
    // limit.
    lines_->emit("waiting");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lines_->flush(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // With the queue full the marker itself finds no room.
    while (lines_->pending() < kQueueCapacity) {
        lines_->emit("queued");
    }
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lines_->flush(50ms));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 50ms);
    // A loose upper bound: it shows that flush returns at all, while leaving room for a slow
    // machine.
    EXPECT_LT(waited, 30s);
}

TEST_F(EventLinesOnPipe, FlushWaitsUntilEarlierLinesAreWritten) {
    stallWriter();
    for (int i = 0; i < 100; ++i) {
        lines_->emit("queued", "", {{"n", i}});
    }
    // Makes sure lines are really waiting, or the flush below would prove nothing.
    EXPECT_GT(lines_->pending(), 0u);
    morvane::testing::PipeDrainer drainer(pipe_);
    ASSERT_TRUE(lines_->flush(10s));
    EXPECT_EQ(lines_->pending(), 0u);
    auto lines = finish(drainer);
    size_t events = 0;
    for (const auto &line : lines) {
        events += startsWith(line, kMarker) ? 1 : 0;
    }
    // 100 queued lines and the "blocked" one. All 100 must fit in the queue, or some would be lost
    // and the total would fall short.
    EXPECT_EQ(events, 101u);
}

TEST_F(EventLinesOnPipe, ConcurrentEmittersKeepLinesWholeAndInOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    morvane::testing::PipeDrainer drainer(pipe_);
    {
        // The threads join when this block ends, so every emit has returned before the flush
        // below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    lines_->emit("tick", "", {{"thread", t}, {"seq", i}});
                }
            });
        }
    }
    ASSERT_TRUE(lines_->flush(10s));
    // Carries whatever count the last lost lines left behind.
    lines_->emit("end");
    ASSERT_TRUE(lines_->flush(10s));
    auto lines = finish(drainer);

    uint64_t written = 0;
    uint64_t dropped = 0;
    // Starts at -1 so that sequence number 0 counts as an advance.
    std::vector<int> lastSeq(kThreads, -1);
    for (const auto &line : lines) {
        ASSERT_TRUE(startsWith(line, kMarker)) << line;
        JsonNode node = Parse(line);
        // Read before the "end" line is skipped, because that line may carry the last part of the
        // count.
        if (const JsonNode *d = Member(node, "dropped_events")) {
            dropped += std::stoull(d->text);
        }
        if (Member(node, "event")->text == "end") {
            continue;
        }
        ++written;
        int t = std::stoi(Member(node, "thread")->text);
        int seq = std::stoi(Member(node, "seq")->text);
        // Order is checked for each thread on its own, and gaps are allowed because lines may be
        // dropped: 0, 1, 5 passes, 5, 4 fails.
        EXPECT_GT(seq, lastSeq[t]);
        lastSeq[t] = seq;
    }
    // Each of the 4 * 300 = 1200 lines must be either written or counted as lost; 1150 written,
    // for example, needs a count of 50.
    EXPECT_EQ(written + dropped, uint64_t{kThreads * kPerThread});
}

// The process-wide flag is fixed from MORVANE_APP at start, so it is checked in child processes.
TEST(EventLinesFlag, OnlyTheValueOneTurnsEventLinesOn) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // The value must be exactly "1": nothing is trimmed, and a longer value such as "11" does not
    // match. An unset variable and an empty one are separate cases.
    const Case cases[] = {{std::nullopt, false}, {"1", true},   {"true", false}, {"11", false},
                          {" 1", false},         {"1 ", false}, {"0", false},    {"", false}};
    for (const auto &c : cases) {
        morvane::testing::Child::Options options;
        options.args = {EVENTS_PROBE_PATH};
        options.inheritEnv = true;
        if (c.value) {
            options.env.push_back("MORVANE_APP=" + *c.value);
        } else {
            // The child inherits this process's environment, so the variable has to be removed
            // explicitly for the unset case.
            options.unset.push_back("MORVANE_APP");
        }
        auto result = morvane::testing::RunChild(options);
        std::string label = c.value ? "\"" + *c.value + "\"" : "unset";
        // Exit code 0 is expected with event lines off as well, since flush then succeeds at once.
        EXPECT_EQ(result.exitCode, 0) << label << ": " << result.err;
        EXPECT_EQ(result.err, c.on ? "enabled=1\n" : "enabled=0\n") << label;
        auto lines = SplitLines(result.out);
        if (c.on) {
            ASSERT_EQ(lines.size(), 1u) << label;
            // "message" is among the keys because the probe emits a text that is not empty.
            EXPECT_EQ(KeysOf(lines[0]),
                      (std::vector<std::string>{"event", "message", "mode", "time"}));
        } else {
            EXPECT_EQ(result.out, "") << label;
        }
    }
}

} // namespace
} // namespace morvane::events
