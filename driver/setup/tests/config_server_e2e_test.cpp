// The built driver's configuration-server run (-start-config) on 127.0.0.1:8585: a first run
// creates config.json and points to the wizard, the run serves until a stop signal or the
// wizard's close without opening the device, and a second server on the taken port ends with a
// fatal record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/testing/driver_fixture.h"
#include "morvane/testing/http_client.h"

namespace {

using namespace morvane::cli::testing;
using nlohmann::json;
using ::testing::HasSubstr;

class ConfigServerRun : public DriverFixture {
protected:
    std::optional<morvane::testing::HttpReply> get(const std::string &path) {
        try {
            morvane::testing::HttpConnection c(8585);
            c.send("GET " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1:8585\r\nConnection: close\r\n\r\n");
            return c.read(5s);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }
    bool serving() {
        for (int i = 0; i < 500; ++i) {
            if (get("/assets/config.css"))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(ConfigServerRun, AFirstRunServesTheWizardUntilAStopSignal) {
    auto driver = start({"-start-config"});
    ASSERT_TRUE(serving()) << driver->err();
    EXPECT_TRUE(driver->waitForOut("Driverul nu este configurat. Asistentul de configurare: "
                                   "http://127.0.0.1:8585/setup\n"));
    json cfg = json::parse(readFile(dir_ / "config.json"));
    EXPECT_EQ(cfg["initialSetup"], json::object());
    auto home = get("/");
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->status, 303);
    EXPECT_EQ(home->header("Location"), "/setup");

    driver->signal(SIGTERM);
    EXPECT_EQ(driver->wait(10s), 0);
    std::string log = readFile(dir_ / "morvane.log");
    EXPECT_THAT(
        log, HasSubstr("Pornire server web pentru configurare Morvane: http://127.0.0.1:8585\""));
    EXPECT_THAT(log, HasSubstr("Semnal primit: terminated. Se opreste serverul de configurare..."));
    EXPECT_THAT(log, HasSubstr("Aplicatie oprita."));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Se incearca conectarea la dispozitivul fiscal")));
    EXPECT_FALSE(get("/").has_value());
}

// The cloud tab's endpoint of the built driver is the cloud connection's own: its refusals and
// its answer to a request it cannot carry out come back as JSON, and nothing is saved.
TEST_F(ConfigServerRun, TheCloudTabIsAnsweredByTheCloudConnection) {
    auto driver = start({"-start-config"});
    ASSERT_TRUE(serving()) << driver->err();
    std::string before = readFile(dir_ / "config.json");
    auto post = [](const std::string &extra, const std::string &body) {
        morvane::testing::HttpConnection c(8585);
        c.send("POST /api/config/cloud HTTP/1.1\r\nHost: 127.0.0.1:8585\r\nConnection: close\r\n"
               "Content-Type: application/json\r\n" +
               extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        auto reply = c.read(5s);
        if (!reply)
            throw std::runtime_error("no reply from the configuration server");
        return *reply;
    };
    auto refused = post("", R"({"action":"toggle","enabled":false})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json::parse(refused.body)["error"], "Acces nepermis la configurarea Cloud.");
    auto unknown = post("X-Morvane-Config: 1\r\n", R"({"action":"erase"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.header("Cache-Control"), "no-store");
    EXPECT_EQ(json::parse(unknown.body)["error"], "actiune Cloud necunoscuta");
    auto notEnrolled = post("X-Morvane-Config: 1\r\n", R"({"action":"toggle","enabled":true})");
    EXPECT_EQ(notEnrolled.status, 400);
    EXPECT_EQ(readFile(dir_ / "config.json"), before);
    driver->signal(SIGTERM);
    EXPECT_EQ(driver->wait(10s), 0);
}

// The wizard's close ends the run with exit code 0 once its page is out, and the run ends as
// it is: nothing of the stop a signal brings is logged or printed.
TEST_F(ConfigServerRun, TheWizardsCloseEndsTheRunWithExitCodeZero) {
    auto driver = start({"-start-config"});
    ASSERT_TRUE(serving()) << driver->err();
    morvane::testing::HttpConnection c(8585);
    c.send("POST /setup/close HTTP/1.1\r\nHost: 127.0.0.1:8585\r\nConnection: close\r\n"
           "Origin: http://127.0.0.1:8585\r\nSec-Fetch-Site: same-origin\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n");
    auto page = c.read(5s);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->body, HasSubstr("Morvane s-a oprit"));
    EXPECT_EQ(driver->wait(10s), 0);
    std::string log = readFile(dir_ / "morvane.log");
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Semnal primit")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Aplicatie oprita.")));
    EXPECT_THAT(driver->out(), ::testing::Not(HasSubstr("Inchidere fisier de log...")));
}

TEST_F(ConfigServerRun, ATakenPortEndsTheSecondServer) {
    auto first = start({"-start-config"});
    ASSERT_TRUE(serving()) << first->err();
    auto second = run({"-start-config"});
    EXPECT_EQ(second.code, 1);
    EXPECT_THAT(second.err, HasSubstr("Serverul web de configuratie nu a putut porni"));
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(10s), 0);
}

} // namespace
