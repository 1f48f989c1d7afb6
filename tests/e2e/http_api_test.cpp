// The built driver's main HTTP server against the device simulator executable, spoken to over
// real loopback sockets: every step in front of the routes, the route table of each mode, the
// receipt upload printed once by the scan loop, the folder listings, the refusal of cross-site
// requests, the lost-reply record, the fatal start on a taken port and the stop with a request
// in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "http_driver.h"

namespace {

using namespace morvane::e2e::http;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// A sale line and a total line, each ended by CRLF, 60 bytes in all. The two stop tests cut their
// upload by this length, and one of them reads the stored file back byte for byte, so the line
// ends matter as much as the text.
const std::string kReceipt = "S,1,______,_,__;Paine;2.50;1;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n";
// "ana:p:q" and " ana:p:q" in Base64.
const std::string kAuth = "Authorization: Basic YW5hOnA6cQ==";

// The headers of each reply show how far its request came. The preflight carries the CORS headers
// alone, a refused login adds WWW-Authenticate, and X-Driver-Version appears once the login has
// passed. Moving one of these steps in the driver changes which headers are missing here.
TEST_F(HttpApi, EmbeddedModeAnswersEveryStepInFrontOfItsRoutes) {
    // The password holds a colon itself, so the credentials must be split at the first colon: user
    // "ana", password "p:q".
    auto driver = startDriver({{"embedded", true},
                               {"corsActiv", true},
                               {"httpUtilizator", "ana"},
                               {"httpParola", "p:q"}});
    EXPECT_THAT(driver->err(), HasSubstr("Pornire server web in modul embedded cu autentificare "
                                         "Basic Auth pe portul " +
                                         std::to_string(port_)));
    EXPECT_THAT(driver->err(),
                HasSubstr("Serverul web pornit pe 127.0.0.1:" + std::to_string(port_)));

    // Sent without credentials, to the one target here that answers 500 when it is reached. A 200
    // with an empty body therefore shows that the preflight was answered before both the login and
    // the route.
    auto preflight = request("OPTIONS", "/debug/panic");
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "OPTIONS,GET,POST,PUT,DELETE,HEAD");
    EXPECT_FALSE(preflight.has("X-Driver-Version"));
    EXPECT_FALSE(preflight.has("WWW-Authenticate"));

    // The target is /debug/panic for each row, so the status says where the request ended: 401 is
    // a refused login, 500 means the login passed and the handler ran. The scheme name is matched
    // with its letter case, missing padding is refused, and text after complete padding is
    // ignored.
    struct Case {
        const char *name;
        std::string authorization;
        int status;
    } cases[] = {
        {"none", "", 401},
        {"lower-case scheme", "Authorization: basic YW5hOnA6cQ==", 401},
        {"password with its colon", kAuth, 500},
        {"last group without padding", "Authorization: Basic YW5hOnA6cQ", 401},
        {"text after the padding", "Authorization: Basic YW5hOnA6cQ==%%", 500},
        {"wrong password", "Authorization: Basic YW5hOnA=", 401},
    };
    for (const auto &c : cases) {
        std::vector<std::string> headers;
        if (!c.authorization.empty())
            headers.push_back(c.authorization);
        auto reply = request("GET", "/debug/panic", headers);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=\"Morvane\"") << c.name;
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << c.name;
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        // A refusal must not tell the driver's version, while a request that got through the login
        // has it even when its handler panics.
        if (c.status == 401) {
            EXPECT_EQ(reply.body, "Autentificare incorecta\n") << c.name;
            EXPECT_FALSE(reply.has("X-Driver-Version")) << c.name;
        } else {
            EXPECT_EQ(reply.body, "Internal Server Error\n") << c.name;
            EXPECT_EQ(reply.header("X-Driver-Version"), "2.0.1/07.11.2026") << c.name;
        }
    }
    // The server went on after each panic, and each one was recorded.
    auto home = request("GET", "/", {kAuth});
    EXPECT_EQ(home.status, 200);
    EXPECT_THAT(home.body, HasSubstr("Morvane Interfata web v2.0.1"));
    // The receipt upload belongs to resident mode: here it is the home page, and nothing is stored.
    auto upload = request("POST", "/bonuri", {kAuth}, kReceipt);
    EXPECT_EQ(upload.status, 200);
    EXPECT_THAT(upload.body, HasSubstr("Morvane Interfata web"));
    EXPECT_EQ(stop(*driver), 0);
    // Read once the driver has exited, so no record is still to come. Two rows of the table expect
    // 500, hence two panic records; the four refused rows and the preflight add none.
    std::string log = readFile(dir_ / "morvane.log");
    size_t panics = 0;
    for (size_t at = 0; (at = log.find("\"msg\":\"HTTP Handler Panic\"", at)) != std::string::npos;
         ++at)
        ++panics;
    EXPECT_EQ(panics, 2u);
    EXPECT_THAT(log, HasSubstr("\"panic\":\"Test Panic HTTP\""));
    EXPECT_TRUE(files("bonuri", "").empty());
    EXPECT_THAT(driver->err(), HasSubstr("Server HTTP oprit graceful."));
    EXPECT_THAT(sim_->ledger("receipt_open"), SizeIs(0));
}

TEST_F(HttpApi, RequestsFromOtherSitesAndForeignHostsAreRefused) {
    auto driver = startDriver({{"embedded", true}});
    std::string host = "Host: 127.0.0.1:" + std::to_string(port_);
    // Builds the request by hand so that a row can choose its own Host, Origin and Sec-Fetch-Site.
    // The extra text must end in CRLF, because the Connection line follows it directly.
    auto head = [&](const std::string &extra) {
        return "GET / HTTP/1.1\r\n" + extra + "Connection: close\r\n\r\n";
    };
    // No login is set, so 200 means the home page. HTTP/1.0 allows a request without Host, which
    // is why that row uses it. The rebound name is a foreign host name that resolves to loopback:
    // the connection arrives locally, and only the Host header still shows the foreign name.
    struct Case {
        const char *name;
        std::string request;
        int status;
    } cases[] = {
        {"shop software", head(host + "\r\n"), 200},
        {"no host at all", "GET / HTTP/1.0\r\n\r\n", 200},
        {"own page", head(host + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port_) + "\r\n"),
         200},
        {"other site", head(host + "\r\nOrigin: http://shop.example\r\n"), 403},
        {"cross-site fetch", head(host + "\r\nSec-Fetch-Site: cross-site\r\n"), 403},
        {"rebound name", head("Host: shop.example:" + std::to_string(port_) + "\r\n"), 403},
        {"localhost", head("Host: localhost:" + std::to_string(port_) + "\r\n"), 200},
    };
    for (const auto &c : cases) {
        auto reply = raw(c.request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.status == 403) {
            EXPECT_THAT(reply.body, Not(HasSubstr("Interfata web"))) << c.name;
        }
    }
    EXPECT_EQ(raw(head(host + "\r\nOrigin: http://shop.example\r\n")).body,
              "Cererea vine de pe alt site si a fost refuzata.\n");
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpApi, AResidentDriverStoresAnUploadAndItsScanLoopPrintsItOnce) {
    // The last two arguments set MORVANE_APP and give the driver a stdin pipe. The test relies on
    // both ends of that: the ready event on stdout at the start, and the close of stdin as the
    // signal to stop at the end.
    auto driver =
        startDriver({{"rezident", true}, {"httpServerActiv", true}}, {"MORVANE_APP=1"}, true);
    ASSERT_TRUE(driver->waitForOut("\"event\":\"ready\""));
    EXPECT_THAT(driver->out(), HasSubstr("\"http_port\":" + std::to_string(port_)));
    // The two spaces before "pe" belong to the expected text: the embedded start line has its mode
    // and login words in that place.
    EXPECT_THAT(driver->err(), HasSubstr("Pornire server web  pe portul "));

    // The reply body is the name the upload was stored under: the given name without .inp, then
    // the client's address with underscores for dots. The response file in raspuns/ starts with
    // that whole name and another underscore, which is how the wait below finds it.
    auto upload = request("POST", "/bonuri?nume=casa1.inp", {}, kReceipt);
    ASSERT_EQ(upload.status, 200) << upload.body;
    EXPECT_EQ(upload.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(upload.header("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(upload.body, StartsWith("casa1_127_0_0_1_"));
    ASSERT_TRUE(waitFor([&] { return !files("raspuns", upload.body + "_").empty(); }))
        << driver->err();
    // Several scan turns later the receipt is still printed once.
    std::this_thread::sleep_for(1s);
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(1));
    EXPECT_TRUE(files("bonuri", "casa1").empty());

    // The JSON routes are embedded mode's: here they are the home page.
    auto json = request("POST", "/receipts", {}, "{\"products\":[]}");
    EXPECT_EQ(json.status, 200);
    EXPECT_THAT(json.body, HasSubstr("POST /bonuri"));
    EXPECT_EQ(request("GET", "/status").status, 200);
    auto get = request("GET", "/bonuri");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "Pentru a putea tipari bonuri este necesar un request POST /bonuri iar "
                        "body-ul trebuie sa contina comenzile de bon.\n");
    EXPECT_EQ(request("PUT", "/bonuri", {}, kReceipt).status, 405);
    // 0.2 MB is 0.2 * 1024 * 1024 = 209715.2 bytes, so 209716 is the smallest whole size above the
    // limit.
    auto big = request("POST", "/bonuri", {}, std::string(209716, 'x'));
    EXPECT_EQ(big.status, 400);
    EXPECT_THAT(big.body, HasSubstr("Marimea maxima admisa de 0.2MB per fisier de bon"));
    // Neither the wrong methods nor the oversized body led to a second receipt.
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(1));

    // End of input on stdin is an orderly stop: the driver exits with 0 and shuts its HTTP server
    // down, with no signal sent.
    driver->closeStdin();
    EXPECT_EQ(driver->wait(60s), 0);
    EXPECT_THAT(driver->err(), HasSubstr("Server HTTP oprit graceful."));
}

TEST_F(HttpApi, TheListingsStayInsideTheirFolders) {
    fs::create_directories(dir_ / "raspuns" / "arhiva");
    std::ofstream(dir_ / "raspuns" / "bon.inp_1.txt") << "S,1,DT100001,1,Ok;\r\n";
    // A file name and a content that a browser would run as markup. The listing must escape the
    // name, and the file itself must go out as plain text with nosniff, so that it is shown and
    // not rendered.
    std::ofstream(dir_ / "raspuns" / "<img src=x onerror=alert(1)>.txt") << "<b>x</b>";
    // A link inside the listed folder that leads out of it. It must be absent from the listing and
    // answer 404 when asked for by name.
    fs::create_symlink(dir_ / "config.json", dir_ / "raspuns" / "config.txt");
    auto driver = startDriver(
        {{"rezident", true}, {"httpServerActiv", true}, {"httpPermiteListareDirBonuri", true}});
    auto listing = request("GET", "/raspuns/");
    EXPECT_EQ(listing.status, 200);
    EXPECT_THAT(listing.body, HasSubstr("<a href=\"./bon.inp_1.txt\">bon.inp_1.txt</a>"));
    EXPECT_THAT(listing.body, HasSubstr("<a href=\"./arhiva/\">arhiva/</a>"));
    EXPECT_THAT(listing.body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;.txt</a>"));
    EXPECT_THAT(listing.body, Not(HasSubstr("<img")));
    EXPECT_THAT(listing.body, Not(HasSubstr("config.txt")));

    auto html = request("GET", "/raspuns/%3Cimg%20src=x%20onerror=alert(1)%3E.txt");
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.body, "<b>x</b>");
    EXPECT_EQ(html.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(html.header("X-Content-Type-Options"), "nosniff");
    auto file = request("GET", "/raspuns/bon.inp_1.txt");
    EXPECT_EQ(file.body, "S,1,DT100001,1,Ok;\r\n");
    EXPECT_EQ(file.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(file.header("X-Content-Type-Options"), "nosniff");

    std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // Each target resolves to /config.json: in the third, the first ".." leaves arhiva and the
    // second leaves raspuns. The encoded dots count as dots. The server answers with a redirect to
    // the resolved path, and that path is no file route, so following it gives the home page.
    for (std::string target : {"/raspuns/../config.json", "/raspuns/%2e%2e/config.json",
                               "/raspuns/arhiva/../../config.json"}) {
        auto up = raw("GET " + target + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
        EXPECT_EQ(up.status, 301) << target;
        EXPECT_EQ(up.header("Location"), "/config.json") << target;
    }
    auto followed = request("GET", "/config.json");
    EXPECT_THAT(followed.body, HasSubstr("Morvane Interfata web"));
    auto link = request("GET", "/raspuns/config.txt");
    EXPECT_EQ(link.status, 404);
    // "echipament" is a section name in config.json, so its absence shows that nothing of the
    // linked file leaked into the 404 page.
    EXPECT_THAT(link.body, Not(HasSubstr("echipament")));
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpApi, AReplyThatCannotReachItsClientIsRecorded) {
    fs::create_directories(dir_ / "raspuns");
    // 8 MiB, so that the reply is still being written when the client closes its connection at the
    // end of the block below, without having read anything.
    std::ofstream(dir_ / "raspuns" / "mare.txt") << std::string(8 << 20, 'z');
    auto driver = startDriver(
        {{"rezident", true}, {"httpServerActiv", true}, {"httpPermiteListareDirBonuri", true}});
    {
        HttpConnection c(port_);
        c.send(rawRequest(port_, "GET", "/raspuns/mare.txt"));
    }
    EXPECT_TRUE(driver->waitForErr("Raspunsul pentru GET /raspuns/mare.txt nu a ajuns la client "
                                   "(cererea a durat "))
        << driver->err();
    EXPECT_EQ(request("GET", "/").status, 200);
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpApi, ATakenPortEndsTheDriverWithTheFatalRecord) {
    // The address is zeroed, so the port is 0 and the system picks a free one; getsockname then
    // tells which. The socket stays open until the driver has ended, or the port would be free
    // again. The driver is run directly, since startDriver chooses a free port and expects an
    // answer.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    configure({{"rulare", {{"embedded", true}, {"httpPort", ntohs(addr.sin_port)}}}});
    auto r = run({});
    close(fd);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Serverul web nu a putut porni!"));
    EXPECT_THAT(r.err, HasSubstr("address already in use"));
}

TEST_F(HttpApi, AStopWaitsForTheRequestInFlight) {
    auto driver = startDriver({{"rezident", true}, {"httpServerActiv", true}});
    HttpConnection c(port_);
    std::string text = rawRequest(port_, "POST", "/bonuri?nume=zbor.inp", {}, kReceipt);
    // Cuts inside the body: the last 30 of the receipt's 60 bytes are held back, so the server has
    // the whole head and knows that more is due.
    size_t half = text.size() - kReceipt.size() / 2;
    c.send(text.substr(0, half));
    ASSERT_TRUE(c.readByServer()); // a request the server has not begun to read is not in flight
    driver->signal(SIGTERM);
    ASSERT_TRUE(driver->waitForErr("Semnal primit: terminated. Se opreste driverul..."));
    // Leaves the stop time to get under way before the rest of the body is sent, so the request is
    // finished during the shutdown and not ahead of it.
    std::this_thread::sleep_for(200ms);
    c.send(text.substr(half));
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_THAT(reply->body, StartsWith("zbor_127_0_0_1_"));
    EXPECT_EQ(driver->wait(60s), 0);
    EXPECT_THAT(driver->err(), HasSubstr("Server HTTP oprit graceful."));
    // The scan loop had stopped before: the file waits for the next start.
    EXPECT_EQ(readFile(dir_ / "bonuri" / reply->body), kReceipt);
}

// The stop gives a request that does not finish its 5 s, then goes on.
class SlowHttpApi : public HttpApi {};

TEST_F(SlowHttpApi, AStopGivesUpOnARequestThatDoesNotFinish) {
    // The connection time-out also limits how long the server reads a request. At 30 s it stays
    // well beyond the 5 s of the stop, so it is the stop that gives up here and not the read.
    auto driver = startDriver({{"rezident", true}, {"httpServerActiv", true}}, {}, false, 30);
    HttpConnection c(port_);
    // Its head whole and half its body: a head cut short has a time-out of its own, as long as
    // the stop's wait.
    std::string text = rawRequest(port_, "POST", "/bonuri", {}, kReceipt);
    c.send(text.substr(0, text.size() - kReceipt.size() / 2));
    ASSERT_TRUE(c.readByServer());
    driver->signal(SIGTERM);
    // Giving up on the request is logged as an error, yet the driver still exits with 0 and closes
    // the connection.
    EXPECT_EQ(driver->wait(60s), 0);
    EXPECT_THAT(driver->err(), HasSubstr("Eroare la oprirea serverului HTTP"));
    EXPECT_THAT(driver->err(), HasSubstr("context deadline exceeded"));
    EXPECT_TRUE(c.closedByServer());
}

} // namespace
