// The network namespace of a test process: made once, before any thread or child exists, with
// lo up, a tun interface carrying the private network 10.231.7.0/24 (the computer's own address
// 10.231.7.1) and the addresses of the test peers on lo. Nothing a test in it sends leaves it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/testing/child_process.h"

namespace morvane::setup::testing::netns {

inline constexpr const char *kNetwork = "10.231.7.0/24";
inline constexpr const char *kOwnAddress = "10.231.7.1/24";
inline constexpr const char *kDeviceHosts[] = {"10.231.7.10", "10.231.7.20"};
inline constexpr const char *kSilentHost = "10.231.7.30";

inline std::string namespaceId() {
    char buf[64] = {};
    ssize_t n = readlink("/proc/thread-self/ns/net", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

inline std::string ipCommand() {
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

// The namespace of this test process: made once, before any thread or child exists.
struct OwnNamespace {
    std::string outside;
    std::string inside;
    std::string failure; // why it could not be made

    static OwnNamespace &get() {
        static OwnNamespace ns = make();
        return ns;
    }

    // Empty when the calling thread is inside the namespace this process made.
    std::string notInside() const {
        if (!failure.empty())
            return failure;
        std::string now = namespaceId();
        if (now.empty() || now != inside || now == outside)
            return "not inside the network namespace this test made (" + now + ")";
        return "";
    }

private:
    static OwnNamespace make() {
        OwnNamespace ns;
        ns.outside = namespaceId();
        const std::string ip = ipCommand();
        if (ip.empty()) {
            ns.failure = "the ip command (iproute2) is missing";
            return ns;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            ns.failure = std::string("cannot make a network namespace (run as root): ") +
                         std::strerror(errno);
            return ns;
        }
        ns.inside = namespaceId();
        if (ns.inside == ns.outside) {
            ns.failure = "unshare left the process in its network namespace";
            return ns;
        }
        std::vector<std::string> steps = {
            "link set lo up",
            "tuntap add dev mrv0 mode tun",
            std::string("addr add ") + kOwnAddress + " dev mrv0",
            "link set mrv0 up",
        };
        for (const char *host : kDeviceHosts)
            steps.push_back(std::string("addr add ") + host + "/32 dev lo");
        steps.push_back(std::string("addr add ") + kSilentHost + "/32 dev lo");
        for (const auto &step : steps) {
            std::vector<std::string> args = {ip};
            std::istringstream words(step);
            for (std::string word; words >> word;)
                args.push_back(word);
            auto result = morvane::testing::RunChild({.args = args});
            if (result.exitCode != 0) {
                ns.failure = "ip " + step + " failed: " + result.out + result.err;
                return ns;
            }
        }
        return ns;
    }
};

// A reply read whole: its status, its head and its body.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

// One request, written out whole by the test, over a connection from `source` to
// `target`:`port`; the server closes the connection. Status 0 when nothing came back.
inline Reply exchange(const char *source, const char *target, int port,
                      const std::string &request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, target, &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    Reply r;
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return r;
    }
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t end = all.find("\r\n\r\n");
    if (all.size() < 12 || end == std::string::npos)
        return r;
    r.status = std::stoi(all.substr(9, 3));
    r.head = all.substr(0, end);
    r.body = all.substr(end + 4);
    return r;
}

} // namespace morvane::setup::testing::netns
