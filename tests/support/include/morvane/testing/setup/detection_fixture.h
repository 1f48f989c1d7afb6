// The peers of the detection tests: the device simulator on pseudo-terminals and loopback TCP,
// pseudo-terminals that stay silent or answer noise, a TCP listener that never answers, and
// the serial port list replaced for the length of a test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devsim/server.h"
#include "morvane/setup/serial_ports.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::setup::testing {

using morvane::testing::TempDir;

// The serial port list the detection sees while the object lives.
class ReplacedPorts {
public:
    explicit ReplacedPorts(std::vector<std::string> ports) : saved_(serialPortNames) {
        serialPortNames = [ports] { return Result<std::vector<std::string>>(ports); };
    }
    explicit ReplacedPorts(SerialPortEnumerator enumerator) : saved_(serialPortNames) {
        serialPortNames = std::move(enumerator);
    }
    ~ReplacedPorts() { serialPortNames = saved_; }

private:
    SerialPortEnumerator saved_;
};

// A simulated device on a pseudo-terminal at `path`; a line speed (baud) makes it deaf to a port
// opened at another speed.
inline std::unique_ptr<devsim::Server> simulatorOnPty(devsim::Family family,
                                                      const std::string &path, int lineSpeed) {
    devsim::ServerOptions options;
    options.family = family;
    options.pty = path;
    options.baud = lineSpeed;
    // A device drops a partial frame after a short silence, as a real one does: probes of
    // another family leave half frames behind.
    options.interByteTimeout = std::chrono::milliseconds(100);
    auto made = devsim::Server::create(options, devsim::defaultState(family));
    if (!made.ok())
        throw std::runtime_error(made.error().text());
    (*made)->start();
    return std::move(*made);
}

inline std::unique_ptr<devsim::Server> simulatorOnTcp(const std::string &address = "127.0.0.1:0") {
    devsim::ServerOptions options;
    options.family = devsim::Family::Datecs;
    options.tcp = address;
    auto made = devsim::Server::create(options, devsim::defaultState(options.family));
    if (!made.ok())
        throw std::runtime_error(made.error().text());
    (*made)->start();
    return std::move(*made);
}

// A pseudo-terminal whose slave is linked at `path`, with no device behind it: it stays
// silent, or answers every write with bytes that are no frame.
class PtyPeer {
public:
    enum Mode { Silent, Noise };
    PtyPeer(const std::string &path, Mode mode) : path_(path) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("posix_openpt");
        if (::symlink(::ptsname(master_), path.c_str()) != 0)
            throw std::runtime_error("symlink " + path);
        if (mode == Noise)
            thread_ = std::thread([this] { answerNoise(); });
    }
    ~PtyPeer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(master_);
        ::unlink(path_.c_str());
    }

private:
    void answerNoise() {
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
                continue;
            char buf[256];
            if (::read(master_, buf, sizeof buf) > 0)
                (void)!::write(master_, "\x7F\xFEnoise\r\n", 9);
        }
    }

    std::string path_;
    int master_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A TCP listener that accepts and never answers; it keeps what each connection sent and
// whether the peer closed it.
class SilentListener {
public:
    struct Connection {
        std::string received;
        bool closedByPeer = false;
    };

    explicit SilentListener(const std::string &host = "127.0.0.1", int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("listen " + host);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentListener() {
        stop_ = true;
        thread_.join();
        for (auto &c : clients_)
            ::close(c.fd);
        ::close(fd_);
    }
    int port() const { return port_; }

    // What the connections saw, once every one of them was closed by the peer (or `limit`
    // passed).
    std::vector<Connection>
    connectionsOnceClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto seen = connections();
            bool open = false;
            for (const auto &c : seen)
                open |= !c.closedByPeer;
            if (!open || std::chrono::steady_clock::now() > until)
                return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::vector<Connection> connections() {
        std::lock_guard lock(mu_);
        std::vector<Connection> out;
        for (const auto &c : clients_)
            out.push_back(c.seen);
        return out;
    }

private:
    struct Client {
        int fd;
        Connection seen;
    };

    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            {
                std::lock_guard lock(mu_);
                for (const auto &c : clients_)
                    fds.push_back({c.seen.closedByPeer ? -1 : c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            std::lock_guard lock(mu_);
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    clients_.push_back({c, {}});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[512];
                ssize_t n = ::recv(clients_[i - 1].fd, buf, sizeof buf, 0);
                if (n > 0)
                    clients_[i - 1].seen.received.append(buf, static_cast<size_t>(n));
                else
                    clients_[i - 1].seen.closedByPeer = true;
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Client> clients_;
    std::thread thread_;
};

} // namespace morvane::setup::testing
