/*
 * Carries bytes between the simulator and one client at a time, over a TCP socket or a
 * pseudo-terminal reached through a symbolic link. The caller keeps calling poll, which returns
 * one event per call or an empty one, and sends with write. Both kinds wait on an eventfd beside
 * their own descriptors, so wake can end a poll early. The factories open the descriptors, and the
 * transport then owns and closes them.
 */
#include "devsim/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace devsim {
namespace {

using morvane::systemError;

// Interrupts a poll through an eventfd counter. Several wakes before a drain add up and are
// cleared by one read. The descriptor does not block, so a drain with nothing pending returns at
// once.
class Waker {
public:
    Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Waker() { ::close(fd_); }
    int fd() const { return fd_; }
    void wake() {
        // An eventfd takes and gives exactly eight bytes, hence the 64-bit value.
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
    void drain() {
        uint64_t v;
        [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
    }

private:
    int fd_;
};

// Sends all bytes or returns an error, in which case part of them may already be out. The
// one-second limit applies to each wait for room, not to the whole text.
Status writeAll(int fd, std::string_view bytes, bool socket) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and by
        // default end the process. The flag exists only for sockets, so the pseudo-terminal uses
        // plain write.
        ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                           : ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0)
                return Error("write timed out");
            continue;
        }
        if (n < 0)
            return systemError("write", "", errno);
        // A write may take only part: after 300 of 1000 bytes the loop goes on with the other 700.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

class TcpTransport : public Transport {
public:
    TcpTransport(int listener, int port) : listener_(listener), port_(port) {}
    ~TcpTransport() override {
        if (client_ >= 0)
            ::close(client_);
        ::close(listener_);
    }

    std::string address() const override { return std::to_string(port_); }
    bool isTcp() const override { return true; }
    bool connected() const override { return client_ >= 0; }

    Event poll(std::chrono::milliseconds timeout) override {
        // The client comes last so that a count of two leaves it out while nobody is connected.
        pollfd fds[3] = {{waker_.fd(), POLLIN, 0}, {listener_, POLLIN, 0}, {client_, POLLIN, 0}};
        int n = ::poll(fds, client_ >= 0 ? 3 : 2, static_cast<int>(timeout.count()));
        if (n <= 0)
            return {};
        if (fds[0].revents)
            waker_.drain();
        // A new connection goes before data of the present client, which accept then closes; bytes
        // not yet read from it are lost.
        if (fds[1].revents & POLLIN)
            return accept();
        // Errors and hang-ups count too, not just readable data: recv in readClient then finds out
        // which it is.
        if (client_ >= 0 && fds[2].revents)
            return readClient();
        return {};
    }

    Status write(std::string_view bytes) override {
        if (client_ < 0)
            return Error("no client");
        return writeAll(client_, bytes, true);
    }

    void drop(bool reset) override {
        if (client_ < 0)
            return;
        // Lingering for zero seconds makes close send a reset and discard unsent data; the other
        // branch ends the connection in the normal way.
        if (reset) {
            linger l{1, 0};
            ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            ::shutdown(client_, SHUT_RDWR);
        }
        ::close(client_);
        // poll gives no Closed event for a connection dropped here; connected() shows it at once.
        client_ = -1;
    }

    void wake() override { waker_.wake(); }

private:
    Event accept() {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return {};
        // Small answers go out immediately instead of waiting to be joined with later ones.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // One client at a time: a new connection replaces the old one.
        bool replaced = client_ >= 0;
        if (replaced)
            ::close(client_);
        client_ = fd;
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        // The replaced flag is the only sign that the former client is gone, as no Closed event is
        // sent for it.
        return {Event::Connected,
                {},
                std::string(host) + ":" + std::to_string(ntohs(peer.sin_port)),
                replaced};
    }

    Event readClient() {
        char buf[4096];
        ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n > 0)
            return {Event::Data, Bytes(buf, static_cast<size_t>(n)), {}};
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return {};
        // The error text is taken before close, which may change errno. Zero bytes means that the
        // client ended the connection.
        std::string reason = n == 0 ? "eof" : morvane::errnoText(errno);
        ::close(client_);
        client_ = -1;
        return {Event::Closed, {}, reason};
    }

    int listener_;
    int port_;
    int client_ = -1;
    Waker waker_;
};

// Declared early because drop needs it; the definition follows the class.
Result<int> openPty(const std::string &linkPath);

// Owns the master side and the link, and removes the link when destroyed. Whether a client is
// present is not known directly: open_ follows the hang-up state that poll sees.
class PtyTransport : public Transport {
public:
    PtyTransport(int master, std::string link, int lineSpeed)
        : master_(master), link_(std::move(link)), lineSpeed_(lineSpeed) {}
    ~PtyTransport() override {
        ::close(master_);
        ::unlink(link_.c_str());
    }

    std::string address() const override { return link_; }
    bool isTcp() const override { return false; }
    bool connected() const override { return open_; }

    // With no slave open the master reports POLLHUP (and reads fail with EIO) at once: wait a
    // little and look again, so the slave can be closed and opened again at any time.
    Event poll(std::chrono::milliseconds timeout) override {
        pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {master_, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
        if (n > 0 && fds[0].revents)
            waker_.drain();
        // A hang-up with bytes still waiting is not reported yet, so the last data of a closing
        // client is read first.
        if (n > 0 && (fds[1].revents & POLLHUP) && !(fds[1].revents & POLLIN))
            return hangUp(timeout);
        // No hang-up means that a slave is open. Connected is returned before anything is read;
        // waiting bytes stay in the kernel for the next call.
        if (!open_) {
            open_ = true;
            return {Event::Connected, {}, "pty"};
        }
        if (n <= 0 || !(fds[1].revents & POLLIN))
            return {};
        char buf[4096];
        ssize_t got = ::read(master_, buf, sizeof buf);
        if (got > 0) {
            Event data{Event::Data, Bytes(buf, static_cast<size_t>(got)), {}};
            // A line speed of zero turns the check off. A speed that slaveSpeed does not know
            // comes back as 0 and counts as wrong.
            data.wrongSpeed = lineSpeed_ > 0 && slaveSpeed() != lineSpeed_;
            return data;
        }
        if (got < 0 && errno == EAGAIN)
            return {};
        return hangUp(timeout);
    }

    Status write(std::string_view bytes) override { return writeAll(master_, bytes, false); }
    // The line goes away as an unplugged USB adapter does: the open slave fails from now on,
    // and the same name leads to a new line that the client may open again.
    void drop(bool) override {
        // The new line is opened before the old one is closed, so a failure leaves the present
        // line working.
        auto fresh = openPty(link_);
        if (!fresh.ok())
            return;
        ::close(master_);
        master_ = *fresh;
        // The next client to open the name is reported as Connected again.
        open_ = false;
    }
    void wake() override { waker_.wake(); }

private:
    // The speed the slave side is set to: on Linux the master reports the slave's settings.
    int slaveSpeed() const {
        termios t{};
        if (::tcgetattr(master_, &t) != 0)
            return 0;
        // The B constants are codes and not the speeds themselves, so they have to be mapped one
        // by one.
        switch (::cfgetispeed(&t)) {
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        default:
            return 0;
        }
    }

    // Waits on the waker alone, because the hung-up master would end the wait at once. A timeout
    // of 500 ms waits at most 20, one of 5 ms at most 5. Closed is returned once; later calls give
    // empty events until a slave is open.
    Event hangUp(std::chrono::milliseconds timeout) {
        pollfd w{waker_.fd(), POLLIN, 0};
        ::poll(&w, 1, static_cast<int>(std::min<int64_t>(timeout.count(), 20)));
        if (!open_)
            return {};
        open_ = false;
        return {Event::Closed, {}, "hangup"};
    }

    int master_;
    std::string link_;
    int lineSpeed_;
    bool open_ = false;
    Waker waker_;
};

} // namespace

Result<std::unique_ptr<Transport>> Transport::tcp(const std::string &host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return systemError("socket", "", errno);
    // Lets a restarted simulator bind the same port while old connections are still in their
    // closing wait.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return Error("bad address " + host);
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || ::listen(fd, 4) < 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        return systemError("listen", host + ":" + std::to_string(port), e);
    }
    // With port 0 the system picks a free port, so the real number is read back for address().
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return std::unique_ptr<Transport>(new TcpTransport(fd, ntohs(addr.sin_port)));
}

namespace {

// A new pseudo-terminal in raw mode whose slave `linkPath` names; its master.
Result<int> openPty(const std::string &linkPath) {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the process; O_NONBLOCK
    // gives the EAGAIN that poll and writeAll handle.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0)
        return systemError("posix_openpt", "", errno);
    // The slave cannot be opened before it is unlocked, so this precedes the raw mode setup.
    if (::grantpt(master) < 0 || ::unlockpt(master) < 0) {
        int e = errno;
        ::close(master);
        return systemError("unlockpt", "", e);
    }
    char slaveName[128];
    // ptsname_r returns the error number itself, so it is kept from the call.
    if (int e = ::ptsname_r(master, slaveName, sizeof slaveName); e != 0) {
        ::close(master);
        return systemError("ptsname", "", e);
    }
    std::string slave = slaveName;
    // Raw mode on the slave side; the settings stay while the master is open.
    int s = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Opening and closing the slave once also puts the master into the hang-up state, by which
    // poll can tell that no client is there yet.
    if (s >= 0) {
        termios t{};
        ::tcgetattr(s, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
        ::close(s);
    }
    // Replaced in one rename, so that the name never points nowhere.
    std::string fresh = linkPath + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(slave.c_str(), fresh.c_str()) < 0 ||
        ::rename(fresh.c_str(), linkPath.c_str()) < 0) {
        int e = errno;
        ::unlink(fresh.c_str());
        ::close(master);
        return systemError("symlink", linkPath, e);
    }
    return master;
}

} // namespace

Result<std::unique_ptr<Transport>> Transport::pty(const std::string &linkPath, int lineSpeed) {
    // A failure returns here, before a transport exists that would remove the link.
    int master = TRY(openPty(linkPath));
    return std::unique_ptr<Transport>(new PtyTransport(master, linkPath, lineSpeed));
}

} // namespace devsim
