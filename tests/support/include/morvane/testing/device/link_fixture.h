// A link over a FakeDevice with its own clock, events, log, paper and trace state.
#pragma once

#include <memory>

#include "morvane/device/sequence.h"
#include "morvane/testing/device/fake_device.h"

namespace morvane::device::testing {

struct LinkFixture {
    explicit LinkFixture(DeviceFamily family = DeviceFamily::Datecs, bool tcp = false,
                         Duration connTimeout = 30s)
        : device(clock, family, tcp), trace(clock) {
        settings.port = tcp ? "tcp://127.0.0.1:3999" : "/dev/ttyFAKE0";
        settings.tcp = tcp;
        settings.family = family;
        settings.connTimeout = connTimeout;
        sink = std::make_shared<morvane::testing::LogRecorder>();
        log = Logger::Create(LogLevel::Debug, sink, &clock);
    }

    LinkEnvironment environment() {
        LinkEnvironment env;
        env.clock = &clock;
        env.emit = events.emitter();
        env.serialOpen = device.serialOpener();
        env.tcpDial = device.tcpDialer();
        env.paperEvents = &paper;
        env.trace = &trace;
        env.shared = &shared;
        env.abandon = abandon;
        return env;
    }

    ReadWriteCloserConn &open() {
        auto made = ReadWriteCloserConn::NewClient([this] { return settings; }, log, environment());
        if (!made.ok())
            throw std::runtime_error(made.error().text());
        link = *made;
        // Opening the link seeds the sequence counter at random; it is moved on to the number
        // `run` gives its commands, as if the command had just taken it, so that a frame sent
        // again with a new number (after a paper wait) never draws the number it had.
        while (nextSequenceNumber() != kRunSeq) {
        }
        return *link;
    }

    // The sequence number of the commands `run` sends.
    static constexpr uint8_t kRunSeq = 5;

    // Runs one command with a known sequence number.
    Result<Response> run(DeviceCommand id, std::string data, bool internal = false,
                         uint8_t seq = kRunSeq) {
        return link->SendCommandAndReceive(Command{seq, id, std::move(data), internal});
    }

    // The time between each frame the device received and the one before it.
    std::vector<Duration> gapsBetweenFrames() const {
        std::vector<Duration> out;
        auto reqs = device.requests();
        for (size_t i = 1; i < reqs.size(); ++i)
            out.push_back(reqs[i].at - reqs[i - 1].at);
        return out;
    }

    std::vector<int> sentSeqs() const {
        std::vector<int> out;
        for (const auto &r : device.requests())
            out.push_back(r.seq);
        return out;
    }

    FakeClock clock;
    FakeDevice device;
    EventRecorder events;
    std::shared_ptr<morvane::testing::LogRecorder> sink;
    Logger log;
    PaperEventState paper;
    CommandTraceState trace;
    LinkSharedState shared;
    DeviceSettings settings;
    // The attempt the link is opened for, when it may be abandoned.
    std::optional<Context> abandon;
    std::shared_ptr<ReadWriteCloserConn> link;
};

} // namespace morvane::device::testing
