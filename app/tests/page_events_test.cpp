// The page's events on their way to the page: appended by eight threads at once and taken while
// they append, every event arrives once, each thread's in its order; one hand-over is arranged
// per stretch of pending events; text that looks like script stays data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "morvane/core/json_reader.h"
#include "page_events.h"

namespace morvane::app {
namespace {

// The pairs a batch hands over, as (event, payload node).
std::vector<std::pair<std::string, JsonNode>> pairsOf(const std::string &batch) {
    std::string_view literal(batch);
    auto list = ParseJson(literal);
    EXPECT_TRUE(list.ok()) << literal;
    std::vector<std::pair<std::string, JsonNode>> out;
    if (!list.ok())
        return out;
    for (const JsonNode &pair : list->items) {
        EXPECT_EQ(pair.items.size(), 2u);
        out.emplace_back(pair.items[0].text, pair.items[1]);
    }
    return out;
}

TEST(PageEvents, NothingPendingIsNoBatch) {
    PageEvents events;
    EXPECT_EQ(events.take_batch(), "");
    EXPECT_TRUE(events.push("driver://log", Json("INF a")));
    EXPECT_FALSE(events.push("driver://log", Json("INF b")));
    auto pairs = pairsOf(events.take_batch());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].second.text, "INF a");
    EXPECT_EQ(pairs[1].second.text, "INF b");
    EXPECT_EQ(events.take_batch(), "");
    // Taken: the next event arranges a hand-over of its own.
    EXPECT_TRUE(events.push("driver://state", Json::object({{"state", "starting"}})));
}

TEST(PageEvents, TextThatLooksLikeScriptStaysData) {
    const std::vector<std::string> lines = {
        "ERR </script><script>alert(1)</script>", "WRN \"]); alert(2); (\"", "INF a\u2028b\u2029c",
        "INF \\\" back\\slash", std::string("INF nul\0after", 13)};
    PageEvents events;
    for (const auto &line : lines)
        events.push("driver://log", Json(line));
    std::string batch = events.take_batch();
    EXPECT_EQ(batch.find("</script>"), std::string::npos);
    auto pairs = pairsOf(batch);
    ASSERT_EQ(pairs.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(pairs[i].first, "driver://log");
        EXPECT_EQ(pairs[i].second.text, lines[i]);
    }
}

TEST(PageEvents, APayloadWithoutAJsonFormIsLeftOutAlone) {
    PageEvents events;
    EXPECT_TRUE(events.push("driver://event", Json::object({{"event", "a"}})));
    EXPECT_FALSE(events.push("driver://event", Json::object({{"n", std::nan("")}})));
    EXPECT_FALSE(events.push("driver://event", Json::object({{"event", "b"}})));
    auto pairs = pairsOf(events.take_batch());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].second.members[0].second.text, "a");
    EXPECT_EQ(pairs[1].second.members[0].second.text, "b");
}

// Eight threads append while the main loop's stand-in takes: each event arrives once, each
// thread's in its own order, and a hand-over was arranged for every stretch that had events.
TEST(PageEvents, EightThreadsAtOnceLoseNothingAndKeepTheirOrder) {
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    PageEvents events;
    std::atomic<int> arranged{0};
    std::atomic<int> writing{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (events.push("driver://log", Json::array({Json(t), Json(i)})))
                    ++arranged;
            --writing;
        });
    std::vector<int> next(kThreads, 0);
    int batches = 0;
    auto take = [&] {
        std::string batch = events.take_batch();
        if (batch.empty())
            return;
        ++batches;
        for (const auto &[name, payload] : pairsOf(batch)) {
            ASSERT_EQ(name, "driver://log");
            int t = std::stoi(payload.items[0].text);
            int i = std::stoi(payload.items[1].text);
            ASSERT_EQ(i, next[t]) << "thread " << t;
            ++next[t];
        }
    };
    while (writing > 0)
        take();
    for (auto &thread : threads)
        thread.join();
    take();
    EXPECT_THAT(next, testing::Each(kEach));
    // Every non-empty take followed exactly one push that found the queue empty.
    EXPECT_EQ(arranged.load(), batches);
}

} // namespace
} // namespace morvane::app
