// The network namespace of a test process: made once, before any thread or child exists, with
// lo up, a tun interface carrying the private network 10.231.7.0/24 (the computer's own address
// 10.231.7.1) and the addresses of the test peers on lo. Nothing a test in it sends leaves it.
#pragma once

#include <fcntl.h>
#include <sched.h>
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

} // namespace morvane::setup::testing::netns
