// A TCP server on 127.0.0.1 for the fuzz targets whose outside input arrives over a socket:
// every connection it accepts gets the same bytes and then the end of the stream; what the
// client sends is read and dropped until it closes. Connections are served one after another.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace morvane::fuzzing {

class LoopbackServer {
public:
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            std::abort();
        port_ = ntohs(addr.sin_port);
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            std::abort();
    }
    ~LoopbackServer() {
        stop();
        ::close(fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    int port() const { return port_; }

    void start(std::string bytes) {
        stop();
        char drained[16];
        while (::read(wake_[0], drained, sizeof drained) > 0) {
        }
        stopping_ = false;
        thread_ = std::thread([this, bytes = std::move(bytes)] { serve(bytes); });
    }
    void stop() {
        stopping_ = true;
        (void)!::write(wake_[1], "x", 1);
        if (thread_.joinable())
            thread_.join();
    }

private:
    // Whether `fd` is ready; false once stop() was called.
    bool wait(int fd, short events) {
        pollfd p[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
        return ::poll(p, 2, 1000) > 0 && p[0].revents != 0 && !stopping_;
    }
    void serve(const std::string &bytes) {
        while (!stopping_) {
            if (!wait(fd_, POLLIN))
                continue;
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            for (size_t sent = 0; sent < bytes.size() && !stopping_;) {
                if (!wait(conn, POLLOUT))
                    continue;
                ssize_t n = ::send(conn, bytes.data() + sent, bytes.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            ::shutdown(conn, SHUT_WR);
            char drop[4096];
            while (!stopping_)
                if (wait(conn, POLLIN) && ::recv(conn, drop, sizeof drop, MSG_DONTWAIT) <= 0)
                    break;
            ::close(conn);
        }
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace morvane::fuzzing
