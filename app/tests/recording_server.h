// A loopback HTTP peer for the application-API client's tests: it records every request as the
// bytes that came (head and a body of its Content-Length) and answers each with the raw bytes the
// test set, or holds the connection, or cuts it. Connections are served one at a time on the
// server's own thread, which its end wakes and joins.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_testing.h"
#include "morvane/app/owned_fd.h"

namespace morvane::app::testing {

class RecordingServer {
public:
    // What is done with one connection once its request is read: `fd` is the connection, `wake`
    // becomes readable when the server ends (a handler that holds the connection waits on it).
    using Handler = std::function<void(int fd, int wake)>;

    RecordingServer() : RecordingServer(reply(200, "{\"success\":true}")) {}
    explicit RecordingServer(std::string raw) {
        answerWith(std::move(raw));
        start();
    }
    explicit RecordingServer(Handler handler) : handler_(std::move(handler)) { start(); }
    ~RecordingServer() {
        stop_.fire();
        thread_.join();
    }
    RecordingServer(const RecordingServer &) = delete;
    RecordingServer &operator=(const RecordingServer &) = delete;

    int port() const { return port_; }
    void answerWith(std::string raw) {
        std::lock_guard lock(mu_);
        handler_ = [raw = std::move(raw)](int fd, int) { writeAll(fd, raw); };
    }
    // Every request so far, as it came.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    int connections() const { return connections_; }

    // A whole reply with the status, the body and its length (and `headers`, each ending in CRLF).
    static std::string reply(int status, const std::string &body,
                             const std::string &headers = "Content-Type: application/json\r\n") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               body;
    }
    static void writeAll(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Waits until the peer closes or the server ends.
    static void holdUntilClosed(int fd, int wake) {
        char buf[4096];
        while (true) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            if (::recv(fd, buf, sizeof buf, 0) <= 0)
                return;
        }
    }

private:
    void start() {
        listen_ = listenOnLoopback(16, port_);
        thread_ = std::thread([this] { loop(); });
    }
    void loop() {
        while (true) {
            pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            OwnedFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client)
                continue;
            ++connections_;
            std::string request = readRequest(client.get());
            Handler handler;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
                handler = handler_;
            }
            handler(client.get(), stop_.get());
        }
    }
    // The head and a body of its Content-Length, or what came within 2 s.
    std::string readRequest(int fd) {
        std::string data;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        size_t wanted = std::string::npos;
        char buf[65536];
        while (data.size() < wanted) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            data.append(buf, static_cast<size_t>(n));
            size_t end = data.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos) {
                size_t length = 0;
                std::string head = data.substr(0, end);
                for (auto &c : head)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
                    length = std::stoul(head.substr(at + 17));
                wanted = end + 4 + length;
            }
        }
        return data;
    }

    mutable std::mutex mu_;
    Handler handler_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
    OwnedFd listen_;
    WakeFd stop_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace morvane::app::testing
