// The driver's stop channel: room for one stop request, fed by SIGINT and SIGTERM once they are
// routed there, and in application mode by the end of standard input. A request offered while
// the channel is full is dropped, so a run stops once whatever arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace morvane::cli {

class StopChannel {
public:
    StopChannel();
    ~StopChannel();
    StopChannel(const StopChannel &) = delete;
    StopChannel &operator=(const StopChannel &) = delete;

    // Puts the signal in the channel unless it already holds one; true when it was put.
    // Safe inside a signal handler.
    bool offer(int signal) noexcept;
    // Takes the signal the channel holds, without waiting.
    std::optional<int> take();
    // Waits for a signal and takes it. `limit` bounds the wait (none: wait for ever);
    // `cancelFd`, when not -1, ends the wait as soon as it becomes readable.
    std::optional<int> receive(std::optional<std::chrono::milliseconds> limit = std::nullopt,
                               int cancelFd = -1);

private:
    std::atomic<int> slot_{0};
    int wakeFd_ = -1; // an eventfd written once per accepted offer
};

// Routes SIGINT and SIGTERM into `channel` for the whole process: from now on they no longer
// end it by themselves.
void RouteStopSignals(StopChannel &channel);
// Gives SIGINT and SIGTERM back their default action: a further one ends the process.
void StopRoutingSignals();

// The signal's name as the log records give it: "interrupt", "terminated".
std::string SignalName(int signal);

} // namespace morvane::cli
