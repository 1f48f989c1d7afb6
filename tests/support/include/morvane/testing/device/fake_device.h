// A scripted device behind the link for the exchange tests: it records every frame written to
// it, answers through a script with bytes that become readable at given times, and runs on a
// FakeClock, so the exchange's waits cost no real time.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/logger.h"
#include "morvane/device/conn.h"
#include "morvane/device/datecs_frame.h"
#include "morvane/testing/device/frame_builders.h"
#include "morvane/testing/log_recorder.h"

namespace morvane::device::testing {

// One request as the device saw it.
struct Request {
    std::string frame;
    int seq = 0;
    int cmd = 0;
    std::string data;
    Clock::SteadyTime at{}; // when the device received it
};

inline Request parseRequest(const std::string &frame, DeviceFamily family) {
    Request r{frame, 0, 0, {}};
    if (family == DeviceFamily::Datecs && frame.size() >= 16) {
        r.seq = static_cast<uint8_t>(frame[5]) - 0x20;
        r.cmd = nibbleValue16(frame.substr(6, 4));
        r.data = frame.substr(10, frame.size() - 16);
    } else if (family == DeviceFamily::Daisy && frame.size() >= 10) {
        r.seq = static_cast<uint8_t>(frame[2]) - 0x20;
        r.cmd = static_cast<uint8_t>(frame[3]);
        r.data = frame.substr(4, frame.size() - 10);
    }
    return r;
}

class FakeDevice {
public:
    using Script = std::function<void(FakeDevice &, const Request &)>;

    FakeDevice(FakeClock &clock, DeviceFamily family, bool tcp)
        : clock_(clock), family_(family), tcp_(tcp) {}

    FakeClock &clock() { return clock_; }
    DeviceFamily family() const { return family_; }

    // What the device does with every request (default: answer "0" / "P" at once).
    Script script;
    // The next opens (serial) or dials (TCP) fail with these errors, in order.
    std::deque<Error> openFailures;
    // How long a failing open takes.
    Duration openFailureTakes{};
    // How long an open that succeeds takes (a slow dial on a loaded machine).
    Duration openTakes{};
    // Writes fail with this error while set.
    std::optional<Error> writeFailure;
    // The addresses dialled.
    std::vector<std::string> dialled;

    // Bytes that become readable `after` from now.
    void send(std::string bytes, Duration after = Duration::zero()) {
        std::lock_guard lock(mu_);
        auto at = std::max(clock_.steadyNow() + after, lastAt_);
        lastAt_ = at;
        pending_.push_back({at, std::move(bytes)});
    }
    // The stream ends (TCP) once what was sent before is read.
    void hangUp() { send(std::string(), Duration::zero()); }

    void answer(const Request &r, std::string_view data, std::string_view status = {},
                Duration after = Duration::zero()) {
        if (family_ == DeviceFamily::Datecs)
            send(datecsAnswer(r.seq, r.cmd, data, status.empty() ? std::string(8, '\x80') : status),
                 after);
        else
            send(daisyAnswer(r.seq, r.cmd, data, status.empty() ? std::string(6, '\x80') : status),
                 after);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    int opens() const { return opens_; }
    int closes() const { return closes_; }

    // The openers the link is given.
    SerialOpener serialOpener();
    TcpDialer tcpDialer();

    class FakeStream;

private:
    friend class FakeStream;
    struct Chunk {
        Clock::SteadyTime at;
        std::string bytes; // empty: end of stream
    };

    Result<std::shared_ptr<Stream>> open();
    void received(const std::string &frame);

    FakeClock &clock_;
    DeviceFamily family_;
    bool tcp_;
    mutable std::mutex mu_;
    std::deque<Chunk> pending_;
    Clock::SteadyTime lastAt_{};
    std::vector<Request> requests_;
    int opens_ = 0;
    int closes_ = 0;
    std::shared_ptr<FakeStream> current_;
};

class FakeDevice::FakeStream : public Stream {
public:
    FakeStream(FakeDevice &device) : device_(device) {}

    Result<size_t> readSome(char *buf, size_t n, Duration maxWait) override {
        if (closed_)
            return closedError("read");
        auto &clock = device_.clock_;
        auto now = clock.steadyNow();
        if (maxWait == kNoLimit)
            maxWait = std::chrono::hours(24);
        std::unique_lock lock(device_.mu_);
        if (!device_.pending_.empty() && device_.pending_.front().at <= now + maxWait) {
            auto &chunk = device_.pending_.front();
            if (chunk.at > now)
                clock.advance(chunk.at - now);
            if (chunk.bytes.empty()) {
                device_.pending_.pop_front();
                return ErrEOF;
            }
            size_t take = std::min(n, chunk.bytes.size());
            std::copy_n(chunk.bytes.data(), take, buf);
            chunk.bytes.erase(0, take);
            if (chunk.bytes.empty())
                device_.pending_.pop_front();
            return take;
        }
        lock.unlock();
        clock.advance(maxWait);
        if (device_.tcp_)
            return netOpError("read", "tcp", "127.0.0.1:1", "127.0.0.1:2", ErrIoTimeout);
        return size_t{0};
    }

    Status writeAll(std::string_view bytes, Duration) override {
        if (closed_)
            return closedError("write");
        if (device_.writeFailure)
            return *device_.writeFailure;
        device_.received(std::string(bytes));
        return okStatus();
    }

    Status close() override {
        if (!closed_)
            ++device_.closes_;
        closed_ = true;
        return okStatus();
    }

private:
    Error closedError(const char *op) const {
        return netOpError(op, "tcp", "127.0.0.1:1", "127.0.0.1:2", ErrClosedStream);
    }
    FakeDevice &device_;
    bool closed_ = false;
};

inline Result<std::shared_ptr<Stream>> FakeDevice::open() {
    if (!openFailures.empty()) {
        Error e = openFailures.front();
        openFailures.pop_front();
        clock_.advance(openFailureTakes);
        return e;
    }
    ++opens_;
    clock_.advance(openTakes);
    {
        // A fresh connection or port sees nothing of what the old one had pending.
        std::lock_guard lock(mu_);
        if (tcp_) {
            pending_.clear();
            lastAt_ = {};
        }
    }
    current_ = std::make_shared<FakeStream>(*this);
    return std::shared_ptr<Stream>(current_);
}

inline void FakeDevice::received(const std::string &frame) {
    Request r = parseRequest(frame, family_);
    r.at = clock_.steadyNow();
    {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
    }
    if (script)
        script(*this, r);
    else
        answer(r, family_ == DeviceFamily::Datecs ? "0\t" : "P");
}

inline SerialOpener FakeDevice::serialOpener() {
    return [this](const SerialOptions &) { return open(); };
}

inline TcpDialer FakeDevice::tcpDialer() {
    return [this](const std::string &address, Duration, Duration, const Context *) {
        dialled.push_back(address);
        return open();
    };
}

// Events kept for assertions.
struct RecordedEvent {
    std::string name;
    std::string message;
    EventFields fields;
};

class EventRecorder {
public:
    EventEmitter emitter() {
        return [this](std::string_view name, std::string_view message, const EventFields &f) {
            std::lock_guard lock(mu_);
            events_.push_back({std::string(name), std::string(message), f});
        };
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto &e : events_)
            out.push_back(e.name);
        return out;
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::vector<RecordedEvent> events_;
};

} // namespace morvane::device::testing
