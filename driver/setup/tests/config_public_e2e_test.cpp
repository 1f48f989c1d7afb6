// The built driver's configuration server open to the network (-start-config-public) inside
// the network namespace this test makes: a peer from the network address 10.231.7.10 reaches the
// server at the computer's address 10.231.7.1 and must sign in with the HTTP API's credentials;
// a peer on the loopback interface needs none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "morvane/testing/driver_fixture.h"
#include "network_namespace.h"

namespace {

using namespace morvane::cli::testing;
using namespace morvane::setup::testing::netns;
using nlohmann::json;
using ::testing::HasSubstr;

// One request over a connection from `source` to `target`:8585; the server closes it.
Reply request(const char *source, const char *target, const std::string &host,
              const std::string &extraHeaders = "") {
    return exchange(source, target, 8585,
                    "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders +
                        "Connection: close\r\n\r\n");
}

class PublicConfigServer : public DriverFixture {
protected:
    void SetUp() override {
        std::string outside = OwnNamespace::get().notInside();
        ASSERT_EQ(outside, "")
            << "the server open to the network runs only in the test's own namespace";
        DriverFixture::SetUp();
    }
    std::unique_ptr<Child> serve(const json &rulare) {
        json cfg = json::parse(*morvane::GenerateDefaultConfig());
        cfg["rulare"].merge_patch(rulare);
        std::ofstream(dir_ / "config.json") << cfg.dump(2);
        auto child = start({"-start-config-public"});
        EXPECT_TRUE(child->waitForErr("Pornire server web pentru configurare Morvane"));
        for (int i = 0; i < 200 && request("127.0.0.1", "127.0.0.1", "localhost:8585").status == 0;
             ++i)
            std::this_thread::sleep_for(10ms);
        return child;
    }
    static constexpr const char *kServer = "10.231.7.1";
    static constexpr const char *kPeer = "10.231.7.10";
};

TEST_F(PublicConfigServer, WithoutCredentialsTheNetworkIsRefused) {
    auto driver = serve(json::object());
    EXPECT_THAT(driver->err(), HasSubstr("accesul din retea este refuzat pana la setarea "
                                         "utilizatorului si parolei HTTP API"));
    auto refused =
        request(kPeer, kServer, "10.231.7.1:8585", "Authorization: Basic Y2FzaWVyOnNlY3JldA==\r\n");
    EXPECT_EQ(refused.status, 403);
    EXPECT_THAT(refused.body,
                HasSubstr("Configurarea din retea cere utilizatorul si parola HTTP API"));
    // The same computer through the loopback interface is served as before.
    EXPECT_EQ(request("127.0.0.1", "127.0.0.1", "localhost:8585").status, 200);
    driver->signal(SIGTERM);
    EXPECT_EQ(driver->wait(10s), 0);
    EXPECT_THAT(driver->err(),
                HasSubstr("Semnal primit: terminated. Se opreste serverul de configurare..."));
    EXPECT_THAT(driver->err(), HasSubstr("Aplicatie oprita."));
}

TEST_F(PublicConfigServer, ANetworkPeerSignsInWithTheHttpApiCredentials) {
    auto driver = serve({{"httpUtilizator", "casier"}, {"httpParola", "secret"}});
    auto unsigned_ = request(kPeer, kServer, "10.231.7.1:8585");
    EXPECT_EQ(unsigned_.status, 401);
    EXPECT_THAT(unsigned_.head, HasSubstr("WWW-Authenticate: Basic realm=\"Morvane\""));
    EXPECT_EQ(
        request(kPeer, kServer, "10.231.7.1:8585", "Authorization: Basic Y2FzaWVyOnNlY3JldDI=\r\n")
            .status,
        401);
    auto signedIn =
        request(kPeer, kServer, "10.231.7.1:8585", "Authorization: Basic Y2FzaWVyOnNlY3JldA==\r\n");
    EXPECT_EQ(signedIn.status, 200);
    EXPECT_THAT(signedIn.body, HasSubstr("<title>Configurare Morvane v2.0.1</title>"));
    EXPECT_THAT(signedIn.body, ::testing::Not(HasSubstr("secret")));
    // A name that is not the computer's is refused before anything else.
    EXPECT_EQ(request(kPeer, kServer, "casa.example:8585",
                      "Authorization: Basic Y2FzaWVyOnNlY3JldA==\r\n")
                  .status,
              403);
}

} // namespace
