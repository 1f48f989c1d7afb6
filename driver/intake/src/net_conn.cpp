/*
 * A TCP client connection over non-blocking sockets. Dial looks the host up and tries its
 * addresses in turn until one connects. Reading and writing call the socket first and go to
 * waitReady only when it has nothing to give or no room, so the connection's deadline is applied
 * in that one place. The object owns its descriptor; the value -1 marks it as closed or moved
 * from.
 */
#include "morvane/intake/net_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace morvane::intake {

// Wrapped by waitReady when the connection's deadline passes, so a caller can tell that case from
// other network errors.
const Error ErrIOTimeout("i/o timeout");

namespace {

using std::chrono::steady_clock;

// A connection attempt looks at the stop context this often.
constexpr std::chrono::milliseconds kDialSlice{50};

struct Endpoint {
    std::string host;
    std::string text; // host:port, IPv6 in brackets
};

Endpoint endpointOf(const sockaddr *sa) {
    // Stays "?" for an address of another family, or when the system cannot give the address, so
    // messages still have something to show.
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (sa->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return {host, std::string(host) + ":" + std::to_string(port)};
    }
    if (sa->sa_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return {host, "[" + std::string(host) + "]:" + std::to_string(port)};
    }
    return {host, host};
}

// A colon in the host can only come from an IPv6 address: "::1" and "21" give "[::1]:21", where
// the port stays distinguishable.
std::string joinHostPort(const std::string &host, const std::string &port) {
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + port;
    return host + ":" + port;
}

int remainingMs(steady_clock::time_point until) {
    // Rounded up, so 0.4 ms left gives 1 and not 0, which would make poll return at once and the
    // caller spin. A moment already past gives 0, and the upper limit of 2^30 ms (about 12 days)
    // keeps the value within an int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// One non-blocking connect to `ai`, abandoned at `until` or when `ctx` ends.
Result<int> connectOne(const Context &ctx, const addrinfo *ai, steady_clock::time_point until,
                       const std::string &prefix) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0)
        return Error(prefix + ": socket: " + errnoText(errno));
    // Failures after the socket is created go through here so that the descriptor is closed. The
    // text is an argument, so errno is read before close can change it.
    auto fail = [&](std::string text) -> Result<int> {
        ::close(fd);
        return Error(prefix + ": " + text);
    };
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
        return fd;
    // An interrupted connect carries on in the background just like one in progress, so both are
    // waited for below; calling connect again would be wrong.
    if (errno != EINPROGRESS && errno != EINTR)
        return fail("connect: " + errnoText(errno));
    for (;;) {
        if (ctx.done())
            return fail("operation was canceled");
        // With 120 ms left the waits are 50, 50 and 20 ms, and the stop context is looked at
        // before each one.
        int wait = std::min<int>(remainingMs(until), static_cast<int>(kDialSlice.count()));
        // The attempt's own time-out is not the connection's deadline: it stays a plain text.
        if (wait == 0 && steady_clock::now() >= until)
            return fail("i/o timeout");
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno != EINTR)
            return fail("poll: " + errnoText(errno));
        if (ready <= 0)
            continue;
        // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
        // connected or was refused.
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0)
            return fail("connect: " + errnoText(soError));
        return fd;
    }
}

} // namespace

// Takes ownership of the descriptor. The addresses are read once and kept as text, because error
// messages need them even after the socket is closed.
NetConn::NetConn(int fd) : fd_(fd) {
    sockaddr_storage local{}, remote{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    len = sizeof remote;
    ::getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &len);
    localAddr_ = endpointOf(reinterpret_cast<sockaddr *>(&local)).text;
    Endpoint peer = endpointOf(reinterpret_cast<sockaddr *>(&remote));
    remoteAddr_ = peer.text;
    peerHost_ = peer.host;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
NetConn::NetConn(NetConn &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_),
      localAddr_(std::move(other.localAddr_)), remoteAddr_(std::move(other.remoteAddr_)),
      peerHost_(std::move(other.peerHost_)) {}

NetConn &NetConn::operator=(NetConn &&other) noexcept {
    if (this != &other) {
        // The connection held so far is closed first, otherwise its descriptor would leak.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        deadline_ = other.deadline_;
        localAddr_ = std::move(other.localAddr_);
        remoteAddr_ = std::move(other.remoteAddr_);
        peerHost_ = std::move(other.peerHost_);
    }
    return *this;
}

NetConn::~NetConn() {
    if (fd_ >= 0)
        ::close(fd_);
}

Result<NetConn> NetConn::Dial(const Context &ctx, const std::string &host, const std::string &port,
                              std::chrono::nanoseconds timeout) {
    std::string prefix = "dial tcp " + joinHostPort(host, port);
    // One time limit for the whole call: if the lookup and the first address use 3 of 5 seconds,
    // the remaining addresses share 2.
    auto until = steady_clock::now() + timeout;
    if (ctx.done())
        return Error(prefix + ": operation was canceled");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return Error("dial tcp: lookup " + host + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> list(found, ::freeaddrinfo);
    std::optional<Error> last;
    for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        auto fd = connectOne(ctx, ai, until, prefix);
        if (fd.ok())
            return NetConn(*fd);
        last = fd.error();
        // Once the call is cancelled or out of time, further addresses would fail in the same way
        // and hide the useful error.
        if (ctx.done() || steady_clock::now() >= until)
            break;
    }
    // The error of the last address tried is the one reported.
    return last ? *last : Error(prefix + ": no address");
}

std::string NetConn::opText(std::string_view op) const {
    return std::string(op) + " tcp " + localAddr_ + "->" + remoteAddr_;
}

// An ok status means "try the call again", not that it will succeed: poll also wakes for a broken
// connection, and the next recv or send then gives the actual error.
Status NetConn::waitReady(short events, std::string_view op) {
    for (;;) {
        if (steady_clock::now() >= deadline_)
            return Error::wrap(ErrIOTimeout, opText(op));
        pollfd p{fd_, events, 0};
        // A deadline of max means none, and -1 lets poll wait without limit. When poll times out
        // it returns 0, and the loop's first test turns that into ErrIOTimeout.
        int wait = deadline_ == Deadline::max() ? -1 : remainingMs(deadline_);
        int ready = ::poll(&p, 1, wait);
        if (ready > 0)
            return okStatus();
        if (ready < 0 && errno != EINTR)
            return Error(opText(op) + ": poll: " + errnoText(errno));
    }
}

// Returns as soon as some bytes are there, perhaps fewer than asked for; 0 means that the peer has
// closed its side.
Result<size_t> NetConn::ReadSome(char *buffer, size_t size) {
    if (fd_ < 0)
        return Error(opText("read") + ": use of closed network connection");
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Error(opText("read") + ": " + errnoText(errno));
        TRY(waitReady(POLLIN, "read"));
    }
}

// Sends everything or fails. After a failure part of the bytes may already be with the peer, and
// the caller is not told how many.
Status NetConn::WriteAll(std::string_view bytes) {
    if (fd_ < 0)
        return Error(opText("write") + ": use of closed network connection");
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return Error(opText("write") + ": " + errnoText(errno));
        TRY(waitReady(POLLOUT, "write"));
    }
    return okStatus();
}

Status NetConn::Close() {
    if (fd_ < 0)
        return okStatus();
    // The member is cleared before the result is known, so neither a second Close nor the
    // destructor can close a number that the system may have given to another file.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR)
        return Error(opText("close") + ": " + errnoText(errno));
    return okStatus();
}

} // namespace morvane::intake
