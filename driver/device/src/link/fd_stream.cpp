/*
 * Builds network error texts and provides interruptible waiting for descriptor streams. Waits poll
 * the stream's descriptor beside an eventfd that close() writes to, so another thread can end
 * them. close() only marks and wakes; the destructor releases both descriptors.
 */
#include "fd_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace morvane::device {

const Error ErrIoTimeout("i/o timeout");
const Error ErrClosedStream("use of closed network connection");
const Error ErrUnexpectedEOF("unexpected EOF");

Error netOpError(std::string op, std::string net, std::string source, std::string addr,
                 const Error &cause) {
    std::string text = op;
    if (!net.empty())
        text += " " + net;
    if (!source.empty())
        text += " " + source;
    // The arrow appears only after a source; without one the address follows a space.
    if (!addr.empty())
        text += (source.empty() ? " " : "->") + addr;
    text += ": " + cause.text();
    return Error::withDetail(
        std::move(text),
        NetOpDetail{std::move(op), std::move(net), std::move(source), std::move(addr)}, cause);
}

namespace detail {

SteadyPoint deadlineAfter(Duration d) {
    // Adding kNoLimit to the current time would overflow, so it maps to the largest time point,
    // which leftUntil turns back.
    return d == kNoLimit ? SteadyPoint::max() : std::chrono::steady_clock::now() + d;
}

Duration leftUntil(SteadyPoint end) {
    return end == SteadyPoint::max() ? kNoLimit : end - std::chrono::steady_clock::now();
}

int pollMillis(Duration d) {
    if (d == kNoLimit)
        return -1;
    if (d <= Duration::zero())
        return 0;
    // Rounding up turns 0.3 ms into 1; rounding down would give 0 and make waitFor spin until its
    // deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

FdStream::FdStream(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FdStream::~FdStream() {
    if (fd_ >= 0)
        ::close(fd_);
    if (wake_ >= 0)
        ::close(wake_);
}

Status FdStream::close() {
    // Only the first caller runs onClose() and the wake; the flag is set first so a woken waiter
    // sees it.
    if (closed_.exchange(true))
        return okStatus();
    onClose();
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    return okStatus();
}

Wait FdStream::waitFor(short events, Duration maxWait) const {
    auto until = deadlineAfter(maxWait);
    for (;;) {
        if (closed())
            return Wait::Closed;
        // The eventfd is never read back, so after close() it stays readable and ends later polls
        // too.
        pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
        Duration left = leftUntil(until);
        int rc = ::poll(fds, 2, pollMillis(left));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Ready; // the read or write reports the failure
        }
        if (closed() || (fds[1].revents & POLLIN))
            return Wait::Closed;
        // Readiness is tested before the deadline, so data arriving at the last moment still
        // counts.
        if (rc > 0 && fds[0].revents != 0)
            return Wait::Ready;
        if (until != SteadyPoint::max() && std::chrono::steady_clock::now() >= until)
            return Wait::Timeout;
    }
}

Wait FdStream::pause(Duration d) const {
    pollfd fd{wake_, POLLIN, 0};
    while (::poll(&fd, 1, pollMillis(d)) < 0 && errno == EINTR) {
    }
    return closed() ? Wait::Closed : Wait::Timeout;
}

} // namespace detail
} // namespace morvane::device
