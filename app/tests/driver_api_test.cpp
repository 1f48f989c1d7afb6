// The application-API client against a loopback peer that records the raw requests: the request
// line, headers and their order, the query's encoding, the bodies of GET and POST, no proxy
// whatever the environment says, no redirect followed, the body limit, bodies that are not text,
// cut or empty, replies that never come, and a connection of its own for every call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_testing.h"
#include "morvane/app/driver_api.h"
#include "recording_server.h"

namespace morvane::app {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sends requests through the real client to local servers that keep the raw bytes, then checks
// both what went out and what came back. Each test sets up a server with a fixed reply or a
// handler, calls send, and reads the server's requests or connection count. Small helpers split a
// raw request into head, header lines and body, and undo percent-encoding. Failures fall into two
// groups told apart by their text: no usable reply head, or a body that could not be read. This
// token goes with every request.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a request from plain values. The body is given as JSON text and parsed; leaving it out
// means no body at all, which differs from a JSON null.
DeviceRequest requestOf(std::string method, std::string path,
                        std::vector<std::pair<std::string, std::string>> query = {},
                        std::optional<std::string> body = std::nullopt) {
    DeviceRequest r{std::move(method), std::move(path), std::move(query), std::nullopt};
    if (body)
        r.body = ParseJson(*body).value();
    return r;
}

// Cuts at the first blank line and leaves out the line end of the last header, which headerLines
// relies on.
std::string headOf(const std::string &raw) { return raw.substr(0, raw.find("\r\n\r\n")); }
// The raw text must contain the blank line; the 4 skips its \r\n\r\n.
std::string bodyOf(const std::string &raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// The header lines of a raw request, after its request line.
std::vector<std::string> headerLines(const std::string &raw) {
    std::vector<std::string> out;
    std::string head = headOf(raw);
    // The first line end closes the request line, so collecting starts after it.
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        size_t next = head.find("\r\n", at + 2);
        // The last header has no line end behind it, so it runs to the end of the head. For "GET /
        // HTTP/1.1\r\nA: 1\r\nB: 2" the result is "A: 1" and "B: 2".
        out.push_back(
            head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
        at = next;
    }
    return out;
}

// Turns %XX back into bytes and leaves everything else alone, a plus sign included, so a space
// sent as + would not come back as a space.
std::string percentDecoded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two more characters: in "%20" index 0 + 2 is below the size 3, while a
        // cut "%2" is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop itself steps over the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

class DriverApi : public LeavesNothing {
protected:
    // Fills in the server's port and the shared token, so a test states only the request and, if
    // needed, a shorter time limit.
    Result<DriverApiResponse> send(const RecordingServer &server, const DeviceRequest &request,
                                   DriverApiOptions options = {}) {
        return send_driver_api_request(static_cast<uint64_t>(server.port()), kToken, request,
                                       options);
    }
};

TEST_F(DriverApi, AGetCarriesTheTokenAndNoBodyEvenWhenTheRequestHasOne) {
    RecordingServer server(RecordingServer::reply(
        200, R"({"success":true,"content":{"name":"FP-700","serialNumber":"DT100001"}})"));
    // The request has a body on purpose: a GET must drop it along with the headers that would
    // describe it.
    auto r = send(server, requestOf("GET", "/status", {}, R"({"ignored":1})"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(compactText(r->body),
              R"({"success":true,"content":{"name":"FP-700","serialNumber":"DT100001"}})");
    // Stops here if nothing was recorded, since the next line reads the first request.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string raw = server.requests()[0];
    EXPECT_THAT(raw, StartsWith("GET /status HTTP/1.1\r\n"));
    auto headers = headerLines(raw);
    EXPECT_THAT(headers, Contains("Host: 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_THAT(headers, Contains("X-Morvane-App-Token: " + kToken));
    for (const auto &h : headers) {
        EXPECT_THAT(h, Not(StartsWith("Content-Type"))) << h;
        EXPECT_THAT(h, Not(StartsWith("Content-Length"))) << h;
    }
    EXPECT_EQ(bodyOf(raw), "");
}

TEST_F(DriverApi, APostSendsTheTokenThenTheContentTypeAndTheCompactBodyOrAnEmptyOne) {
    RecordingServer server;
    ASSERT_TRUE(send(server, requestOf("POST", "/reports/x")).ok());
    // Spaces, line breaks and a non-ASCII letter in the source text show what compacting changes
    // and what it must keep.
    ASSERT_TRUE(send(server, requestOf("POST", "/anaf/xml", {},
                                       "{ \"by\" : \"z\",\n \"from\": 1, \"to\": 12.50,"
                                       " \"more\": {\"b\": [true, null], \"a\": \"<ș>\"} }"))
                    .ok());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Two calls, two connections: none is kept open for reuse.
    EXPECT_EQ(server.connections(), 2) << "a connection of its own for each call";

    EXPECT_THAT(requests[0], StartsWith("POST /reports/x HTTP/1.1\r\n"));
    auto headers = headerLines(requests[0]);
    auto token = std::find(headers.begin(), headers.end(), "X-Morvane-App-Token: " + kToken);
    auto type = std::find(headers.begin(), headers.end(), "Content-Type: application/json");
    // Both headers must be found before their positions are compared; a missing one would be end()
    // and make the order check meaningless.
    ASSERT_NE(token, headers.end());
    ASSERT_NE(type, headers.end());
    EXPECT_LT(token, type) << "the token comes first";
    // A POST without a body still declares its length, so the peer does not wait for one.
    EXPECT_THAT(headers, Contains("Content-Length: 0"));
    EXPECT_EQ(bodyOf(requests[0]), "");

    EXPECT_THAT(requests[1], StartsWith("POST /anaf/xml HTTP/1.1\r\n"));
    // Only whitespace is gone: the keys keep their order, 12.50 keeps its last zero, and ș is sent
    // as itself, not as an escape.
    EXPECT_EQ(bodyOf(requests[1]),
              R"({"by":"z","from":1,"to":12.50,"more":{"b":[true,null],"a":"<ș>"}})");
    // With Expect: 100-continue a client holds its body back until the peer agrees, which would
    // add a wait to the call.
    for (const auto &h : headerLines(requests[1]))
        EXPECT_THAT(h, Not(StartsWith("Expect"))) << h;
}

TEST_F(DriverApi, QueryPairsArePercentEncodedInTheirOrder) {
    RecordingServer server;
    // Each case gives the pairs and the exact request target. Without pairs there is no question
    // mark, and the last case has to before from, so sorting the names would fail.
    struct Case {
        std::vector<std::pair<std::string, std::string>> query;
        std::string target;
    } cases[] = {
        {{}, "/money/deposit"},
        {{{"amount", "12.5"}}, "/money/deposit?amount=12.5"},
        {{{"from", "1"}, {"to", "12"}}, "/money/deposit?from=1&to=12"},
        {{{"to", "01-02-26"}, {"from", "01-01-26"}}, "/money/deposit?to=01-02-26&from=01-01-26"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(send(server, requestOf("POST", "/money/deposit", c.query)).ok());
        EXPECT_THAT(server.requests().back(), StartsWith("POST " + c.target + " HTTP/1.1\r\n"));
    }
    // Texts the URL cannot carry as they are come back to the same texts.
    const std::string key = "a b&c=d", value = "x/y?z#ț%+";
    // The key and value hold the separators themselves, plus a space, a percent sign and a
    // non-ASCII letter. The second pair is empty on both sides.
    ASSERT_TRUE(send(server, requestOf("POST", "/money/deposit", {{key, value}, {"", ""}})).ok());
    std::string line = server.requests().back();
    line = line.substr(0, line.find(" HTTP/1.1"));
    // The first question mark starts the query; the one inside the value has to be encoded.
    std::string query = line.substr(line.find('?') + 1);
    size_t amp = query.find('&');
    ASSERT_NE(amp, std::string::npos);
    std::string first = query.substr(0, amp);
    // An empty name with an empty value is still sent, as a lone equals sign.
    EXPECT_EQ(query.substr(amp + 1), "=");
    // No separator may stand raw in the first pair, or the peer would split it in the wrong place.
    EXPECT_EQ(first.find_first_of(" &#?/"), std::string::npos) << first;
    size_t eq = first.find('=');
    // The pair is split at its first equals sign, so the one inside the key must be encoded for
    // this to match.
    EXPECT_EQ(percentDecoded(first.substr(0, eq)), key);
    EXPECT_EQ(percentDecoded(first.substr(eq + 1)), value);
}

// Whatever the proxy variables say, the call goes straight to 127.0.0.1: the token never
// reaches a proxy.
TEST_F(DriverApi, TheProxyVariablesAreNeverFollowed) {
    // A working local server plays the proxy, so a call sent through it would show up as a
    // connection and a 502.
    RecordingServer proxy(RecordingServer::reply(502, "proxy"));
    RecordingServer server;
    const std::string at = "http://127.0.0.1:" + std::to_string(proxy.port());
    const char *names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
    for (const char *n : names)
        ::setenv(n, at.c_str(), 1);
    ::setenv("NO_PROXY", "", 1);
    ::setenv("no_proxy", "", 1);
    auto get = send(server, requestOf("GET", "/status"));
    auto post = send(server, requestOf("POST", "/reports/x"));
    // The variables are removed before the first ASSERT, which could leave the test early and let
    // them reach later tests.
    for (const char *n : names)
        ::unsetenv(n);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    ASSERT_TRUE(get.ok()) << get.error().text();
    ASSERT_TRUE(post.ok()) << post.error().text();
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(DriverApi, ARedirectIsAnAnswerAndIsNotFollowed) {
    // The redirect points to a live server, so following it would be seen as a connection there.
    RecordingServer elsewhere;
    RecordingServer server(RecordingServer::reply(
        302, R"({"moved":true})",
        "Location: http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/status\r\n"));
    auto r = send(server, requestOf("POST", "/reports/z"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(compactText(r->body), R"({"moved":true})");
    EXPECT_EQ(elsewhere.connections(), 0);
}

// Any status is an answer; a body that is not JSON comes back as its text.
TEST_F(DriverApi, RepliesOfEveryKindAreAnswers) {
    // The expected body is compact JSON text. A reply that is not exactly one JSON value becomes a
    // JSON string: "{} {}" and a cut object come back quoted, and an empty reply gives "". The
    // chunked reply joins its pieces of 3 and 2 bytes into "abc" with its quotes, which parses as
    // a string and is not quoted again.
    struct Case {
        std::string reply;
        int status;
        std::string body;
    } cases[] = {
        {RecordingServer::reply(
             401,
             R"({"success":false,"errorMessages":[{"message":"Cererea nu vine de la aplicatia Morvane."}]})"),
         401,
         R"({"success":false,"errorMessages":[{"message":"Cererea nu vine de la aplicatia Morvane."}]})"},
        {RecordingServer::reply(500, "Internal Server Error\n", "Content-Type: text/plain\r\n"),
         500, "\"Internal Server Error\\n\""},
        {RecordingServer::reply(404, "404 page not found\n", "Content-Type: text/plain\r\n"), 404,
         "\"404 page not found\\n\""},
        {RecordingServer::reply(200, ""), 200, "\"\""},
        {RecordingServer::reply(400, R"({"success":false)"), 400, R"("{\"success\":false")"},
        {RecordingServer::reply(200, "{} {}"), 200, R"("{} {}")"},
        {RecordingServer::reply(200, " [1, 2.5, -3] \n"), 200, "[1,2.5,-3]"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n\"ab\r\n2\r\nc\"\r\n0\r\n\r\n",
         200, "\"abc\""},
    };
    for (const auto &c : cases) {
        // A new server per case, because each has its own fixed reply.
        RecordingServer server(c.reply);
        auto r = send(server, requestOf("GET", "/vats"));
        ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error().text();
        EXPECT_EQ(r->status, c.status) << c.reply;
        EXPECT_EQ(compactText(r->body), c.body) << c.reply;
    }
}

TEST_F(DriverApi, TheBodyIsReadUpToTenMebibytesAndOneByteMoreIsRefused) {
    // Plain x characters are not JSON, so the accepted body comes back as a string whose size can
    // be compared with the limit.
    const std::string limit(kDriverApiBodyLimit, 'x');
    {
        RecordingServer server(RecordingServer::reply(200, limit, "Content-Type: text/plain\r\n"));
        auto r = send(server, requestOf("GET", "/status"));
        ASSERT_TRUE(r.ok()) << r.error().text();
        ASSERT_TRUE(r->body.isString());
        EXPECT_EQ(r->body.str().size(), kDriverApiBodyLimit);
    }
    // Declared in the head, and sent in chunks without a declared length.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Builds one byte more than the limit in chunks of at most 1 MiB. At ten MiB, ten full chunks
    // are followed by a pass with sent equal to the limit, where n is 1; the <= lets that pass
    // run.
    for (size_t sent = 0; sent <= kDriverApiBodyLimit; sent += 1 << 20) {
        size_t n = std::min<size_t>(1 << 20, kDriverApiBodyLimit + 1 - sent);
        char size[32];
        // Chunk sizes are written in hexadecimal, so a full one reads 100000.
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        chunked += size + std::string(n, 'x') + "\r\n";
    }
    chunked += "0\r\n\r\n";
    // The first reply can be refused by its declared length; the second declares none, so the
    // limit has to be applied while reading.
    for (const auto &reply :
         {RecordingServer::reply(200, limit + "x", "Content-Type: text/plain\r\n"), chunked}) {
        RecordingServer server(reply);
        auto r = send(server, requestOf("GET", "/status"));
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(), StartsWith("Răspunsul driverului nu poate fi citit: "));
    }
}

TEST_F(DriverApi, ABodyThatIsNotTextOrIsCutShortCannotBeRead) {
    // The head promises 100 bytes, but only 11 follow before the connection closes.
    const std::string cut =
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"success\":";
    // The first body has bytes that never occur in UTF-8, inside otherwise valid JSON; the second
    // ends in the middle of a two-byte character. Neither may come back as text.
    for (const auto &reply : {RecordingServer::reply(200, "{\"name\":\"\xff\xfe\"}"),
                              RecordingServer::reply(200, "caf\xc3"), cut}) {
        RecordingServer server(reply);
        auto r = send(server, requestOf("GET", "/status"));
        ASSERT_FALSE(r.ok()) << reply;
        EXPECT_THAT(r.error().text(), StartsWith("Răspunsul driverului nu poate fi citit: "))
            << reply;
    }
}

TEST_F(DriverApi, WithoutAReplyHeadTheDriverDidNotAnswer) {
    int freePort;
    {
        // The server exists only to obtain a port number. When the block ends it is gone, so the
        // call meets a port where nothing listens.
        RecordingServer gone;
        freePort = gone.port();
    }
    auto refused = send_driver_api_request(static_cast<uint64_t>(freePort), kToken,
                                           requestOf("GET", "/status"));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text(), StartsWith("Driverul nu a răspuns: "));
    // The prefix must be followed by a reason, whatever its wording.
    EXPECT_GT(refused.error().text().size(), std::string("Driverul nu a răspuns: ").size());

    // A reply that is not HTTP and a connection that ends without a byte count the same: there was
    // no head, so the driver did not answer.
    for (const auto &reply : {std::string("not http at all\r\n\r\n"), std::string()}) {
        RecordingServer server(reply);
        auto r = send(server, requestOf("GET", "/status"));
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(), StartsWith("Driverul nu a răspuns: ")) << reply;
    }
}

// The time limit counts from the start of the call to the end of the body: before the head the
// driver did not answer, after it the body could not be read.
TEST_F(DriverApi, TheTimeLimitEndsACallThatHangs) {
    // 300 ms keeps the test short; the other tests use the default options.
    DriverApiOptions quick{std::chrono::milliseconds(300)};
    // Takes the connection but never writes, so only the client's own limit can end the call.
    RecordingServer silent([](int fd, int wake) { RecordingServer::holdUntilClosed(fd, wake); });
    auto start = std::chrono::steady_clock::now();
    auto r = send(silent, requestOf("POST", "/reports/z"), quick);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith("Driverul nu a răspuns: "));
    // Far above the 300 ms limit, to allow for a slow machine, yet low enough to notice a limit
    // that is not applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    RecordingServer halfway([](int fd, int wake) {
        // A complete head announces 50 bytes and 5 follow, so the limit now runs out while the
        // body is being read and the other error text is due.
        RecordingServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"suc");
        RecordingServer::holdUntilClosed(fd, wake);
    });
    r = send(halfway, requestOf("GET", "/status"), quick);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith("Răspunsul driverului nu poate fi citit: "));
}

TEST_F(DriverApi, AnOperationOutsideTheTableSendsNothing) {
    RecordingServer server;
    // The path is unknown, and the message repeats it.
    auto r = send(server, requestOf("POST", "/receipts"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Operația /receipts nu este cunoscută.");
    // Here the path is one that other tests use with GET, but the method is not allowed, which
    // gives a different text.
    r = send(server, requestOf("PUT", "/status"));
    EXPECT_EQ(r.error().text(), "Operația nu este permisă.");
    // Both refusals come before any connection is opened, so the token is not sent either.
    EXPECT_EQ(server.connections(), 0);
}

} // namespace
} // namespace morvane::app
