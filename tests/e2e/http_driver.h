// The built driver with its main HTTP server, started in a temporary shop folder against the
// device simulator executable, and the requests the end-to-end tests send it over loopback.
#pragma once

#include <filesystem>
#include <functional>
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

class HttpApi : public DriverFixture {
protected:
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
    static int stop(Child &driver) {
        driver.signal(SIGTERM);
        return driver.wait(60s).value_or(-2);
    }

    int port_ = 0;
};

} // namespace morvane::e2e::http
