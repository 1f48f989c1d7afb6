// Every server of the built driver that listens on the network admits only this computer's own
// names, inside the network namespace this test makes: a web page whose name was made to
// resolve to the shop's computer (DNS rebinding) reaches each server with that name as its
// Host, and an Origin that matches it; it is refused before any handler, while shop software
// on the network that uses the computer's address (10.231.7.1) or its host name is served.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "morvane/testing/driver_fixture.h"
#include "morvane/testing/http_client.h"
#include "network_namespace.h"

// A namespace of its own: the test sources of this binary are compiled as one.
namespace host_names_e2e {

using namespace morvane::cli::testing;
using namespace morvane::setup::testing::netns;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// kServer is the address the driver is reached at over the network, and kPeer is the source
// address that makes a request come from another address than the server's.
constexpr const char *kServer = "10.231.7.1";
constexpr const char *kPeer = "10.231.7.10";
// Given to the driver in its environment and sent back in the X-Morvane-App-Token header; the two
// must be equal for the application API to answer.
const std::string kToken = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The same sale in the two forms the driver takes: a receipt file for "/bonuri" and JSON for
// "/receipts", one item at 2.50.
const std::string kReceipt = "S,1,______,_,__;Paine;2.50;1;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n";
const std::string kSale = "{\"products\":[{\"name\":\"Paine\",\"quantity\":1,\"price\":2.5,"
                          "\"vat\":\"1\"}],\"payments\":[{\"paymentType\":\"Cash\"}]}";

// One request over a connection from `source` to `target`:`port`; the server closes it.
Reply request(const char *source, const char *target, int port, const std::string &head,
              const std::string &body = "") {
    // Ends the header block itself, so `head` must stop after a complete header line and must not
    // contain the blank line. A request without a body goes out with "Content-Length: 0".
    return exchange(source, target, port,
                    head + "Content-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
}

// One byte less than the buffer is offered, so the last byte stays zero and the name is terminated
// even if it was cut.
std::string hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Leaves the header block open for request() to finish. `extra` holds whole header lines, each
// with its own "\r\n". The Host is chosen freely, apart from the address the connection goes to,
// which is how a rebound name is imitated.
std::string head(const std::string &method, const std::string &path, const std::string &host,
                 const std::string &extra = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
}

// Starts the driver in its different modes and sends each server the same kinds of request.
// launch() must come first, since it sets the ports the expectations use; the configuration server
// test starts its driver itself on port 8585.
class EveryServer : public DriverFixture {
protected:
    void SetUp() override {
        // An empty string means the process is inside its own network namespace. Otherwise the
        // reason is printed and the test fails before the base fixture is set up, so no server is
        // opened on the real network.
        std::string outside = OwnNamespace::get().notInside();
        ASSERT_EQ(outside, "")
            << "servers open to the network run only in the test's own namespace";
        DriverFixture::SetUp();
    }
    // The driver in the desktop application's environment, with its application API; the
    // "ready" event gives both ports.
    std::unique_ptr<Child> launch(const json &rulare) {
        // A fresh port for each launch, written over any "httpPort" the caller gave.
        port_ = morvane::testing::freePort();
        json run = rulare;
        run["httpPort"] = port_;
        configure({{"rulare", run}});
        auto driver = start({}, {"MORVANE_APP=1", "MORVANE_APP_TOKEN=" + kToken}, true);
        // EXPECT is used because a function that returns a value cannot use ASSERT; after a
        // failure here the driver is still returned and appPort_ may stay 0.
        EXPECT_TRUE(driver->waitForOut("\"event\":\"ready\"", 60s)) << driver->err();
        // Looks for the event line "@mrv {...}" and drops the five characters of its prefix, which
        // leaves the JSON. A missing "app_port" gives 0.
        std::istringstream lines(driver->out());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("@mrv ") && line.find("\"ready\"") != std::string::npos)
                appPort_ = json::parse(line.substr(5)).value("app_port", 0);
        // The main server's port is waited for by itself, so the first request of a test finds it
        // listening.
        EXPECT_TRUE(morvane::testing::waitUntilListening(port_)) << driver->err();
        return driver;
    }
    // The main server's answer to the rebound name and to this computer's own names.
    void expectOnlyOwnNames(const std::string &path) {
        const std::string p = std::to_string(port_);
        struct Case {
            const char *name;
            const char *source;
            const char *target;
            std::string head;
            int status;
        } cases[] = {
            {"rebound name", "127.0.0.1", "127.0.0.1", head("GET", path, "casa.example:" + p), 403},
            {"rebound page", "127.0.0.1", "127.0.0.1",
             head("GET", path, "casa.example:" + p, "Origin: http://casa.example:" + p + "\r\n"),
             403},
            {"rebound to the network address", kPeer, kServer,
             head("GET", path, "casa.example:" + p), 403},
            {"loopback", "127.0.0.1", "127.0.0.1", head("GET", path, "127.0.0.1:" + p), 200},
            {"network address", kPeer, kServer, head("GET", path, std::string(kServer) + ":" + p),
             200},
            {"network page", kPeer, kServer,
             head("GET", path, std::string(kServer) + ":" + p,
                  "Origin: http://" + std::string(kServer) + ":" + p + "\r\n"),
             200},
            {"host name", kPeer, kServer, head("GET", path, hostName() + ":" + p), 200},
            {"host name without the port", kPeer, kServer, head("GET", path, hostName()), 200},
        };
        for (const auto &c : cases) {
            auto reply = request(c.source, c.target, port_, c.head);
            EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
            // The refusal points to the loopback address with the main port, also when the request
            // came in over the network address.
            if (c.status == 403) {
                EXPECT_EQ(reply.body, "Adresa serverului web nu este permisa. Deschideti interfata "
                                      "web la http://127.0.0.1:" +
                                          p + ".\n")
                    << c.name;
            }
        }
    }
    // The application API answers its own client and refuses the rebound name first.
    void expectTheAppApiRefusesTheReboundName() {
        // The rebound request carries the valid token, so its refusal comes from the name. The
        // second request, with the same token and the loopback name, proves that the token is
        // right.
        const std::string p = std::to_string(appPort_);
        const std::string token = "X-Morvane-App-Token: " + kToken + "\r\n";
        auto rebound = request("127.0.0.1", "127.0.0.1", appPort_,
                               head("POST", "/drawer/open", "casa.example:" + p, token));
        EXPECT_EQ(rebound.status, 403);
        EXPECT_THAT(rebound.body, HasSubstr("Cererea nu vine de la aplicatia Morvane."));
        auto own = request("127.0.0.1", "127.0.0.1", appPort_,
                           head("GET", "/vats", "127.0.0.1:" + p, token));
        EXPECT_EQ(own.status, 200) << own.body;
        // The drawer ledger of the simulated device stays empty, so the refused command did not
        // reach it.
        EXPECT_THAT(sim_->ledger("drawer"), IsEmpty());
    }
    // Closing standard input is what ends the driver here, not a signal. If it has not ended
    // within 60 seconds the result is -2, which fails the comparison with 0.
    int stop(Child &driver) {
        driver.closeStdin();
        return driver.wait(60s).value_or(-2);
    }
    // A folder that does not exist counts as empty, so a check for no files also holds when the
    // driver never made the folder.
    std::vector<std::string> namesIn(const std::string &folder) {
        std::vector<std::string> names;
        if (std::filesystem::exists(dir_ / folder))
            for (const auto &e : std::filesystem::directory_iterator(dir_ / folder))
                names.push_back(e.path().filename().string());
        return names;
    }

    // The main server's port and the application API's port; both are 0 until launch() has filled
    // them.
    int port_ = 0;
    int appPort_ = 0;
};

TEST_F(EveryServer, AResidentDriverPrintsNoUploadAndListsNothingForAReboundName) {
    auto driver = launch(
        {{"rezident", true}, {"httpServerActiv", true}, {"httpPermiteListareDirBonuri", true}});
    // The folder and a file must exist before "/raspuns/" is listed. The stream is a temporary, so
    // the file is written and closed at the end of its statement.
    std::filesystem::create_directories(dir_ / "raspuns");
    std::ofstream(dir_ / "raspuns" / "bon.inp_1.txt") << "S,1,DT100001,1,Ok;\r\n";
    expectOnlyOwnNames("/raspuns/");
    const std::string p = std::to_string(port_);
    auto upload = request("127.0.0.1", "127.0.0.1", port_,
                          head("POST", "/bonuri?nume=rebound.inp", "casa.example:" + p,
                               "Origin: http://casa.example:" + p + "\r\n"),
                          kReceipt);
    EXPECT_EQ(upload.status, 403);
    // Checked before the shop's upload, which may put a file of its own in this folder.
    EXPECT_THAT(namesIn("bonuri"), IsEmpty());
    // Shop software on the network still uploads through the computer's address.
    auto shop =
        request(kPeer, kServer, port_,
                head("POST", "/bonuri?nume=casa1.inp", std::string(kServer) + ":" + p), kReceipt);
    EXPECT_EQ(shop.status, 200) << shop.body;
    expectTheAppApiRefusesTheReboundName();
    EXPECT_EQ(stop(*driver), 0);
}

// The embedded mode takes sales as JSON on "/receipts", so a receipt opened on the device is the
// sign that a request got through.
TEST_F(EveryServer, AnEmbeddedDriverOpenToTheNetworkPrintsNoReceiptForAReboundName) {
    auto driver = launch({{"embedded", true}, {"httpServerActiv", true}});
    expectOnlyOwnNames("/vats");
    const std::string p = std::to_string(port_);
    auto rebound =
        request("127.0.0.1", "127.0.0.1", port_,
                head("POST", "/receipts", "casa.example:" + p,
                     "Origin: http://casa.example:" + p + "\r\nContent-Type: application/json\r\n"),
                kSale);
    EXPECT_EQ(rebound.status, 403);
    // This must stay before the shop's sale, which opens a receipt itself. Afterwards exactly one
    // closed receipt shows that only the shop's sale was printed.
    EXPECT_THAT(sim_->ledger("receipt_open"), IsEmpty());
    auto shop = request(kPeer, kServer, port_,
                        head("POST", "/receipts", std::string(kServer) + ":" + p), kSale);
    EXPECT_EQ(shop.status, 200) << shop.body;
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(1));
    expectTheAppApiRefusesTheReboundName();
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(EveryServer, TheConfigurationServerOpenToTheNetworkRefusesAReboundName) {
    // The configuration is written first because a first run would answer "/" with a redirect to
    // the wizard instead of the 200 expected below.
    configure();
    auto driver = start({"-start-config-public"});
    ASSERT_TRUE(driver->waitForErr("Pornire server web pentru configurare Morvane"));
    // The log line can come before the port accepts connections, so the page is asked for up to
    // 200 times, 10 ms apart. Status 0 stands for no answer; any other status ends the wait.
    for (int i = 0;
         i < 200 &&
         request("127.0.0.1", "127.0.0.1", 8585, head("GET", "/", "localhost:8585")).status == 0;
         ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(request("127.0.0.1", "127.0.0.1", 8585, head("GET", "/", "casa.example:8585")).status,
              403);
    EXPECT_EQ(request("127.0.0.1", "127.0.0.1", 8585,
                      head("GET", "/", "casa.example:8585", "Origin: http://casa.example:8585\r\n"))
                  .status,
              403);
    // The connection goes to loopback while the Host names the network address. It is served, so
    // the name is checked against all of the computer's own names and not against the address the
    // connection arrived on.
    EXPECT_EQ(request("127.0.0.1", "127.0.0.1", 8585, head("GET", "/", "10.231.7.1:8585")).status,
              200);
    EXPECT_EQ(
        request("127.0.0.1", "127.0.0.1", 8585, head("GET", "/", hostName() + ":8585")).status,
        200);
    // This run is ended by a signal, unlike the launched drivers that stop() ends through standard
    // input, and it too must exit with 0.
    driver->signal(SIGTERM);
    EXPECT_EQ(driver->wait(10s), 0);
}

} // namespace host_names_e2e
