/*
 * Dials an IPv4 address over TCP and wraps the connected socket as a Stream. DialTcp parses the
 * address, sets the socket options, waits for the connection, and only then builds a TcpStream
 * with both end addresses as text. Reads and writes try the system call first and wait only when
 * it would block, under a deadline fixed at entry. Errors go through netOpError with the operation
 * and the address, or both addresses once connected.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fd_stream.h"

namespace morvane::device {

namespace {

// How often a dial that may be cancelled looks at its context.
constexpr Duration kDialCancelTick = std::chrono::milliseconds(50);

// The port is held in network byte order, so ntohs has to come before it is turned into text.
std::string addressText(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

class TcpStream : public detail::FdStream {
public:
    TcpStream(int fd, std::string local, std::string remote)
        : FdStream(fd), local_(std::move(local)), remote_(std::move(remote)) {}

    // The outcomes stay apart: a count above zero for data, ErrEOF when the peer has ended its
    // side, ErrIoTimeout for silence. A buffer of size zero would make recv return 0 and look like
    // the end, so n must be above zero.
    Result<size_t> readSome(char *buf, size_t n, Duration maxWait) override {
        auto until = detail::deadlineAfter(maxWait);
        for (;;) {
            if (closed())
                return opError("read", ErrClosedStream);
            // Bytes that are there already are taken without a wait: one call, not two.
            ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
            if (got > 0)
                return static_cast<size_t>(got);
            if (got == 0)
                return ErrEOF;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return opError("read", systemError("read", "", errno));
            switch (waitFor(POLLIN, detail::leftUntil(until))) {
            case detail::Wait::Closed:
                return opError("read", ErrClosedStream);
            case detail::Wait::Timeout:
                return opError("read", ErrIoTimeout);
            case detail::Wait::Ready:
                break;
            }
        }
    }

    Status writeAll(std::string_view bytes, Duration maxWait) override {
        auto until = detail::deadlineAfter(maxWait);
        while (!bytes.empty()) {
            if (closed())
                return opError("write", ErrClosedStream);
            // MSG_NOSIGNAL makes a send to a connection the peer has closed fail with EPIPE;
            // without it the SIGPIPE signal would by default end the process.
            ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (put > 0) {
                bytes.remove_prefix(static_cast<size_t>(put));
                continue;
            }
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                return opError("write", systemError("write", "", errno));
            // Bytes sent before a time-out stay sent, and the error does not tell how many they
            // were.
            switch (waitFor(POLLOUT, detail::leftUntil(until))) {
            case detail::Wait::Closed:
                return opError("write", ErrClosedStream);
            case detail::Wait::Timeout:
                return opError("write", ErrIoTimeout);
            case detail::Wait::Ready:
                break;
            }
        }
        return okStatus();
    }

    std::string localAddr() const override { return local_; }
    std::string remoteAddr() const override { return remote_; }

private:
    // Shutting down both directions also wakes a poll that is waiting on the socket.
    void onClose() override { ::shutdown(fd_, SHUT_RDWR); }
    Error opError(const char *op, const Error &cause) const {
        return netOpError(op, "tcp", local_, remote_, cause);
    }

    std::string local_, remote_;
};

void setKeepAlive(int fd, Duration keepAlive) {
    int on = 1;
    int secs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count());
    // The options take whole seconds and refuse zero: 500 ms is cut to 0 and raised to 1.
    if (secs < 1)
        secs = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    // Frames are small and each waits for its answer: send them at once.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Takes only a dotted IPv4 address and a decimal port, since inet_pton does not resolve host
// names. The split is at the last colon, and text without a colon keeps port -1 and is refused.
Result<sockaddr_in> parseAddress(const std::string &address) {
    auto colon = address.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::string host = address.substr(0, colon);
    int port = -1;
    if (colon != std::string::npos) {
        try {
            size_t used = 0;
            port = std::stoi(address.substr(colon + 1), &used);
            // stoi stops at the first character that is no digit: for "80x" it uses 2 of 3
            // characters, so the port is refused.
            if (used != address.size() - colon - 1)
                port = -1;
        } catch (...) {
            // stoi throws on an empty, non-numeric or too large port.
            port = -1;
        }
    }
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        return netOpError("dial", "tcp", "", address, Error("invalid address"));
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

} // namespace

Result<std::shared_ptr<Stream>> DialTcp(const std::string &address, Duration timeout,
                                        Duration keepAlive, const Context *cancel) {
    auto remote = TRY(parseAddress(address));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return netOpError("dial", "tcp", "", address, systemError("socket", "", errno));
    setKeepAlive(fd, keepAlive);
    // Until the TcpStream exists nothing else owns the descriptor, so each error return after this
    // point has to go through fail. The cause is built before the call, so close cannot change the
    // errno it reports.
    auto fail = [&](const Error &cause) {
        ::close(fd);
        return netOpError("dial", "tcp", "", address, cause);
    };
    if (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        // A non-blocking connect normally reports EINPROGRESS, and the poll below then waits for
        // the outcome.
        if (errno != EINPROGRESS)
            return fail(systemError("connect", "", errno));
        pollfd p{fd, POLLOUT, 0};
        auto until = detail::deadlineAfter(timeout);
        int rc;
        for (;;) {
            if (cancel && cancel->done())
                return fail(cancel->err().value_or(ErrCanceled));
            Duration left = detail::leftUntil(until);
            // A dial that may be cancelled looks at its context between short waits.
            Duration slice = cancel ? std::min(left, kDialCancelTick) : left;
            rc = ::poll(&p, 1, detail::pollMillis(slice));
            if (rc < 0 && errno == EINTR)
                continue;
            // The loop ends on an event, on a poll error, or when the slice was all the time left.
            // With a context and 120 ms the slices are about 50, 50 and 20, and only the last ends
            // the wait as a time-out.
            if (rc != 0 || slice == left)
                break;
        }
        if (rc == 0)
            return fail(ErrIoTimeout);
        // A writable socket only tells that the attempt is over; SO_ERROR tells whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0)
            return fail(systemError("connect", "", err));
    }
    // The kernel picks the local address and port while connecting, so they can be asked for only
    // now.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    return std::shared_ptr<Stream>(
        std::make_shared<TcpStream>(fd, addressText(local), addressText(remote)));
}

} // namespace morvane::device
