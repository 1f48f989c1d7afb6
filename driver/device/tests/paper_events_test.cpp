/*
 * Feeds decoded device answers, one after another, to a paper-event state and checks which events
 * come out. The state remembers the last condition, so the order of the answers matters and a
 * repeated status stays silent. Datecs answers carry eight status bytes and Daisy answers six, and
 * the two families report different conditions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/device/daisy_frame.h"
#include "morvane/device/paper_events.h"
#include "morvane/testing/device/fake_device.h"
#include "morvane/testing/device/frame_builders.h"

namespace morvane::device {
namespace {

using testing::statusWith;

Response datecs(std::string status) { return *decode(testing::datecsAnswer(1, 49, "0\t", status)); }
Response daisy(std::string status) {
    return *decodeDaisy(testing::daisyAnswer(1, 49, "P", status));
}

// Every byte starts as 0x80 and the listed bits are added, so {2, 0} turns the third byte into
// 0x81. The byte index must be below count.
std::string bits(size_t count, std::initializer_list<std::pair<size_t, int>> set) {
    std::string s(count, '\x80');
    for (auto [byte, bit] : set)
        s[byte] = static_cast<char>(static_cast<uint8_t>(s[byte]) | 1u << bit);
    return s;
}

// One state and one recorder live through a whole test, so each answer is judged against those
// before it.
struct Observed {
    PaperEventState state;
    testing::EventRecorder events;
    void see(const Response &r) { state.observe(&r, r.family(), events.emitter()); }
};

TEST(PaperEvents, EachConditionIsReportedOncePerEpisode) {
    Observed o;
    auto clean = datecs(bits(8, {}));
    auto out = datecs(statusWith(8, 2, 0));
    for (int i = 0; i < 3; ++i)
        o.see(out);
    o.see(clean);
    o.see(clean);
    EXPECT_EQ(o.events.names(), (std::vector<std::string>{"paper_out", "paper_ok"}));
    auto e = o.events.events();
    EXPECT_EQ(e[0].message, "Lipsă hârtie. Schimbați rola; tipărirea continuă automat.");
    EXPECT_EQ(e[1].message, "Tipărirea a fost reluată.");
    EXPECT_TRUE(e[0].fields.empty());
    // Without a response there is nothing to judge, so no event is added.
    o.state.observe(nullptr, DeviceFamily::Datecs, o.events.emitter());
    EXPECT_EQ(o.events.names().size(), 2u);
}

// Byte 0 bit 6 is the open cover and byte 2 bit 0 is missing paper. The return to normal is
// announced once, when both are gone.
TEST(PaperEvents, PaperOutOutranksAnOpenCover) {
    Observed o;
    o.see(datecs(statusWith(8, 0, 6)));
    o.see(datecs(bits(8, {{0, 6}, {2, 0}})));
    o.see(datecs(statusWith(8, 2, 0))); // cover closed, paper still out: nothing
    o.see(datecs(bits(8, {})));
    EXPECT_EQ(o.events.names(), (std::vector<std::string>{"cover_open", "paper_out", "paper_ok"}));
    EXPECT_EQ(o.events.events()[0].message,
              "Capacul casei este deschis. Închideți-l; tipărirea continuă automat.");
}

TEST(PaperEvents, DaisyReportsPaperOutOnly) {
    Observed o;
    o.see(daisy(statusWith(6, 0, 6)));
    // The answer does say that paper is low, so the silence that follows comes from the event
    // rules for this family.
    auto low = daisy(statusWith(6, 2, 1));
    EXPECT_TRUE(low.PaperIsLow());
    o.see(low);
    EXPECT_TRUE(o.events.names().empty());
    o.see(daisy(statusWith(6, 2, 0)));
    EXPECT_EQ(o.events.names(), (std::vector<std::string>{"paper_out"}));
}

// The end of paper low has no event of its own, but it allows the next one. After paper out, a low
// status gives two events: paper_ok, then paper_low.
TEST(PaperEvents, PaperLowIsReportedWhenItBeginsAgain) {
    Observed o;
    auto low = datecs(statusWith(8, 2, 1));
    o.see(low);
    o.see(low);
    o.see(datecs(bits(8, {})));
    o.see(low);
    o.see(datecs(bits(8, {{2, 0}, {2, 1}}))); // paper out hides paper low
    o.see(low);
    EXPECT_EQ(o.events.names(), (std::vector<std::string>{"paper_low", "paper_low", "paper_out",
                                                          "paper_ok", "paper_low"}));
    EXPECT_EQ(o.events.events()[0].message, "Hârtia din casă se termină. Pregătiți o rolă nouă.");
}

} // namespace
} // namespace morvane::device
