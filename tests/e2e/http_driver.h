// The built driver with its main HTTP server, started in a temporary shop folder against the
// device simulator executable, and the requests the end-to-end tests send it over loopback.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "morvane/testing/driver_fixture.h"
#include "morvane/testing/http_client.h"

namespace morvane::e2e::http {

namespace fs = std::filesystem;
using namespace morvane::cli::testing;
using morvane::testing::freePort;
using morvane::testing::HttpConnection;
using morvane::testing::HttpReply;
using morvane::testing::rawRequest;
using nlohmann::json;

// A sale receipt of one product per item, paid in cash.
inline std::string saleReceipt(const std::vector<std::string> &items,
                               const std::string &uuid = "") {
    std::string products;
    for (const auto &item : items)
        products += (products.empty() ? "" : ",") + std::string("{\"name\":\"") + item +
                    "\",\"quantity\":1,\"price\":2.5,\"vat\":\"1\",\"unit\":\"BUC\"}";
    std::string id = uuid.empty() ? "" : "\"uuid\":\"" + uuid + "\",";
    return "{" + id + "\"products\":[" + products + "],\"payments\":[{\"paymentType\":\"Cash\"}]}";
}

class HttpApi : public DriverFixture {
protected:
    // A lock on morvane.lock held by the test process, as another driver would hold it.
    struct ForeignLock {
        explicit ForeignLock(const fs::path &dir) {
            fd = open((dir / "morvane.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
            EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        }
        ~ForeignLock() { release(); }
        void release() {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
        int fd = -1;
    };

    // Starts the driver with `rulare` merged into its run section; returns once it answers.
    std::unique_ptr<Child> startDriver(json rulare, std::vector<std::string> env = {},
                                       bool stdinPipe = false, int connTimeout = 3,
                                       const std::string &type = "datecs",
                                       const json &script = nullptr) {
        port_ = freePort();
        rulare["httpPort"] = port_;
        configure({{"rulare", rulare}, {"echipament", {{"connTimeout", connTimeout}}}}, type,
                  script);
        auto driver = start({}, std::move(env), stdinPipe);
        EXPECT_TRUE(driver->waitForErr("Serverul web pornit pe")) << driver->err();
        if (!morvane::testing::waitUntilListening(port_))
            ADD_FAILURE() << "the driver does not listen: " << driver->err();
        return driver;
    }
    HttpReply request(const std::string &method, const std::string &target,
                      const std::vector<std::string> &headers = {}, const std::string &body = "") {
        return morvane::testing::httpRequest(port_, method, target, headers, body);
    }
    // A request written out whole by the test, on a connection of its own.
    HttpReply raw(const std::string &text) {
        HttpConnection c(port_);
        c.send(text);
        auto reply = c.read();
        EXPECT_TRUE(reply) << text;
        return reply.value_or(HttpReply{});
    }
    std::vector<fs::path> files(const std::string &folder, const std::string &prefix) {
        std::vector<fs::path> found;
        if (fs::exists(dir_ / folder))
            for (const auto &e : fs::directory_iterator(dir_ / folder))
                if (e.path().filename().string().starts_with(prefix))
                    found.push_back(e.path());
        return found;
    }
    bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    json fault(const json &f) { return sim_->control({{"op", "fault"}, {"fault", f}}); }
    json ledger() { return sim_->control({{"op", "ledger"}})["ledger"]; }
    // Waits until the simulator received a frame of command `cmd`.
    bool waitForFrame(int cmd) {
        return waitFor([&] {
            json log = sim_->control({{"op", "log"}})["log"];
            for (const auto &e : log)
                if (e.value("ev", "") == "rx" && e.value("cmd", -1) == cmd)
                    return true;
            return false;
        });
    }
    std::string logText() { return readFile(dir_ / "morvane.log"); }
    // Whether the log holds a record of `level` with the message `msg`.
    bool logged(const std::string &level, const std::string &msg) {
        std::istringstream lines(logText());
        for (std::string line; std::getline(lines, line);) {
            auto record = json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("lvl", "") == level &&
                record.value("msg", "") == msg)
                return true;
        }
        return false;
    }
    static int stop(Child &driver) {
        driver.signal(SIGTERM);
        return driver.wait(60s).value_or(-2);
    }

    int port_ = 0;
};

} // namespace morvane::e2e::http
