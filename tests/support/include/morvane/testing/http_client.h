// A small HTTP/1.1 client over a plain loopback socket for the tests: it sends exactly the bytes
// a test writes (odd heads, bodies cut short, several requests on one connection) and reads
// replies framed by Content-Length, chunked encoding or the end of the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::testing {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header (name in any letter case); "" when absent.
    std::string header(const std::string &name) const {
        for (const auto &[k, v] : headers)
            if (lower(k) == lower(name))
                return v;
        return {};
    }
    bool has(const std::string &name) const {
        for (const auto &h : headers)
            if (lower(h.first) == lower(name))
                return true;
        return false;
    }
    static std::string lower(std::string s) {
        for (auto &c : s)
            if (c >= 'A' && c <= 'Z')
                c = char(c + 32);
        return s;
    }
};

class HttpConnection {
public:
    // `source`: the address the connection comes from (another loopback address, or one of a
    // network namespace the test made), the system's choice when null.
    explicit HttpConnection(int port, const char *address = "127.0.0.1",
                            const char *source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
                ::close(fd_);
                fd_ = -1;
                throw std::runtime_error(std::string("bind to ") + source);
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("connect to port " + std::to_string(port));
        }
    }
    ~HttpConnection() { close(); }
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    void send(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send");
            done += static_cast<size_t>(n);
        }
    }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Closes the sending side only.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    int fd() const { return fd_; }

    // The next reply; nullopt when the connection ended (or nothing came within `limit`).
    // `headRequest` tells that the reply has no body whatever its head says.
    std::optional<HttpReply> read(std::chrono::milliseconds limit = std::chrono::seconds(20),
                                  bool headRequest = false) {
        deadline_ = std::chrono::steady_clock::now() + limit;
        std::string head;
        while (true) {
            size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = buf_.substr(0, end);
                buf_.erase(0, end + 4);
                break;
            }
            if (!fill())
                return std::nullopt;
        }
        HttpReply reply;
        size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
        size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            size_t next = head.find("\r\n", at);
            if (next == std::string::npos)
                next = head.size();
            std::string line = head.substr(at, next - at);
            size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            reply.headers.emplace_back(line.substr(0, colon), value);
            at = next + 2;
        }
        if (reply.status == 100)
            return read(limit, headRequest);
        if (headRequest)
            return reply;
        if (HttpReply::lower(reply.header("Transfer-Encoding")) == "chunked") {
            while (true) {
                std::string sizeLine = line();
                size_t size = std::stoul(sizeLine, nullptr, 16);
                if (size == 0) {
                    line();
                    break;
                }
                reply.body += take(size);
                line();
            }
        } else if (reply.has("Content-Length")) {
            reply.body = take(std::stoul(reply.header("Content-Length")));
        } else {
            while (fill()) {
            }
            reply.body = std::move(buf_);
            buf_.clear();
        }
        return reply;
    }

    // True when the server closed the connection (within `limit`).
    bool closedByServer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        deadline_ = std::chrono::steady_clock::now() + limit;
        while (fill()) {
        }
        return eof_;
    }

    // True once the server has taken every byte sent on this connection out of its socket
    // (within `limit`): it has begun to read the request, which is no longer only queued in the
    // kernel. The server's end of the connection (local port the server's, remote port ours;
    // in /proc/net/tcp6 when the server listens on both families) shows its receive queue.
    bool readByServer(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        sockaddr_in self{};
        sockaddr_in peer{};
        socklen_t len = sizeof self;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&self), &len);
        len = sizeof peer;
        ::getpeername(fd_, reinterpret_cast<sockaddr *>(&peer), &len);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
                std::ifstream table(path);
                for (std::string row; std::getline(table, row);) {
                    unsigned local = 0, remote = 0, state = 0, sendQueue = 0, receiveQueue = 0;
                    // A row that does not read as five fields is skipped.
                    // NOLINTNEXTLINE(cert-err34-c)
                    if (std::sscanf(row.c_str(), " %*u: %*[0-9A-F]:%x %*[0-9A-F]:%x %x %x:%x",
                                    &local, &remote, &state, &sendQueue, &receiveQueue) == 5 &&
                        local == ntohs(peer.sin_port) && remote == ntohs(self.sin_port) &&
                        receiveQueue == 0)
                        return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    bool fill() {
        if (eof_)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    std::string line() {
        while (buf_.find("\r\n") == std::string::npos)
            if (!fill())
                throw std::runtime_error("reply cut short");
        size_t end = buf_.find("\r\n");
        std::string l = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return l;
    }
    std::string take(size_t n) {
        while (buf_.size() < n)
            if (!fill())
                throw std::runtime_error("reply body cut short");
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// Whether 127.0.0.1:`port` accepts a connection within `limit`: a server may start listening
// from its own task after the line or event that names its port.
inline bool waitUntilListening(int port,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        try {
            HttpConnection probe(port);
            return true;
        } catch (const std::runtime_error &) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// A loopback port nobody uses now, drawn below the system's range of ephemeral ports: a port of
// that range can become any program's outgoing connection between this answer and the server's
// start (a driver started again on its port found it taken by another test's connection). Drawn
// at random, so that tests running side by side seldom draw the same port, and never twice in one
// process.
inline int freePort() {
    static std::mutex mu;
    static std::set<int> given;
    static std::mt19937 draw(std::random_device{}());
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::uniform_int_distribution<int> pick(std::max(1024, low / 2), std::max(1025, low - 1));
    std::lock_guard lock(mu);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = pick(draw);
        if (given.contains(port))
            continue;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // Without SO_REUSEADDR the bind also fails on a port still held by a closing connection.
        bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        if (free) {
            given.insert(port);
            return port;
        }
    }
    throw std::runtime_error("no free loopback port below the ephemeral range");
}

// One request in the usual form: Host on the port, the extra header lines, Content-Length for
// a body.
inline std::string rawRequest(int port, const std::string &method, const std::string &target,
                              const std::vector<std::string> &headers = {},
                              const std::string &body = "", bool close = false) {
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto &h : headers)
        text += h + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close)
        text += "Connection: close\r\n";
    return text + "\r\n" + body;
}

// A request on a connection of its own.
inline HttpReply httpRequest(int port, const std::string &method, const std::string &target,
                             const std::vector<std::string> &headers = {},
                             const std::string &body = "") {
    HttpConnection c(port);
    c.send(rawRequest(port, method, target, headers, body, true));
    auto reply = c.read(std::chrono::seconds(30), method == "HEAD");
    if (!reply)
        throw std::runtime_error("no reply to " + method + " " + target);
    return *reply;
}

} // namespace morvane::testing
