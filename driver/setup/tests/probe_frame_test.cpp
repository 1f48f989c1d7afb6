/*
 * Drives the reader of serial probe answers with scripted bytes and a fake clock, then checks the
 * hex dump and the exact identification requests. ScriptedReader hands out one scripted piece per
 * read and moves the clock, so time-outs are tested to the millisecond without waiting.
 * readSerialProbeFrame must join the pieces into one frame or give the precise reason why there is
 * none. The clock passed to it has to be the one the reader advances, or the limit would never run
 * out.
 */
#include "morvane/setup/probe_frame.h"

#include <gtest/gtest.h>

#include <deque>

#include "devsim/frame.h"
#include "morvane/setup/detection.h"

namespace morvane::setup {
namespace {

using namespace std::chrono_literals;

// A connection that gives its scripted reads one after the other; a read with nothing scripted
// waits out the time-out the reader set (on the fake clock) and brings nothing.
class ScriptedReader : public ProbeFrameReader {
public:
    // The clock is held by reference and must outlive the reader; the script is the reader's own
    // and is used up as it is read.
    ScriptedReader(FakeClock &clock, std::deque<Result<std::string>> reads)
        : clock_(clock), reads_(std::move(reads)) {}

    Result<size_t> Read(char *buf, size_t n) override {
        // Silence costs the whole time-out and returns zero bytes, not an error. The reader under
        // test has to recognise the end of its limit from that.
        if (reads_.empty()) {
            clock_.advance(timeout_);
            return size_t{0};
        }
        auto next = reads_.front();
        reads_.pop_front();
        if (!next.ok())
            return next.error();
        // A piece larger than the buffer is delivered in parts: the rest goes back to the front,
        // so no byte is lost or reordered.
        size_t count = std::min(n, next->size());
        std::copy_n(next->data(), count, buf);
        if (count < next->size())
            reads_.push_front(next->substr(count));
        // Each delivery takes one millisecond, which makes the shrinking time-outs visible in the
        // tests below.
        clock_.advance(1ms);
        return count;
    }
    Status SetReadTimeout(Duration timeout) override {
        timeouts.push_back(timeout);
        timeout_ = timeout;
        return okStatus();
    }

    std::vector<Duration> timeouts;

private:
    FakeClock &clock_;
    std::deque<Result<std::string>> reads_;
    Duration timeout_{};
};

// Builds the answer to command 90. The last field has eight bytes for Datecs and six for Daisy, so
// the two families' frames differ in more than their data.
std::string answer(devsim::Family family, const std::string &data) {
    return devsim::encodeAnswer(
        family, {1, 90, data, std::string(family == devsim::Family::Datecs ? 8 : 6, '\x80')});
}

TEST(ReadSerialProbeFrame, OneWholeFrameOrTheReasonThereIsNone) {
    const std::string datecs = answer(devsim::Family::Datecs, "0\tFP-700\t1.0\t");
    const std::string daisy = answer(devsim::Family::Daisy, "P,1,2,3");
    const std::string syn(1, '\x16');
    const std::string nak(1, '\x15');
    // A Datecs LEN is four bytes, each 0x30 plus a nibble: 30 30 32 30 is 0x0020 and is refused as
    // too small, while 4A lies outside 0x30 to 0x3F. 3F 3F 3F 3F announces 65535, and the 5000
    // bytes after it run into the size limit before such a frame could be complete.
    struct Case {
        const char *name;
        const char *type;
        // When the script runs out, the reader times out. Half a frame is then reported like
        // silence, while SYN bytes are counted across reads: one and then two give "3 ori". A NAK
        // counts as a refusal only when it stands alone; with more bytes behind it, it is an
        // unknown first byte.
        std::deque<Result<std::string>> reads;
        std::string bytes; // the frame, on success
        std::string error; // empty: success
    } cases[] = {
        {"in pieces",
         "datecs",
         {datecs.substr(0, 3), datecs.substr(3, 10), datecs.substr(13)},
         datecs,
         ""},
        {"after SYN", "datecs", {syn + syn, syn + datecs}, datecs, ""},
        {"bytes behind the frame dropped", "daisy", {daisy + "\x01\x02junk"}, daisy, ""},
        {"silent", "datecs", {}, "", "echipamentul nu a raspuns la comanda de identificare"},
        {"SYN only",
         "datecs",
         {syn, syn + syn},
         "",
         "echipamentul a transmis SYN de 3 ori, dar nu a finalizat raspunsul"},
        {"half a frame",
         "datecs",
         {datecs.substr(0, 9)},
         "",
         "echipamentul nu a raspuns la comanda de identificare"},
        {"lone NAK",
         "datecs",
         {nak},
         "",
         "echipamentul a respins comanda de identificare (NAK 0x15)"},
        {"NAK and a frame",
         "datecs",
         {nak + datecs},
         "",
         "raspuns serial necunoscut: primul octet este 0x15, asteptat 0x01"},
        {"noise",
         "daisy",
         {std::string("\x7F\xFE")},
         "",
         "raspuns serial necunoscut: primul octet este 0x7F, asteptat 0x01"},
        {"Daisy LEN below 0x20",
         "daisy",
         {std::string("\x01\x1F")},
         "",
         "lungimea raspunsului Daisy este invalida"},
        {"Datecs LEN of 0x20",
         "datecs",
         {std::string("\x01\x30\x30\x32\x30")},
         "",
         "lungimea raspunsului Datecs este invalida"},
        {"Datecs LEN not in nibbles",
         "datecs",
         {std::string("\x01\x30\x30\x4A\x30")},
         "",
         "lungimea raspunsului Datecs este invalida"},
        {"too large",
         "datecs",
         {std::string("\x01\x3F\x3F\x3F\x3F") + std::string(5000, 'x')},
         "",
         "raspunsul serial este prea mare"},
        {"read error",
         "datecs",
         {Error("read /dev/ttyUSB0: input/output error")},
         "",
         "read /dev/ttyUSB0: input/output error"},
    };
    for (auto &c : cases) {
        FakeClock clock;
        ScriptedReader reader(clock, c.reads);
        auto frame = readSerialProbeFrame(reader, c.type, 400ms, clock);
        if (c.error.empty()) {
            ASSERT_TRUE(frame.status.ok()) << c.name << ": " << frame.status.error().text();
            EXPECT_EQ(frame.bytes, c.bytes) << c.name;
        } else {
            ASSERT_FALSE(frame.status.ok()) << c.name;
            EXPECT_EQ(frame.status.error().text(), c.error) << c.name;
        }
    }
}

TEST(ReadSerialProbeFrame, ASilentDeviceIsGivenTheWholeLimitOnce) {
    FakeClock clock;
    ScriptedReader reader(clock, {});
    auto start = clock.steadyNow();
    auto frame = readSerialProbeFrame(reader, "daisy", 400ms, clock);
    EXPECT_FALSE(frame.status.ok());
    // One read with the full limit: the empty result ends the wait and is not followed by a second
    // try, which would double the cost of a silent port.
    EXPECT_EQ(reader.timeouts, std::vector<Duration>{Duration(400ms)});
    EXPECT_EQ(clock.steadyNow() - start, 400ms);
}

TEST(ReadSerialProbeFrame, EachReadWaitsOnlyForWhatIsLeftOfTheLimit) {
    FakeClock clock;
    const std::string syn(1, '\x16');
    ScriptedReader reader(clock, {syn, syn});
    (void)readSerialProbeFrame(reader, "datecs", 400ms, clock);
    // Two SYN bytes take 1 ms each, so the third read may wait 398 ms, and the three together stay
    // within 400 ms. A time-out restarted for each read would let a device that keeps sending SYN
    // hold the probe.
    EXPECT_EQ(reader.timeouts,
              (std::vector<Duration>{Duration(400ms), Duration(399ms), Duration(398ms)}));
}

TEST(FormatSerialFrame, HexPairsUpTo64Bytes) {
    EXPECT_EQ(formatSerialFrame(""), "<gol>");
    EXPECT_EQ(formatSerialFrame(std::string("\x01\x2B\x20", 3)), "01 2B 20");
    std::string hundred(100, '\xAB');
    std::string shown;
    for (int i = 0; i < 64; ++i)
        shown += i ? " AB" : "AB";
    // The dump is cut after 64 bytes, but the count given is that of the whole frame.
    EXPECT_EQ(formatSerialFrame(hundred), shown + " ... (100 bytes total)");
}

TEST(IdentificationFrame, TheProbeRequestsOfBothFamilies) {
    // LEN is 0x20 plus the 11 bytes from LEN through 05, so 0x2B, sent as 30 30 32 3B. Command 90
    // is 0x005A, sent as 30 30 35 3A. The sum of those 11 bytes is 0x01CB, sent as 30 31 3C 3B
    // before the closing 03.
    EXPECT_EQ(formatSerialFrame(identificationFrame("datecs")),
              "01 30 30 32 3B 21 30 30 35 3A 09 05 30 31 3C 3B 03");
    // Daisy packs LEN and the command into one byte each: 0x20 plus 5 bytes is 25, and 90 is 5A.
    // Those five bytes add up to 0xD6, sent as 30 30 3D 36. The type name is accepted in capitals.
    EXPECT_EQ(formatSerialFrame(identificationFrame("DAISY")), "01 25 21 5A 31 05 30 30 3D 36 03");
}

} // namespace
} // namespace morvane::setup
