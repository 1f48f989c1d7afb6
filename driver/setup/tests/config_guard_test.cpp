// The request guard of the configuration server: the Host, Origin, fetch-metadata and body-type
// rules over a real socket with a raw HTTP client, the names and addresses a server open to
// the network admits, and the credentials it asks of a peer from the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config_server_fixture.h"
#include "morvane/setup/config_guard.h"
#include "morvane/testing/http_client.h"

namespace morvane::setup {
namespace {

using namespace testing;
using morvane::testing::HttpConnection;
using ::testing::HasSubstr;

// The refusal ends with the server's port, which differs in each run; the tests append port_ and
// the closing dot.
constexpr const char *kHostRefused = "Adresa serverului de configurare nu este permisa. Deschideti "
                                     "configurarea la http://127.0.0.1:";
constexpr const char *kCrossSite = "Cererea vine de pe alt site si a fost refuzata.";

// Gives the guard fixed addresses and a fixed name, so the results do not depend on the computer
// that runs the tests. The lambdas hold copies and stay valid after the arguments are gone.
LocalIdentity fakeIdentity(std::vector<std::string> addresses, std::string name) {
    LocalIdentity id;
    id.interfaceAddresses = [addresses] { return Result<std::vector<std::string>>(addresses); };
    id.hostName = [name] { return Result<std::string>(name); };
    return id;
}

// The live server on a port the system chose, in a temporary working directory.
class GuardOverSocket : public ConfigServerFixture {
protected:
    // The base SetUp must run first, since the server is started on its cfg_. Port 0 lets the
    // system choose a free port, so runs side by side do not collide.
    void SetUp() override {
        ConfigServerFixture::SetUp();
        ConfigServerOptions options;
        options.port = 0;
        running_ = StartConfigHttpServer(
            cfg_, false, false, std::nullopt, "", Logger(), [](int) {}, options);
        // The port reads 0 until the server has one. The loop polls for at most 500 times 2 ms,
        // about one second, and the assertion below fails the test if none has come by then.
        for (int i = 0; i < 500 && running_.server->Port() == 0; ++i)
            std::this_thread::sleep_for(2ms);
        port_ = std::to_string(running_.server->Port());
        ASSERT_NE(port_, "0");
    }
    void TearDown() override {
        (void)running_.Shutdown(2s);
        // The fixture goes last: the server was started on its configuration and has to stop
        // before that is taken down.
        ConfigServerFixture::TearDown();
    }

    // One request with usable defaults, so a case names only what matters to it. Designated
    // initializers must follow the order of these fields.
    struct Sent {
        std::string method = "GET";
        std::string path = "/";
        std::string host; // "localhost:" + port when empty
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    // Writes the request by hand, so that Host and Origin go out exactly as the case gives them,
    // malformed ones included. Each call opens its own connection and asks for it to be closed
    // after the answer.
    morvane::testing::HttpReply send(const Sent &s) {
        HttpConnection c(running_.server->Port());
        std::string head = s.method + " " + s.path + " HTTP/1.1\r\nHost: " +
                           (s.host.empty() ? "localhost:" + port_ : s.host) + "\r\n";
        for (const auto &[k, v] : s.headers)
            head += k + ": " + v + "\r\n";
        head +=
            "Content-Length: " + std::to_string(s.body.size()) + "\r\nConnection: close\r\n\r\n";
        c.send(head + s.body);
        auto reply = c.read();
        EXPECT_TRUE(reply.has_value());
        // A missing answer has already failed the test above; the empty reply only lets the caller
        // go on to its next case.
        return reply.value_or(morvane::testing::HttpReply{});
    }

    RunningConfigServer running_;
    std::string port_;
};

// A Host is admitted when it names the loopback, in any letter case or with a final dot, together
// with the server's own port. A missing or different port is refused, as is an IPv6 address
// without brackets, where the port cannot be told from the address. The LAN address is refused
// because this server was not opened to the network.
TEST_F(GuardOverSocket, HostValues) {
    struct Case {
        std::string host;
        bool admitted;
    } cases[] = {
        {"localhost:" + port_, true},
        {"LOCALHOST:" + port_, true},
        {"127.0.0.1.:" + port_, true},
        {"[::1]:" + port_, true},
        {"localhost", false},
        {"localhost:", false},
        {"localhost:8080", false},
        {"::1:" + port_, false},
        {"192.168.1.20:" + port_, false},
        {"evil.example:" + port_, false},
    };
    for (const auto &c : cases) {
        auto reply = send({.host = c.host});
        if (c.admitted) {
            EXPECT_EQ(reply.status, 200) << c.host;
            continue;
        }
        EXPECT_EQ(reply.status, 403) << c.host;
        // The whole text is compared, so the port the user is sent to must be the one the server
        // really has.
        EXPECT_EQ(reply.body, kHostRefused + port_ + ".\n") << c.host;
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << c.host;
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << c.host;
    }
    // An API path gets the same refusal as JSON.
    auto api = send({.path = "/api/config/ports", .host = "localhost"});
    // This Host lacks its port, so the refusal is the same; only the path under /api/ turns the
    // plain text into JSON.
    EXPECT_EQ(api.status, 403);
    EXPECT_EQ(api.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(api.body, "{\"error\":\"" + std::string(kHostRefused) + port_ + ".\"}\n");
}

// An Origin must be http, a loopback name and the server's port, with nothing after it. Without an
// Origin the Sec-Fetch headers decide: a link on another site may open the page as a document, but
// the same navigation as a POST is refused, since it could change the configuration.
TEST_F(GuardOverSocket, OriginAndFetchMetadata) {
    struct Case {
        const char *name;
        Sent sent;
        int status;
    } cases[] = {
        {"own origin", {.headers = {{"Origin", "http://localhost:" + port_}}}, 200},
        {"own origin, scheme in capitals",
         {.headers = {{"Origin", "HTTP://127.0.0.1:" + port_}}},
         200},
        {"https origin", {.headers = {{"Origin", "https://localhost:" + port_}}}, 403},
        {"null origin", {.headers = {{"Origin", "null"}}}, 403},
        {"origin without port", {.headers = {{"Origin", "http://localhost"}}}, 403},
        {"origin with a path", {.headers = {{"Origin", "http://localhost:" + port_ + "/"}}}, 403},
        {"foreign origin", {.headers = {{"Origin", "http://evil.example:" + port_}}}, 403},
        {"same-origin", {.headers = {{"Sec-Fetch-Site", "same-origin"}}}, 200},
        {"typed address", {.headers = {{"Sec-Fetch-Site", "none"}}}, 200},
        {"link from another site",
         {.headers = {{"Sec-Fetch-Site", "cross-site"},
                      {"Sec-Fetch-Mode", "navigate"},
                      {"Sec-Fetch-Dest", "document"}}},
         200},
        {"same link as a post",
         {.method = "POST",
          .headers = {{"Sec-Fetch-Site", "cross-site"},
                      {"Sec-Fetch-Mode", "navigate"},
                      {"Sec-Fetch-Dest", "document"},
                      {"Content-Type", "application/x-www-form-urlencoded"}},
          .body = "action=reset"},
         403},
        {"script of another site",
         {.headers = {{"Sec-Fetch-Site", "cross-site"},
                      {"Sec-Fetch-Mode", "navigate"},
                      {"Sec-Fetch-Dest", "script"}}},
         403},
        {"same-site fetch",
         {.headers = {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}}},
         403},
    };
    for (const auto &c : cases) {
        auto reply = send(c.sent);
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.status == 403) {
            // These requests all go to the page and not to the API, so the refusal is plain text
            // with a newline.
            EXPECT_EQ(reply.body, std::string(kCrossSite) + "\n") << c.name;
        }
    }
    // The refused reset above changed nothing.
    EXPECT_EQ(savedConfig()["echipament"]["port"], "/dev/ttyS7");
}

// The answer tells how far a request got. Status 415 comes from the guard, while 400, 404 and 405
// show that it passed and was answered further on. The type is judged before the method: a PUT
// without a type gets 415, and one with a form type goes on to get 405.
TEST_F(GuardOverSocket, BodyTypes) {
    struct Case {
        const char *name;
        Sent sent;
        int status;
        std::string body;
    } cases[] = {
        {"JSON with a charset reaches the handler",
         {.method = "POST",
          .path = "/api/config/verify-device",
          .headers = {{"Content-Type", "application/json; charset=utf-8"}}},
         400,
         "{\"error\":\"Configuratia conexiunii nu este valida.\"}\n"},
        {"text to the API",
         {.method = "POST",
          .path = "/api/config/verify-device",
          .headers = {{"Content-Type", "text/plain"}}},
         415,
         "{\"error\":\"Cererea trebuie trimisa ca JSON (Content-Type: application/json).\"}\n"},
        {"API without a type",
         {.method = "PUT", .path = "/api/config/verify-device"},
         415,
         "{\"error\":\"Cererea trebuie trimisa ca JSON (Content-Type: application/json).\"}\n"},
        {"unparsable type",
         {.method = "POST",
          .path = "/api/config/verify-device",
          .headers = {{"Content-Type", "application/json; charset"}}},
         415,
         "{\"error\":\"Cererea trebuie trimisa ca JSON (Content-Type: application/json).\"}\n"},
        {"form without a type",
         {.method = "POST", .body = "action=reset"},
         415,
         "Formularul trebuie trimis din pagina de configurare.\n"},
        {"form sent as JSON",
         {.method = "POST", .headers = {{"Content-Type", "application/json"}}, .body = "{}"},
         415,
         "Formularul trebuie trimis din pagina de configurare.\n"},
        {"multipart form reaches the handler",
         {.method = "POST", .headers = {{"Content-Type", "multipart/form-data; boundary=x"}}},
         400,
         "Could not parse form\n"},
        {"put of a form passes and is not allowed",
         {.method = "PUT", .headers = {{"Content-Type", "application/x-www-form-urlencoded"}}},
         405,
         "Method not allowed\n"},
        {"a path without a route", {.path = "/nowhere"}, 404, "404 page not found\n"},
    };
    for (const auto &c : cases) {
        auto reply = send(c.sent);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.body) << c.name;
    }
}

// Asks two guards the same questions. They share one identity and differ only in public_, so a
// differing answer comes from that flag alone. The open guard also admits the computer's own
// addresses and name, but still insists on the port.
TEST(ConfigGuard, NamesAndAddressesOfAServerOpenToTheNetwork) {
    configRequestGuard loopback;
    // The name has a capital letter on purpose: "casa1" and "CASA1.local" must both match it. The
    // suffix ".lan" is not accepted, and an IPv4 address written in IPv6 form counts as that IPv4
    // address.
    loopback.identity = fakeIdentity({"192.168.1.20", "fe80::1"}, "Casa1");
    configRequestGuard open = loopback;
    open.public_ = true;
    struct Case {
        const char *host;
        bool loopbackRun, publicRun;
    } cases[] = {
        {"localhost:8585", true, true},
        {"192.168.1.20:8585", false, true},
        {"[::ffff:192.168.1.20]:8585", false, true},
        {"[fe80::1]:8585", false, true},
        {"casa1:8585", false, true},
        {"CASA1.local:8585", false, true},
        {"casa1.lan:8585", false, false},
        {"192.168.1.21:8585", false, false},
        {"192.168.1.20:8080", false, false},
        {"192.168.1.20", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(loopback.allowedHost(c.host, 8585), c.loopbackRun) << c.host;
        EXPECT_EQ(open.allowedHost(c.host, 8585), c.publicRun) << c.host;
    }
    // A name with a dot gets no ".local" form, and a computer whose lists cannot be read has
    // no own names.
    open.identity = fakeIdentity({}, "casa1.firma.ro.");
    // The computer's name was given with a final dot, which must not stand in the way of the
    // match.
    EXPECT_TRUE(open.allowedHost("casa1.firma.ro:8585", 8585));
    EXPECT_FALSE(open.allowedHost("casa1.firma.ro.local:8585", 8585));
    // With both lookups failing, the address and name admitted before are refused: an error
    // narrows what is allowed and does not open it.
    open.identity.interfaceAddresses = [] { return Result<std::vector<std::string>>(Error("x")); };
    open.identity.hostName = [] { return Result<std::string>(Error("x")); };
    EXPECT_FALSE(open.allowedHost("192.168.1.20:8585", 8585));
    EXPECT_FALSE(open.allowedHost("casa1:8585", 8585));
    // The Origin follows the same list of names, so it is refused here too.
    EXPECT_TRUE(open.allowedOrigin("http://192.168.1.20:8585", 8585) == false);
}

// Calls the guard directly, because a test over a local socket could not pretend to come from
// another computer. The peer address is set by hand, and the test goes from no configured
// credentials to configured ones.
TEST(ConfigGuard, APeerFromTheNetworkNeedsTheHttpApiCredentials) {
    configRequestGuard guard;
    guard.port = 8585;
    guard.public_ = true;
    guard.identity = fakeIdentity({"192.168.1.20"}, "casa1");
    std::pair<std::string, std::string> configured;
    // Captured by reference, so the assignment further down changes what the guard asks for
    // without building a new guard.
    guard.credentials = [&configured] { return configured; };
    // Stands for the server behind the guard: the body "admis" appears only when a request was let
    // through.
    guard.next = [](http::ResponseWriter &w, http::Request &) { (void)w.Write("admis"); };
    auto serve = [&](const std::string &peer, const std::string &path,
                     const std::string &authorization) {
        http::Request r;
        r.Method = "GET";
        r.Target = r.Path = path;
        // An address the open guard admits, so the Host rule never decides here and only peer and
        // credentials do.
        r.Header.Set("Host", "192.168.1.20:8585");
        if (!authorization.empty())
            r.Header.Set("Authorization", authorization);
        r.RemoteAddr = peer;
        http::RecordingWriter w;
        guard.ServeHTTP(w, r);
        return w;
    };
    const std::string right = "Basic Y2FzaWVyOnNlY3JldA=="; // casier:secret
    const std::string wrong = "Basic Y2FzaWVyOnNlY3JldDI="; // casier:secret2

    // Without credentials configured the network gets nothing, whatever it sends.
    auto w = serve("192.168.1.30:50000", "/", right);
    // The status is 403 and not 401, since no login could succeed yet; the text names the two
    // settings to fill in.
    EXPECT_EQ(w.status, 403);
    EXPECT_THAT(w.body, HasSubstr("httpUtilizator si httpParola"));
    EXPECT_EQ(serve("192.168.1.30:50000", "/api/config/ports", "").headers.Get("Content-Type"),
              "application/json; charset=utf-8");
    // A peer on the loopback needs no login, over IPv4 or IPv6, even though the Host is the LAN
    // address.
    EXPECT_EQ(serve("127.0.0.1:50000", "/", "").body, "admis");
    EXPECT_EQ(serve("[::1]:50000", "/", "").body, "admis");

    configured = {"casier", "secret"};
    // No header, a wrong password and another scheme get the same answer, so it does not reveal
    // which part was wrong. The WWW-Authenticate header is what makes a browser ask for the login.
    for (const std::string &given : {std::string(), wrong, std::string("Bearer secret")}) {
        w = serve("192.168.1.30:50000", "/", given);
        EXPECT_EQ(w.status, 401) << given;
        EXPECT_EQ(w.headers.Get("WWW-Authenticate"), "Basic realm=\"Morvane\"") << given;
        EXPECT_EQ(w.body, "Autentificare incorecta\n") << given;
    }
    EXPECT_EQ(serve("192.168.1.30:50000", "/", right).body, "admis");
    // Configured credentials do not change the rule for the loopback, which still passes without
    // them.
    EXPECT_EQ(serve("127.0.0.1:50000", "/", "").body, "admis");
}

// The type comes back trimmed and in lower case, without its parameters. They are still checked: a
// parameter without a value makes the whole header unusable, while a lone final semicolon does no
// harm.
TEST(ConfigGuard, MediaTypesAndHostPorts) {
    struct Case {
        const char *value;
        std::optional<std::string> type;
    } cases[] = {
        {"application/json", "application/json"},
        {" Application/JSON ; charset=\"utf-8\"", "application/json"},
        {"application/json;", "application/json"},
        {"multipart/form-data; boundary=----x", "multipart/form-data"},
        {"application/json; charset", std::nullopt},
        {"application/", std::nullopt},
        {"", std::nullopt},
        {"a b/c", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseMediaType(c.value), c.type) << c.value;
    // The brackets only mark where an IPv6 address ends and are not part of the returned host.
    // Without a port, or with several colons and no brackets, there is no result.
    EXPECT_EQ(splitHostPort("[::1]:8585"), std::make_pair(std::string("::1"), std::string("8585")));
    EXPECT_FALSE(splitHostPort("[::1]").has_value());
    EXPECT_FALSE(splitHostPort("a:b:c").has_value());
    EXPECT_TRUE(loopbackPeer("127.3.4.5:1"));
    EXPECT_FALSE(loopbackPeer("10.0.0.1:1"));
}

TEST(ConfigServer, TimeOutsAndStartText) {
    // With 30 both limits are the argument plus 10 seconds. With 5 the read limit follows the same
    // sum and gives 15, but the write limit stays higher, at 25.
    auto t = configServerTimeouts(30);
    EXPECT_EQ(t.read, 40s);
    EXPECT_EQ(t.write, 40s);
    t = configServerTimeouts(5);
    EXPECT_EQ(t.read, 15s);
    EXPECT_EQ(t.write, 25s);

    // The default configuration has no HTTP user and password, so the text for an open server says
    // that access from the network is refused until they are set.
    auto cfg = *DecodeConfiguration(*GenerateDefaultConfig());
    EXPECT_EQ(configServerStartText(cfg, false, 8585), "http://127.0.0.1:8585");
    EXPECT_EQ(
        configServerStartText(cfg, true, 8585),
        "http://127.0.0.1:8585 (si din retea: http://<IP-ul calculatorului>:8585); accesul din "
        "retea este refuzat pana la setarea utilizatorului si parolei HTTP API");
    // With both values filled in, the same call announces the login instead of the refusal.
    cfg.Rulare->HTTPUsername = "casier";
    cfg.Rulare->HTTPPassword = "secret";
    EXPECT_EQ(
        configServerStartText(cfg, true, 8585),
        "http://127.0.0.1:8585 (si din retea: http://<IP-ul calculatorului>:8585); din retea se "
        "cer utilizatorul si parola HTTP API");
}

} // namespace
} // namespace morvane::setup
