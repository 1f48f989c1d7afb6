/*
 * Carries a stop signal from the handler to a waiting thread through a one-place atomic slot and
 * an eventfd that wakes the poll. The handler only offers the number; receive() takes it out in
 * normal code. Routing goes through one process-wide pointer, so the channel routed last gets the
 * signals.
 */
#include "morvane/cli/stop_channel.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "morvane/core/discard.h"

namespace morvane::cli {

namespace {

std::atomic<StopChannel *> gRoutedChannel{nullptr};

extern "C" void routeSignal(int signal) {
    // The write in offer() may change errno under the code the signal interrupted.
    int savedErrno = errno;
    if (StopChannel *channel = gRoutedChannel.load())
        channel->offer(signal);
    errno = savedErrno;
}

void setAction(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

} // namespace

StopChannel::StopChannel() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopChannel::~StopChannel() {
    if (gRoutedChannel.load() == this)
        StopRoutingSignals();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

bool StopChannel::offer(int signal) noexcept {
    int empty = 0;
    // Zero means empty, and the first signal wins: with SIGINT (2) untaken, SIGTERM (15) leaves
    // the slot at 2 and returns false.
    if (!slot_.compare_exchange_strong(empty, signal))
        return false;
    uint64_t one = 1;
    Discard(write(wakeFd_, &one, sizeof one), "a full counter wakes the receiver all the same");
    return true;
}

std::optional<int> StopChannel::take() {
    int signal = slot_.exchange(0);
    if (signal == 0)
        return std::nullopt;
    uint64_t count = 0;
    Discard(read(wakeFd_, &count, sizeof count), "an empty counter has nothing left to drain");
    return signal;
}

std::optional<int> StopChannel::receive(std::optional<std::chrono::milliseconds> limit,
                                        int cancelFd) {
    auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    while (true) {
        // The slot is checked before the time limit, so a zero limit still picks up a waiting
        // signal.
        if (auto signal = take())
            return signal;
        int timeout = -1;
        if (limit) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast drops fractions: 0.4 ms left counts as 0 and ends the wait.
            if (left.count() <= 0)
                return std::nullopt;
            timeout = static_cast<int>(left.count());
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        int ready = poll(fds, cancelFd >= 0 ? 2 : 1, timeout);
        // A signal already in the slot goes before the cancellation; the next turn takes it.
        if (ready > 0 && cancelFd >= 0 && fds[1].revents != 0 && slot_.load() == 0)
            return std::nullopt;
    }
}

void RouteStopSignals(StopChannel &channel) {
    // Stored before the handlers are installed, so the first signal finds its channel.
    gRoutedChannel.store(&channel);
    setAction(SIGINT, routeSignal);
    setAction(SIGTERM, routeSignal);
}

void StopRoutingSignals() {
    setAction(SIGINT, SIG_DFL);
    setAction(SIGTERM, SIG_DFL);
    gRoutedChannel.store(nullptr);
}

std::string SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "interrupt";
    case SIGTERM:
        return "terminated";
    default:
        return "signal " + std::to_string(signal);
    }
}

} // namespace morvane::cli
