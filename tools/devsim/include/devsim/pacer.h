// Wire pacing: with a baud rate every byte sent or received costs 10 bit times (start, 8 data
// bits, stop), so the simulator is never faster than the cable it stands for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "devsim/clock.h"
#include "devsim/frame.h"

namespace devsim {

class Pacer {
public:
    // `baud` 0 means no pacing.
    Pacer(Clock &clock, int baud);

    int baud() const { return baud_; }
    std::chrono::nanoseconds byteTime() const { return byteTime_; }

    // Bytes that arrived now: the receive line delivers them one byte time each.
    void received(size_t count);
    // Waits until the received bytes have crossed the wire.
    void waitReceived();
    // Writes the bytes one byte time each (in as few writes as the clock allows).
    Status send(std::string_view bytes, const std::function<Status(std::string_view)> &write);

    // Simulated wire time of every byte sent and received so far.
    // (Read from any thread.)
    std::chrono::nanoseconds wireTime() const { return std::chrono::nanoseconds(wireNs_.load()); }
    uint64_t bytesReceived() const { return rx_; }
    uint64_t bytesSent() const { return tx_; }

private:
    Clock &clock_;
    int baud_;
    std::chrono::nanoseconds byteTime_{0};
    Clock::Steady rxFree_{};
    std::atomic<int64_t> wireNs_{0};
    std::atomic<uint64_t> rx_{0};
    std::atomic<uint64_t> tx_{0};
};

} // namespace devsim
