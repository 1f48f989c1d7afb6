// The built driver's main port under clients that send their request head a byte at a time, as
// any computer of the shop's network can: hundreds of them from addresses of a network
// namespace this test makes (never a real network), at the descriptor limit of a desktop
// session and at the hard limit. Meanwhile the shop's own software on this computer prints
// receipts through the main port and the desktop application's API answers; once the slow
// clients stop, the driver's descriptors and threads are back to where they were.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>

#include "http_driver.h"
#include "shop.h"

namespace {

using namespace morvane::e2e::http;
using morvane::e2e::ledgerReceipts;
using morvane::testing::RunChild;
using ::testing::HasSubstr;

const std::string kToken = "5d41402abc4b2a76b9719d911017c592ae2b1a0f6c5d6e7f8091a2b3c4d5e6f7";
// The computer's own address in the namespace, and the network its slow clients come from.
constexpr const char *kOwnAddress = "10.231.9.1";
constexpr int kClientAddresses = 200;

std::string clientAddress(int i) { return "10.231.9." + std::to_string(10 + i % kClientAddresses); }

// This test's network namespace: lo up, with 10.231.9.0/24 all local to it. Made by the thread
// that then starts every child and thread of the test, which inherit it.
std::string enterOwnNetwork() {
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("cannot make a network namespace (run as root): ") +
               std::strerror(errno);
    // An address of a network on lo makes every address of that network local.
    for (std::vector<std::string> step :
         {std::vector<std::string>{"link", "set", "lo", "up"},
          {"addr", "add", std::string(kOwnAddress) + "/24", "dev", "lo"}}) {
        step.insert(step.begin(), "/usr/sbin/ip");
        auto done = RunChild({.args = step});
        if (done.exitCode != 0)
            return "ip failed: " + done.out + done.err;
    }
    return "";
}

size_t entries(const std::string &dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Connections that send the beginning of a request head and then one byte a second, each
// opened again as soon as the driver closes it, for as long as they run.
class Dribblers {
public:
    Dribblers(int port, int count) : port_(port), sockets_(count, -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~Dribblers() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int &fd : sockets_)
            if (fd >= 0)
                ::close(fd);
        sockets_.assign(sockets_.size(), -1);
    }
    // How many were open at once at most, and how often the driver closed one.
    int mostOpen() const { return mostOpen_.load(); }
    int closedByDriver() const { return closed_.load(); }

private:
    int open(int i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, clientAddress(i).c_str(), &from.sin_addr);
        inet_pton(AF_INET, kOwnAddress, &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(port_));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    bool dribble(int fd, bool first) {
        std::string bytes = first ? "POST /bonuri HTTP/1.1\r\nHost: " + std::string(kOwnAddress) +
                                        ":" + std::to_string(port_) + "\r\nX-Lent: "
                                  : "a";
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0 || errno == EAGAIN;
    }
    void run() {
        std::vector<bool> started(sockets_.size(), false);
        auto nextByte = std::chrono::steady_clock::now();
        while (!stopping_) {
            int open = 0;
            for (size_t i = 0; i < sockets_.size(); ++i) {
                int &fd = sockets_[i];
                if (fd >= 0) {
                    char c;
                    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN)) {
                        ::close(fd);
                        fd = -1;
                        ++closed_;
                    }
                }
                if (fd < 0) {
                    fd = this->open(int(i));
                    started[i] = false;
                }
                if (fd < 0)
                    continue;
                ++open;
                if (!started[i]) {
                    pollfd p{fd, POLLOUT, 0};
                    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT))
                        started[i] = dribble(fd, true);
                }
            }
            mostOpen_ = std::max(mostOpen_.load(), open);
            if (std::chrono::steady_clock::now() >= nextByte) {
                for (size_t i = 0; i < sockets_.size(); ++i)
                    if (sockets_[i] >= 0 && started[i])
                        (void)dribble(sockets_[i], false);
                nextByte += 1s;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    int port_;
    std::vector<int> sockets_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> mostOpen_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

struct SlowClientsCase {
    std::string name;
    bool embedded;
    // The driver's descriptor limit: 1024 (soft and hard), or the hard limit of this test.
    bool desktopLimit;
    int slowClients;
};

class SlowHttpClients : public HttpApi, public ::testing::WithParamInterface<SlowClientsCase> {};

TEST_P(SlowHttpClients, LeaveTheShopsReceiptsAndTheApplicationApiAnswering) {
    const auto &c = GetParam();
    std::string why = enterOwnNetwork();
    ASSERT_TRUE(why.empty()) << why;
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, rlim_t(c.slowClients + 512)) << "the test needs more descriptors";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    if (c.desktopLimit)
        fileLimit_ = std::make_pair(rlim_t{1024}, rlim_t{1024});
    else
        fileLimit_ = std::make_pair(rlim_t{1024}, own.rlim_max);

    json rulare = c.embedded
                      ? json{{"embedded", true}, {"httpServerActiv", true}}
                      : json{{"embedded", false}, {"rezident", true}, {"httpServerActiv", true}};
    auto driver = startDriver(rulare, {"MORVANE_APP=1", "MORVANE_APP_TOKEN=" + kToken}, true, 10);
    ASSERT_TRUE(driver->waitForOut("\"event\":\"ready\"", 60s)) << driver->err();
    std::string out = driver->out();
    auto ready =
        json::parse(out.substr(out.find("@mrv ") + 5, out.find('\n') - out.find("@mrv ") - 5));
    int appPort = ready.value("app_port", 0);
    ASSERT_GT(appPort, 0) << out;
    const std::string proc = "/proc/" + std::to_string(driver->pid());
    auto appStatus = [&] {
        return morvane::testing::httpRequest(appPort, "GET", "/status",
                                             {"X-Morvane-App-Token: " + kToken})
            .status;
    };
    ASSERT_EQ(appStatus(), 200);
    std::this_thread::sleep_for(11s); // the handler threads of the first request end
    size_t descriptors = entries(proc + "/fd");
    size_t threads = entries(proc + "/task");

    int printed = 0;
    {
        Dribblers slow(port_, c.slowClients);
        // Long enough for every slow connection to be cut at its head's time-out and come back.
        auto until = std::chrono::steady_clock::now() + 12s;
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
            std::string item = "Articol " + std::to_string(i);
            auto reply = c.embedded
                             ? request("POST", "/receipts", {}, saleReceipt({item}))
                             : request("POST", "/bonuri?nume=bon" + std::to_string(i) + ".inp", {},
                                       "S,1,______,_,__;" + item +
                                           ";2.50;1;1;1;1;0;0;;\r\n"
                                           "T,1,______,_,__;\r\n");
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(appStatus(), 200);
            ++printed;
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_GE(slow.mostOpen(), c.slowClients * 9 / 10);
        EXPECT_GT(slow.closedByDriver(), 0);
        std::cout << c.name << ": " << printed << " receipts, " << slow.mostOpen()
                  << " slow connections open at most, " << slow.closedByDriver()
                  << " closed by the driver" << std::endl;
    }
    // The scan loop prints what the upload dropped.
    EXPECT_TRUE(waitFor([&] { return ledgerReceipts(ledger()).size() == size_t(printed); }, 60s))
        << ledgerReceipts(ledger()).size() << " of " << printed;
    EXPECT_TRUE(waitFor(
        [&] { return entries(proc + "/fd") <= descriptors && entries(proc + "/task") <= threads; },
        30s))
        << entries(proc + "/fd") << " descriptors (" << descriptors << " before), "
        << entries(proc + "/task") << " threads (" << threads << " before)";
    EXPECT_THAT(logText(), ::testing::Not(HasSubstr("too many open files")));
    driver->closeStdin();
    EXPECT_EQ(driver->wait(60s).value_or(-2), 0);
}

INSTANTIATE_TEST_SUITE_P(
    , SlowHttpClients,
    ::testing::Values(SlowClientsCase{"ResidentAtTheDesktopLimit", false, true, 450},
                      SlowClientsCase{"EmbeddedAtTheDesktopLimit", true, true, 450},
                      SlowClientsCase{"ResidentAtTheHardLimit", false, false, 3000},
                      SlowClientsCase{"EmbeddedAtTheHardLimit", true, false, 3000}),
    [](const auto &info) { return info.param.name; });

} // namespace
