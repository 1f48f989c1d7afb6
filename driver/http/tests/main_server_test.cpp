// The main server started in this process on a free loopback port: its start records, its
// address per mode, the route table of each mode with the steps in front of the routes, and
// the fatal record of a server that cannot listen.
#include "morvane/http/main_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "http_test_support.h"
#include "morvane/testing/http_client.h"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using morvane::testing::httpRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test sets cfg_ first and then calls start(). The server logs into log_ and works on folders
// in dir_, so TearDown stops it while those members still exist.
class MainServer : public ::testing::Test {
protected:
    void SetUp() override { cfg_ = testing::testConfig(dir_.path()); }
    void TearDown() override {
        // server_ is null when a test ends before start().
        if (server_) {
            EXPECT_TRUE(server_->Shutdown(5s).ok());
        }
    }
    void start() {
        // Port 0 makes the system pick a free port, so tests do not collide with each other or
        // with a running server.
        cfg_.Rulare->HTTPPort = 0;
        server_ = StartHttpServer(nullptr, nullptr, cfg_, log_.logger);
        // The server begins to listen in the background and Port() is 0 until then, so this polls
        // for up to 500 * 10 ms = 5 s.
        for (int i = 0; i < 500 && server_->Port() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        port_ = server_->Port();
        // A failed ASSERT leaves only start(), not the test that called it.
        ASSERT_NE(port_, 0);
    }
    // Sends whatever method it is given, not just GET, to the port that start() found.
    morvane::testing::HttpReply get(const std::string &method, const std::string &target,
                                    const std::vector<std::string> &headers = {},
                                    const std::string &body = "") {
        return httpRequest(port_, method, target, headers, body);
    }

    testing::TempDir dir_;
    testing::RecordingLogger log_;
    Config cfg_;
    std::shared_ptr<Server> server_;
    int port_ = 0;
};

TEST(MainServerAddress, LoopbackOnlyInEmbeddedModeWithoutTheHttpServerFlag) {
    testing::TempDir dir;
    Config cfg = testing::testConfig(dir.path());
    cfg.Rulare->HTTPPort = 8080;
    struct Case {
        // Loopback is chosen in one case only: embedded on and active off. The resident rows get
        // the address without a host, whatever the active flag says.
        bool embedded, resident, active;
        const char *address;
    } cases[] = {
        {true, false, false, "127.0.0.1:8080"},
        {true, false, true, ":8080"},
        {false, true, false, ":8080"},
        {false, true, true, ":8080"},
    };
    for (const auto &c : cases) {
        cfg.Rulare->Embedded = c.embedded;
        cfg.Rulare->Rezident = c.resident;
        cfg.Rulare->HTTPServerActive = c.active;
        EXPECT_EQ(MainServerAddress(cfg), c.address);
    }
}

TEST_F(MainServer, EmbeddedModeServesItsRoutesAndSendsTheReceiptUploadToTheHomePage) {
    cfg_.Rulare->Embedded = true;
    cfg_.Rulare->HTTPUsername = "ana";
    cfg_.Rulare->HTTPPassword = "pw";
    start();
    auto starts = log_.log->starting("Pornire server web ");
    ASSERT_EQ(starts.size(), 1u);
    // The records name the configured port, here 0, not the one the system picked.
    EXPECT_EQ(starts[0].msg, "Pornire server web in modul embedded cu autentificare Basic Auth pe "
                             "portul 0");
    EXPECT_EQ(log_.log->starting("Serverul web pornit pe 127.0.0.1:0").size(), 1u);

    std::string auth = "Authorization: Basic YW5hOnB3";
    auto upload = get("POST", "/bonuri", {auth}, "S,1;\r\n");
    EXPECT_EQ(upload.status, 200);
    // Embedded mode has no upload route, so /bonuri falls through to the home page, still with
    // status 200. The status alone would look like a stored receipt, hence the check below that
    // the folder is empty.
    EXPECT_THAT(upload.body, HasSubstr("Morvane Interfata web v2.0.1"));
    EXPECT_EQ(upload.header("X-Driver-Version"), "2.0.1/07.11.2026");
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "bonuri"));

    auto panic = get("GET", "/debug/panic", {auth});
    EXPECT_EQ(panic.status, 500);
    EXPECT_EQ(panic.body, "Internal Server Error\n");
    EXPECT_EQ(log_.log->starting("HTTP Handler Panic").size(), 1u);
    // Without credentials the answer is 401 and not 500: authentication runs before the handler
    // that throws.
    EXPECT_EQ(get("GET", "/debug/panic").status, 401);
    // The server goes on.
    EXPECT_EQ(get("GET", "/", {auth}).status, 200);
    // Loopback only: a name that is not loopback is refused.
    morvane::testing::HttpConnection rebound(port_);
    // Written by hand to control the Host line. It carries no credentials, yet 403 is expected and
    // not 401, so the host check must come before authentication.
    rebound.send("GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n");
    auto refused = rebound.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
}

TEST_F(MainServer, ResidentModeStoresUploadsAndSendsTheJsonRoutesToTheHomePage) {
    cfg_.Rulare->Rezident = true;
    cfg_.Rulare->HTTPServerActive = true;
    start();
    // The two blanks are expected: the words for the embedded mode and for Basic Auth stand
    // between them, and neither applies here.
    EXPECT_EQ(log_.log->starting("Pornire server web ")[0].msg, "Pornire server web  pe portul 0");
    auto receipt = get("POST", "/receipts", {}, "{\"products\":[]}");
    EXPECT_EQ(receipt.status, 200);
    EXPECT_THAT(receipt.body, HasSubstr("POST /bonuri iar body-ul"));
    // In this mode the path has no route of its own, so the home page answers and nothing throws.
    EXPECT_EQ(get("GET", "/debug/panic").status, 200);

    auto upload = get("POST", "/bonuri?nume=shop.inp", {}, "T,1,______,_,__;\r\n");
    ASSERT_EQ(upload.status, 200);
    // Only the prefix can be fixed: the client's port and the stamp follow, and both change from
    // run to run.
    EXPECT_THAT(upload.body, ::testing::StartsWith("shop_127_0_0_1_"));
    EXPECT_EQ(testing::readFile(dir_ / "bonuri" / upload.body), "T,1,______,_,__;\r\n");
    EXPECT_EQ(get("GET", "/bonuri").status, 405);

    // Over the 209715 bytes allowed. Unlike the handler test, the body really crosses a
    // connection, so this also covers the code that reads it and marks it as incomplete.
    auto big = get("POST", "/bonuri", {}, std::string(300000, 'x'));
    EXPECT_EQ(big.status, 400);
    EXPECT_THAT(big.body, HasSubstr("Marimea maxima admisa de 0.2MB"));
    // Only shop.inp was stored; the GET and the oversized upload left no file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "bonuri"), {}), 1);
}

TEST_F(MainServer, TheListingsNeedTheFlagAndTheCredentials) {
    cfg_.Rulare->Rezident = true;
    cfg_.Rulare->HTTPUsername = "ana";
    cfg_.Rulare->HTTPPassword = "pw";
    cfg_.Rulare->HTTPDirectoryListing = false;
    testing::writeFile(dir_ / "executate" / "bon.inp_1", "S,1;\r\n");
    start();
    // With the flag off, even valid credentials get the home page and not the listing.
    EXPECT_THAT(get("GET", "/executate/", {"Authorization: Basic YW5hOnB3"}).body,
                HasSubstr("Morvane Interfata web"));
    // start() overwrites server_, and TearDown stops only the server held there, so the first one
    // has to be shut down here.
    ASSERT_TRUE(server_->Shutdown(5s).ok());

    cfg_.Rulare->HTTPDirectoryListing = true;
    start();
    // Sent without credentials: the redirect that adds the slash is answered before
    // authentication. It shows no folder content, and the address it leads to does ask for them.
    auto redirect = get("GET", "/executate");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "/executate/");
    EXPECT_EQ(get("GET", "/executate/").status, 401);
    auto listing = get("GET", "/executate/", {"Authorization: Basic YW5hOnB3"});
    EXPECT_EQ(listing.status, 200);
    EXPECT_THAT(listing.body, HasSubstr("<a href=\"./bon.inp_1\">bon.inp_1</a>"));
}

TEST_F(MainServer, AServerThatCannotListenWritesTheFatalRecord) {
    cfg_.Rulare->Rezident = true;
    start();
    // The port the first server still holds, so the second cannot bind to it.
    cfg_.Rulare->HTTPPort = port_;
    auto second = StartHttpServer(nullptr, nullptr, cfg_, log_.logger);
    // The failure also happens in the background: StartHttpServer returns normally, and the log
    // record is awaited for up to 5 s.
    for (int i = 0; i < 500 && log_.log->starting("Serverul web nu a putut porni!").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    auto fatal = log_.log->starting("Serverul web nu a putut porni!");
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].level, LogLevel::Fatal);
    // The system's reason is checked in the JSON line, not in the message, which is the fixed text
    // searched for above.
    EXPECT_THAT(fatal[0].line, HasSubstr("address already in use"));
}

} // namespace
} // namespace morvane::http
