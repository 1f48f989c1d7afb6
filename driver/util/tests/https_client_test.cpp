/*
 * Runs the HTTPS client against servers on the loopback address and checks what each exchange
 * gives back: an answer, or an error that carries a curl code or can be matched with a known
 * error. An exchange test starts a FakeRelay, builds its request with post(), usually passes its
 * options through trusting(), and then compares the result with what the relay recorded. The
 * relay's record matters as much as the result, because it shows whether a request went out at all
 * and in what form. The tests at the end cover the form, status and URL helpers and open no
 * connection.
 */
#include "morvane/util/https_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "loopback_fakes.h"

namespace morvane::util {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnectProxy;
using testing::FakeRelay;
using testing::RelayBehaviour;
using testing::TestPki;

// The values are libcurl's own result codes, compared with the code that HttpsTransportDetail
// carries.
constexpr int kCurlCouldNotConnect = 7;
constexpr int kCurlTimedOut = 28;
constexpr int kCurlPeerFailedVerification = 60;

// Replaces the CA with the test one in every case, but sets a time limit only where the caller
// left zero. A test with connectTimeout at 300 ms keeps it and still gets the 20 s total limit as
// a backstop. The answer timeout is left as given.
HttpsClientOptions trusting(HttpsClientOptions o = {}) {
    o.testCaFile = TestPki::instance().ca.string();
    if (o.connectTimeout.count() == 0)
        o.connectTimeout = 5000ms;
    if (o.totalTimeout.count() == 0)
        o.totalTimeout = 20000ms;
    return o;
}

// The headers are the ones SendsExactlyTheRequestAndReadsTheAnswer looks for at the relay. Tests
// that stream pass an empty body and set bodySize and bodyReader themselves.
HttpsRequest post(const std::string &url, std::string body = "payload") {
    HttpsRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", "morvane test"},
                 {"X-Custom", "unu doi"}};
    r.body = std::move(body);
    return r;
}

// Gives -1 for an error without transport detail. No curl code is negative, so the comparison then
// fails as a test failure instead of following a null pointer.
int curlCode(const Error &e) {
    auto *d = e.as<HttpsTransportDetail>();
    return d ? d->curlCode : -1;
}

// Sets an environment variable for one test and restores it.
class ScopedEnv {
public:
    // The old value is copied into a string before setenv, since the pointer from getenv may no
    // longer hold after the variable changes.
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char *name_;
    // Stays empty when the variable did not exist, and the destructor then removes it. Setting it
    // to an empty string instead would leave a variable that getenv finds.
    std::optional<std::string> old_;
};

TEST(HttpsClient, SendsExactlyTheRequestAndReadsTheAnswer) {
    FakeRelay relay({.status = 201, .body = "gata", .headers = {"X-Answer:da"}});
    // The length is given because the body holds a zero byte: a, NUL, b, CR, LF, c make 6 bytes,
    // while the plain literal would end after the first.
    std::string body("a\0b\r\nc", 6);
    // The escaped comma must reach the relay as %2C, which shows that the client neither decodes
    // nor rebuilds the query.
    auto r = HttpsClient(trusting()).send(post(relay.baseUrl() + "/cale/x?k=v%2C1", body));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->statusText(), "201 Created");
    EXPECT_EQ(r->body, "gata");
    EXPECT_FALSE(r->bodyTruncated);
    // Sent as X-Answer and asked for in lower case: the lookup ignores case.
    EXPECT_EQ(r->header("x-answer"), "da");

    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/cale/x");
    EXPECT_EQ(reqs[0].query, "k=v%2C1");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("User-Agent"), "morvane test");
    EXPECT_EQ(reqs[0].header("X-Custom"), "unu doi");
    EXPECT_EQ(reqs[0].header("Content-Length"), "6");
    // Nothing the caller did not ask for.
    EXPECT_FALSE(reqs[0].hasHeader("Expect"));
    // libcurl adds an Accept header by itself unless it is told not to.
    EXPECT_FALSE(reqs[0].hasHeader("Accept"));
}

TEST(HttpsClient, StreamsTheBodyFromItsReader) {
    FakeRelay relay;
    // The pattern repeats every 251 bytes, a prime, so it does not line up with buffer sizes that
    // are powers of two. A block lost, repeated or swapped on the way would show in the
    // comparison.
    std::string data(300 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 % 251);
    size_t offset = 0;
    HttpsRequest req = post(relay.baseUrl() + "/up", "");
    req.bodySize = data.size();
    // Gives at most len bytes per call and moves offset on. Once offset reaches data.size() the
    // minimum is 0, so a further call reports the end. It refers to data and offset, which must
    // live until send returns.
    req.bodyReader = [&](char *buf, size_t len) -> Result<size_t> {
        size_t n = std::min(len, data.size() - offset);
        std::copy_n(data.data() + offset, n, buf);
        offset += n;
        return n;
    };
    auto r = HttpsClient(trusting()).send(req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].body, data);
}

TEST(HttpsClient, BodyReaderErrorStopsTheRequest) {
    FakeRelay relay;
    HttpsRequest req = post(relay.baseUrl() + "/up", "");
    // Ten bytes are promised, but the reader fails on its first call, so the body can never be
    // completed.
    req.bodySize = 10;
    req.bodyReader = [](char *, size_t) -> Result<size_t> {
        return Error("read archive: I/O error");
    };
    auto r = HttpsClient(trusting()).send(req);
    ASSERT_FALSE(r.ok());
    // The reader's own text comes through unchanged, while the error still counts as a transport
    // failure through its detail.
    EXPECT_EQ(r.error().text(), "read archive: I/O error");
    EXPECT_NE(r.error().as<HttpsTransportDetail>(), nullptr);
}

TEST(HttpsClient, RedirectComesBackAsTheAnswer) {
    // The target is a port where no server is expected. A client that followed the redirect would
    // end with a connection error or another status, not with this 302.
    FakeRelay relay({.status = 302, .headers = {"Location:https://127.0.0.1:1/elsewhere"}});
    auto r = HttpsClient(trusting()).send(post(relay.baseUrl() + "/old"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("Location"), "https://127.0.0.1:1/elsewhere");
    EXPECT_EQ(relay.requests().size(), 1u);
}

TEST(HttpsClient, KeepsAtMostTheBodyLimit) {
    FakeRelay relay({.status = 400, .body = std::string(20000, 'x')});
    HttpsClientOptions o;
    // Of the 20000 bytes sent, 16384 are kept and 3616 dropped. Going over the limit is no error:
    // the status stays readable and bodyTruncated tells of the cut.
    o.maxBodyBytes = 16384;
    auto r = HttpsClient(trusting(o)).send(post(relay.baseUrl() + "/"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body.size(), 16384u);
    EXPECT_TRUE(r->bodyTruncated);
}

TEST(HttpsClient, VerifiesTheServerAlways) {
    FakeRelay relay;
    struct Case {
        const char *name;
        std::string url;
        std::string ca;
    } cases[] = {
        {"certificate from an untrusted CA", relay.baseUrl() + "/", TestPki::instance().otherCa},
        {"system store does not know the test CA", relay.baseUrl() + "/", ""},
        {"name not in the certificate", "https://localhost:" + std::to_string(relay.port()) + "/",
         TestPki::instance().ca},
    };
    for (const auto &c : cases) {
        HttpsClientOptions o;
        o.connectTimeout = 5000ms;
        // The options do not go through trusting(), which would replace the CA of the case with
        // the right one.
        o.testCaFile = c.ca;
        auto r = HttpsClient(o).send(post(c.url));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(curlCode(r.error()), kCurlPeerFailedVerification)
            << c.name << ": " << r.error().text();
    }
    // Verification fails during the TLS handshake, before any HTTP is sent, so the relay must not
    // have seen a request.
    EXPECT_TRUE(relay.requests().empty());
}

TEST(HttpsClient, AnswerTimeoutCountsFromTheSentRequest) {
    // Answers after 0.3 s: a 3 s limit lets it through, a 0.1 s limit does not.
    FakeRelay relay({.delaySeconds = 0.3});
    HttpsClientOptions patient;
    patient.answerTimeout = 3000ms;
    auto ok = HttpsClient(trusting(patient)).send(post(relay.baseUrl() + "/"));
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(ok->status, 200);

    HttpsClientOptions hasty;
    hasty.answerTimeout = 100ms;
    auto late = HttpsClient(trusting(hasty)).send(post(relay.baseUrl() + "/"));
    ASSERT_FALSE(late.ok());
    // This limit has an error of its own, so callers can tell a late answer from the timeouts that
    // come with a curl code.
    EXPECT_TRUE(late.error().is(ErrAnswerTimeout)) << late.error().text();
    EXPECT_EQ(late.error().text(), "timeout awaiting response headers");
}

TEST(HttpsClient, AnswerTimeoutEndsAStalledExchange) {
    FakeRelay relay({.mode = "stall"});
    HttpsClientOptions o;
    o.answerTimeout = 200ms;
    auto start = std::chrono::steady_clock::now();
    auto r = HttpsClient(trusting(o)).send(post(relay.baseUrl() + "/"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrAnswerTimeout)) << r.error().text();
    // The bound also lies below the 20 s total limit from trusting(), so a pass shows that the 200
    // ms limit ended the exchange.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s); // the stall holds 120 s
    // The request did arrive; only its answer was missing.
    EXPECT_EQ(relay.requests().size(), 1u);
}

TEST(HttpsClient, ConnectAndTotalTimeoutsBoundStalls) {
    FakeRelay handshakeStall({.mode = "stall-handshake"});
    HttpsClientOptions connect;
    // The connect limit has to cover the TLS handshake too, as it does in libcurl, and not just
    // the TCP connection.
    connect.connectTimeout = 300ms;
    auto r1 = HttpsClient(trusting(connect)).send(post(handshakeStall.baseUrl() + "/"));
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(curlCode(r1.error()), kCurlTimedOut) << r1.error().text();

    FakeRelay answerStall({.mode = "stall"});
    // The answer timeout is left at its default here, so the stall ends with curl's timeout code
    // and not with ErrAnswerTimeout.
    HttpsClientOptions total;
    total.totalTimeout = 300ms;
    auto r2 = HttpsClient(trusting(total)).send(post(answerStall.baseUrl() + "/"));
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(curlCode(r2.error()), kCurlTimedOut) << r2.error().text();
}

TEST(HttpsClient, EndsWhenTheContextEnds) {
    FakeRelay relay({.mode = "stall"});
    Context ctx = Context::WithCancel(Context::Background());
    // Cancels from a second thread, because send blocks this one. The thread is declared after
    // ctx, so it is joined before the context it refers to goes away.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
    });
    auto r = HttpsClient(trusting()).send(post(relay.baseUrl() + "/"), &ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().text();
}

TEST(HttpsClient, ClosedConnectionIsNoAnswer) {
    FakeRelay relay({.mode = "close"});
    auto r = HttpsClient(trusting()).send(post(relay.baseUrl() + "/"));
    ASSERT_FALSE(r.ok());
    // Any transport failure will do; the test does not fix the curl code.
    EXPECT_NE(r.error().as<HttpsTransportDetail>(), nullptr);
}

TEST(HttpsClient, FixedProxyCarriesEveryRequest) {
    FakeRelay relay;
    FakeConnectProxy proxy;
    // A proxy named by the environment must not take over from the fixed one.
    ScopedEnv env("https_proxy", "http://127.0.0.1:1");
    HttpsClientOptions o;
    o.proxy = HttpsProxy::fixed(proxy.url());
    auto r = HttpsClient(trusting(o)).send(post(relay.baseUrl() + "/prin-proxy"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    // The proxy sees only the CONNECT line with host and port. The path travels inside the TLS
    // tunnel and can be checked at the relay alone.
    EXPECT_EQ(proxy.targets(),
              std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(relay.port())});
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].path, "/prin-proxy");
}

TEST(HttpsClient, EnvironmentProxyOnlyWhenAskedFor) {
    FakeRelay relay;
    FakeConnectProxy proxy;
    ScopedEnv env("https_proxy", proxy.url());
    ScopedEnv noProxy("no_proxy", "");

    // With default options the variable is ignored, though it is set and names a working proxy.
    auto direct = HttpsClient(trusting()).send(post(relay.baseUrl() + "/"));
    ASSERT_TRUE(direct.ok()) << direct.error().text();
    EXPECT_TRUE(proxy.targets().empty());

    HttpsClientOptions o;
    o.proxy = HttpsProxy::environment();
    auto viaEnv = HttpsClient(trusting(o)).send(post(relay.baseUrl() + "/"));
    ASSERT_TRUE(viaEnv.ok()) << viaEnv.error().text();
    EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST(HttpsClient, UnreachableProxyOrHostIsNoAnswer) {
    // A port that was just free: nothing listens there.
    int deadPort = 0;
    {
        FakeConnectProxy gone;
        deadPort = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
    }
    FakeRelay relay;
    HttpsClientOptions viaDead;
    viaDead.proxy = HttpsProxy::fixed("http://127.0.0.1:" + std::to_string(deadPort));
    auto r1 = HttpsClient(trusting(viaDead)).send(post(relay.baseUrl() + "/"));
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(curlCode(r1.error()), kCurlCouldNotConnect) << r1.error().text();

    auto r2 =
        HttpsClient(trusting()).send(post("https://127.0.0.1:" + std::to_string(deadPort) + "/"));
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(curlCode(r2.error()), kCurlCouldNotConnect) << r2.error().text();
    // The relay was up all along, so an empty record shows that the client did not fall back to a
    // direct connection when the proxy was unreachable.
    EXPECT_TRUE(relay.requests().empty());
}

TEST(HttpsClient, RefusesHeadersThatWouldSplitTheRequest) {
    HttpsRequest req = post("https://127.0.0.1:1/");
    // The CR LF would end the header line and make "Injected: 1" a header of its own. The expected
    // text shows that the value is refused before a connection is tried, since that would give
    // another error.
    req.headers.emplace_back("X-Bad", "a\r\nInjected: 1");
    auto r = HttpsClient(trusting()).send(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid header field value for \"X-Bad\"");
}

TEST(FormEncoding, EscapesLikeFormValues) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a@b.ro,c@d.ro", "a%40b.ro%2Cc%40d.ro"},
        {"SC Magazin & Co", "SC+Magazin+%26+Co"},
        {"Aa0-_.~", "Aa0-_.~"},
        {"ăș/?=+%", "%C4%83%C8%99%2F%3F%3D%2B%25"},
        {"", ""},
    };
    // A space becomes a plus sign. Letters, digits and -_.~ stay, and other characters are escaped
    // byte by byte in UTF-8, so ă turns into %C4%83.
    for (const auto &c : cases)
        EXPECT_EQ(FormEscape(c.in), c.out) << c.in;
    // The fields come out sorted by key, so luna moves from first to last. Fields with the same
    // key keep their given order: "DT 1" stays before "x".
    EXPECT_EQ(
        EncodeForm(
            {{"luna", "03-26"}, {"device_sn", "DT 1"}, {"emails", "a,b"}, {"device_sn", "x"}}),
        "device_sn=DT+1&device_sn=x&emails=a%2Cb&luna=03-26");
}

TEST(StatusText, UsesTheServersPhraseElseTheStandardOne) {
    EXPECT_EQ((HttpsResponse{.status = 404}).statusText(), "404 Not Found");
    EXPECT_EQ((HttpsResponse{.status = 503, .reason = "Busy Now"}).statusText(), "503 Busy Now");
    // There is no standard phrase for 299, so the number stands alone, without a trailing space.
    EXPECT_EQ((HttpsResponse{.status = 299}).statusText(), "299");
}

TEST(CheckRequestUrl, WantsAnHttpUrlWithAHost) {
    EXPECT_TRUE(CheckRequestUrl("https://relay.morvane.invalid/email/z?device_sn=1").ok());
    EXPECT_TRUE(CheckRequestUrl("http://127.0.0.1:8080/x").ok());
    // In turn: no scheme, a scheme other than HTTP, a port without a host, and a space in the
    // host.
    for (const char *bad :
         {"relay.morvane.invalid/x", "ftp://relay/x", "https://:8080/x", "https://a b/"})
        EXPECT_FALSE(CheckRequestUrl(bad).ok()) << bad;
}

} // namespace
} // namespace morvane::util
