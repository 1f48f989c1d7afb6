// Recorded device conversations replayed against the exchange. Each file of
// testdata/exchanges holds one conversation: a header naming the family, the baud rate, the
// transport and the outcome the call must have, then the frames the driver sends ("> hex")
// and the bytes the device sends back ("< hex", "< +60ms hex" after a pause, "< EOF" where the
// connection ends). The driver must send exactly the recorded frames, in order, and use every
// line; the device's bytes arrive as the baud rate carries them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/testing/device/link_fixture.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;
using testing::LinkFixture;
using testing::Request;

struct Line {
    size_t number = 0;
    bool fromDriver = false;
    Duration pause{};
    bool endOfStream = false;
    std::string bytes;
};

struct Recording {
    std::string name;
    DeviceFamily family = DeviceFamily::Datecs;
    uint64_t baud = 115200;
    bool tcp = false;
    std::string expect;
    std::vector<Line> lines;
};

std::string hexBytes(std::string_view hex, size_t line) {
    std::string out;
    std::istringstream in{std::string(hex)};
    std::string byte;
    while (in >> byte) {
        if (byte.size() != 2 || byte.find_first_not_of("0123456789abcdefABCDEF") != byte.npos)
            throw std::runtime_error("line " + std::to_string(line) + ": not a hex byte: " + byte);
        out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    }
    return out;
}

std::string hexText(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
    return out;
}

// "< +120ms 16": the pause before the bytes.
Duration pauseOf(std::string &rest) {
    if (rest.empty() || rest[0] != '+')
        return {};
    auto end = rest.find("ms");
    auto ms = std::stoll(rest.substr(1, end - 1));
    rest = trimSpaceCopy(rest.substr(end + 2));
    return std::chrono::milliseconds(ms);
}

DeviceFamily familyFromWord(std::string_view word) {
    return word == "daisy" ? DeviceFamily::Daisy : DeviceFamily::Datecs;
}

Recording readRecording(const std::filesystem::path &path) {
    Recording rec;
    rec.name = path.stem().string();
    std::ifstream in(path);
    std::string text;
    for (size_t number = 1; std::getline(in, text); ++number) {
        if (text.empty() || text[0] == '#')
            continue;
        if (text[0] == '>' || text[0] == '<') {
            Line line{number, text[0] == '>'};
            std::string rest = trimSpaceCopy(text.substr(1));
            line.pause = pauseOf(rest);
            line.endOfStream = rest == "EOF";
            if (!line.endOfStream)
                line.bytes = hexBytes(rest, number);
            rec.lines.push_back(std::move(line));
            continue;
        }
        auto colon = text.find(':');
        std::string key = text.substr(0, colon), value = trimSpaceCopy(text.substr(colon + 1));
        if (key == "family")
            rec.family = familyFromWord(value);
        else if (key == "baud")
            rec.baud = std::stoull(value);
        else if (key == "transport")
            rec.tcp = value == "tcp";
        else if (key == "expect")
            rec.expect = value;
        else
            throw std::runtime_error(path.string() + ": unknown header " + key);
    }
    return rec;
}

// The time `bytes` take on the wire: ten bits a byte.
Duration wireTime(std::string_view bytes, uint64_t baud) {
    return std::chrono::duration_cast<Duration>(
        std::chrono::microseconds(static_cast<int64_t>(bytes.size() * 10 * 1000000 / baud)));
}

// The device's side of a recording: each frame the driver sends must be the next "> " line;
// the "< " lines after it become readable as the wire brings them.
class Replay {
public:
    explicit Replay(const Recording &rec) : rec_(rec) {}

    void operator()(testing::FakeDevice &device, const Request &request) {
        if (next_ >= rec_.lines.size() || !rec_.lines[next_].fromDriver) {
            problems_.push_back("a frame past the recording: " + hexText(request.frame));
            return;
        }
        const Line &expected = rec_.lines[next_++];
        if (request.frame != expected.bytes)
            problems_.push_back(
                fmt::format("line {}: sent {}", expected.number, hexText(request.frame)));
        Duration at{};
        for (; next_ < rec_.lines.size() && !rec_.lines[next_].fromDriver; ++next_) {
            const Line &line = rec_.lines[next_];
            at += line.pause + wireTime(line.bytes, rec_.baud);
            device.send(line.endOfStream ? std::string() : line.bytes, at);
        }
    }

    size_t used() const { return next_; }
    const std::vector<std::string> &problems() const { return problems_; }

private:
    const Recording &rec_;
    size_t next_ = 0;
    std::vector<std::string> problems_;
};

std::vector<std::filesystem::path> recordings() {
    std::vector<std::filesystem::path> out;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(MORVANE_DEVICE_TESTDATA) + "/exchanges"))
        out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

class RecordedExchange : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(RecordedExchange, ReplaysAsRecorded) {
    Recording rec = readRecording(GetParam());
    ASSERT_FALSE(rec.lines.empty());
    ASSERT_TRUE(rec.lines[0].fromDriver);
    LinkFixture f(rec.family, rec.tcp);
    f.settings.baudRate = rec.baud;
    Replay replay(rec);
    f.device.script = [&](testing::FakeDevice &d, const Request &r) { replay(d, r); };
    f.open();
    // The command is the one of the first frame, with its sequence number.
    Request first = testing::parseRequest(rec.lines[0].bytes, rec.family);
    auto result = f.link->SendCommandAndReceive(Command{
        static_cast<uint8_t>(first.seq), static_cast<DeviceCommand>(first.cmd), first.data, false});
    EXPECT_TRUE(replay.problems().empty()) << joinText(replay.problems(), "\n");
    EXPECT_EQ(replay.used(), rec.lines.size())
        << "lines left from line " << rec.lines[replay.used()].number;
    if (rec.expect.starts_with("error ")) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text(), rec.expect.substr(6));
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_TRUE(result->IsValidCommand());
    EXPECT_EQ(result->GetSeqNumber(), first.seq);
    EXPECT_EQ(trimSpaceCopy("answer " + joinText(result->GetContent(), " ")), rec.expect);
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordedExchange, ::testing::ValuesIn(recordings()),
                         [](const auto &info) { return info.param.stem().string(); });

} // namespace
} // namespace morvane::device
