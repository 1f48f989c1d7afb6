// The steps in front of the handlers, run against a recording writer: basic authentication
// with its Base64 rule, CORS, panic recovery, the receipt events, the cross-site refusals and
// the lost-reply log with an injected clock.
#include "morvane/core/encoding.h"
#include "morvane/http/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "morvane/http/reply.h"
#include "morvane/testing/pipes.h"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test wraps a small handler in the step it checks and calls the result through run(), with
// no socket involved. env_ points at cfg_, so the settings a test changes there are the ones the
// step reads.
class Steps : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_ = testing::testConfig(dir_.path());
        env_.cfg = &cfg_;
        env_.log = log_.logger;
    }
    // Runs `h` on a request with the given method and header lines ("Name: value").
    RecordingWriter run(const Handler &h, const std::string &method = "GET",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        RecordingWriter w;
        Request r;
        r.Method = method;
        r.Path = "/status";
        // The guard compares the port in a Host header with this one, and its refusal text names
        // this address.
        r.LocalAddr = "127.0.0.1:8080";
        for (auto &[k, v] : headers)
            r.Header.Add(k, v);
        // A step is an ordinary handler, so nested steps run from the outside in, and w keeps what
        // they wrote together.
        h(w, r);
        return w;
    }
    // Marks a request that got through: a body of "reached" means the step called its inner
    // handler.
    static void reached(ResponseWriter &w, Request &) { (void)w.Write("reached"); }

    testing::TempDir dir_;
    testing::RecordingLogger log_;
    Config cfg_;
    Env env_;
};

// Text is decoded in groups of four characters, and the result is what came out before the first
// faulty or incomplete group. "dTpwOnE" has the whole group "dTpw", giving "u:p", and three
// characters over, which are dropped, not completed.
TEST(Base64DecodePrefix, DecodesWholeGroupsUpToTheFirstFault) {
    // Further edges: padding ends the text, so "dTo=dTpw" stops at "u:"; line breaks are skipped
    // even inside a group; a blank is a fault, so a leading one leaves nothing.
    struct Case {
        const char *text;
        const char *decoded;
    } cases[] = {
        {"dTpw", "u:p"},
        {"dTpwOnE=", "u:p:q"},
        {"dTpwOnE", "u:p"},
        {"dTo=", "u:"},
        {"dQ==", "u"},
        {"dQ=", ""},
        {"dTpw!OnE=", "u:p"},
        {"dTpwOn*=", "u:p"},
        {"dTo=dTpw", "u:"},
        {"dT\r\npw", "u:p"},
        {"", ""},
        {"=dTp", ""},
        {"dTpwOnE=\r\n", "u:p:q"},
        {" dTpw", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Base64DecodePrefix(c.text), c.decoded) << c.text;
}

TEST_F(Steps, BasicAuthAdmitsOnlyTheConfiguredCredentialsInTheBasicScheme) {
    // The leading blank and the colon in the password are deliberate: the user name is compared
    // untrimmed, and the decoded pair is split at its first colon only.
    cfg_.Rulare->HTTPUsername = " ana";
    cfg_.Rulare->HTTPPassword = "p:q";
    Handler h = basicAuth(env_, reached);
    struct Case {
        const char *authorization;
        bool admitted;
    } cases[] = {
        {"Basic IGFuYTpwOnE=", true},   // " ana:p:q": the password keeps its colon
        {"Basic IGFuYTpwOnE", false},   // the last group lacks its padding: " ana:p"
        {"Basic IGFuYTpwOnE=!", true},  // a fault after a padded group keeps the group
        {"basic IGFuYTpwOnE=", false},  // the scheme is case-sensitive
        {"Basic YW5hOnA6cQ==", false},  // "ana:p:q": the blank of the user counts
        {"Basic", false},               // no second part
        {"Basic  IGFuYTpwOnE=", false}, // the second part starts with a blank
        {"Basic IGFuYQ==", false},      // no colon
        {"", false},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty entry means that no Authorization header is sent at all, not an empty one.
        if (*c.authorization)
            headers.emplace_back("Authorization", c.authorization);
        auto w = run(h, "GET", headers);
        // Expected on admitted replies too: the step sets the challenge header before it judges
        // the credentials.
        EXPECT_EQ(w.headers.Get("WWW-Authenticate"), "Basic realm=\"Morvane\"") << c.authorization;
        if (c.admitted) {
            EXPECT_EQ(w.body, "reached") << c.authorization;
            EXPECT_EQ(w.headers.Get("X-Driver-Version"), "2.0.1/07.11.2026");
        } else {
            EXPECT_EQ(w.status, 401) << c.authorization;
            EXPECT_EQ(w.body, "Autentificare incorecta\n");
            EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
            // The version header is added only after the credentials match, so a refused client
            // does not learn the version.
            EXPECT_FALSE(w.headers.Has("X-Driver-Version"));
        }
    }
    // Explains the second row: the shortened text still decodes to a well-formed pair, but with
    // password "p" and not "p:q". The comparison refuses it, not a decoding error.
    EXPECT_EQ(Base64DecodePrefix("IGFuYTpwOnE"), " ana:p");
}

TEST_F(Steps, BasicAuthWithoutBothCredentialsLetsEveryRequestPass) {
    cfg_.Rulare->HTTPUsername = "ana";
    // A password of blanks counts as none, and with one of the two missing, authentication is off.
    // So the blanks are trimmed for this decision, although the comparison keeps them.
    cfg_.Rulare->HTTPPassword = "  ";
    auto w = run(basicAuth(env_, reached));
    EXPECT_EQ(w.body, "reached");
    EXPECT_FALSE(w.headers.Has("WWW-Authenticate"));
    EXPECT_EQ(w.headers.Get("X-Driver-Version"), "2.0.1/07.11.2026");
}

TEST_F(Steps, APreflightIsAnsweredAtOnceWithTheCorsHeadersAndNoCredentials) {
    cfg_.Rulare->HTTPUsername = "ana";
    cfg_.Rulare->HTTPPassword = "secret";
    cfg_.Rulare->CorsEnabled = true;
    // The order matters: browsers send a preflight without credentials, so with basicAuth outside,
    // it would get 401 and the real request would never follow.
    auto w = run(corsHandler(env_, basicAuth(env_, reached)), "OPTIONS");
    EXPECT_EQ(w.status, 200);
    EXPECT_THAT(w.body, IsEmpty());
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Methods"), "OPTIONS,GET,POST,PUT,DELETE,HEAD");
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Headers"),
              "X-Requested-With, Content-Type, Authorization, Origin, Accept");
    // Neither header of basicAuth is present, which proves that the preflight was answered before
    // it ran.
    EXPECT_FALSE(w.headers.Has("X-Driver-Version"));
    EXPECT_FALSE(w.headers.Has("WWW-Authenticate"));

    // A refusal keeps the CORS headers; without corsActiv there are none.
    auto refused = run(corsHandler(env_, basicAuth(env_, reached)));
    // A browser hides a reply without CORS headers from the page, so the 401 has to carry them for
    // the page to see it.
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.headers.Get("Access-Control-Allow-Origin"), "*");
    cfg_.Rulare->CorsEnabled = false;
    EXPECT_FALSE(run(corsHandler(env_, reached)).headers.Has("Access-Control-Allow-Origin"));
}

TEST_F(Steps, APanicIsLoggedAndAnsweredWith500WhileTheStatusAlreadySentStays) {
    auto w = run(recoverMiddleware(
        env_, [](ResponseWriter &, Request &) { throw std::runtime_error("Test Panic HTTP"); }));
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "Internal Server Error\n");
    auto records = log_.log->starting("HTTP Handler Panic");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Error);
    // The exception's text and the stack go to the log only; the client gets the fixed body
    // checked above.
    EXPECT_THAT(records[0].line, HasSubstr("\"panic\":\"Test Panic HTTP\""));
    EXPECT_THAT(records[0].line, HasSubstr("\"stack\":\""));

    // The status is already out when this handler fails, so it cannot become 500. The error text
    // can only follow what was written, giving "half" and then the message.
    auto late = run(recoverMiddleware(env_, [](ResponseWriter &w, Request &) {
        w.WriteHeader(202);
        (void)w.Write("half");
        // Not a std::exception, so the step also has to catch values that have no what().
        throw 7;
    }));
    EXPECT_EQ(late.status, 202);
    EXPECT_EQ(late.body, "halfInternal Server Error\n");
}

TEST_F(Steps, AFailedPostEmitsOneReceiptFailedEventWithTheEnvelopeMessages) {
    morvane::testing::TestPipe pipe;
    // Events go to the write end of the pipe, which lets the test read back exactly what would be
    // emitted.
    events::EventLines lines({.enabled = true, .fd = pipe.writeFd});
    Handler refuse = [](ResponseWriter &w, Request &) {
        setHttpError(w, 400, "Bonul este in executie. Incercati din nou!");
    };
    Handler h = receiptEvents(refuse, "http", lines);
    // Of these three calls only the first may emit: the GET fails in the same way but is no POST,
    // and the last call is a POST that succeeds.
    run(h, "POST");
    run(h, "GET");
    run(receiptEvents(reached, "http", lines), "POST");
    // Waits until the lines are written; a read before that could find the pipe still empty.
    ASSERT_TRUE(lines.flush(5s));
    auto text = pipe.readAvailable();
    auto all = morvane::testing::SplitLines(text);
    ASSERT_EQ(all.size(), 1u) << text;
    EXPECT_THAT(all[0], HasSubstr("\"event\":\"receipt_failed\""));
    // The event does not repeat the handler's text alone: a general sentence about the unprinted
    // receipt is put in front of it.
    EXPECT_THAT(all[0], HasSubstr("\"message\":\"Bonul nu a fost tipărit. Bonul este in executie. "
                                  "Incercati din nou!\""));
    EXPECT_THAT(all[0], HasSubstr("\"source\":\"http\""));
    // The failed reply brings no receipt data, so the key is left out and not sent empty.
    EXPECT_THAT(all[0], ::testing::Not(HasSubstr("\"receipt\"")));

    events::EventLines off({.enabled = false, .fd = pipe.writeFd});
    // The same failing POST on the same pipe, now with events disabled: the handler still answers
    // but no line appears.
    run(receiptEvents(refuse, "http", off), "POST");
    EXPECT_THAT(pipe.readAvailable(), IsEmpty());
}

TEST_F(Steps, TheStatusRecorderKeepsTheFirstStatusAndAtMostTheFirst64KiB) {
    RecordingWriter inner;
    statusRecorder rec(inner);
    rec.WriteHeader(404);
    // A second status must not replace the first, since the client can only ever receive one.
    rec.WriteHeader(500);
    // 70000 bytes are over the 64 KiB = 65536 that the recorder keeps. Only its own copy is cut;
    // the writer behind it still gets all 70000.
    ASSERT_TRUE(rec.Write(std::string(70000, 'x')).ok());
    EXPECT_EQ(rec.status, 404);
    EXPECT_EQ(rec.body.size(), statusRecorder::kBodyCopy);
    EXPECT_EQ(inner.bodyBytes, 70000u);
    // No deadline control reaches through it.
    EXPECT_TRUE(SetWriteDeadline(rec, Context::TimePoint{}).error().is(ErrNotSupported));
}

// The computer as the guard sees it: a LAN address and a host name.
LocalIdentity shopComputer() {
    LocalIdentity id;
    // The identity is a pair of functions and not stored values, so the test can give fixed
    // answers that do not depend on the machine it runs on.
    id.interfaceAddresses = [] {
        return Result<std::vector<std::string>>(
            std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.20", "fe80::1"});
    };
    // Written with a capital so that the rows "casa1" and "CASA1" both depend on a comparison that
    // ignores case.
    id.hostName = [] { return Result<std::string>(std::string("Casa1")); };
    return id;
}

// Two separate checks are covered. Host must name this computer: loopback, one of its addresses,
// or its host name, also with ".local". Origin and Sec-Fetch-Site must not point to another site.
// A header that is absent is not held against the request, so software that sends neither passes.
TEST_F(Steps, CrossSiteRequestsAndForeignHostsAreRefusedBeforeAnyHandler) {
    // A port in Host must be that of LocalAddr, 8080; no port is accepted too. "LocalHost.:8080"
    // passes because case and the final dot do not count. "::1" without brackets is refused.
    struct Case {
        const char *name;
        bool cors;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {"shop software", false, {}, 200},
        {"own origin",
         false,
         {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}},
         200},
        {"localhost", false, {{"Host", "LocalHost.:8080"}}, 200},
        {"other loopback", false, {{"Host", "127.0.0.2:8080"}}, 200},
        {"ipv6 loopback", false, {{"Host", "[::1]:8080"}}, 200},
        {"no port", false, {{"Host", "localhost"}}, 200},
        {"lan address", false, {{"Host", "192.168.1.20:8080"}}, 200},
        {"lan address without port", false, {{"Host", "192.168.1.20"}}, 200},
        {"lan page",
         false,
         {{"Host", "192.168.1.20:8080"}, {"Origin", "http://192.168.1.20:8080"}},
         200},
        {"ipv6 address", false, {{"Host", "[fe80::1]:8080"}}, 200},
        {"host name", false, {{"Host", "casa1:8080"}}, 200},
        {"host name without port", false, {{"Host", "CASA1"}}, 200},
        {"host name on the local network", false, {{"Host", "casa1.local:8080"}}, 200},
        {"foreign origin",
         false,
         {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}},
         403},
        {"null origin", false, {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, 403},
        {"cross-site fetch", false, {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"same-site fetch", false, {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"rebound name", false, {{"Host", "evil.example:8080"}}, 403},
        // The page of a rebound name sends an Origin that matches its Host.
        {"rebound page",
         false,
         {{"Host", "evil.example:8080"}, {"Origin", "http://evil.example:8080"}},
         403},
        {"rebound name without port", false, {{"Host", "evil.example"}}, 403},
        {"another address", false, {{"Host", "192.168.1.21:8080"}}, 403},
        {"a name holding the host name", false, {{"Host", "casa1.evil.example:8080"}}, 403},
        {"wrong port", false, {{"Host", "127.0.0.1:9090"}}, 403},
        {"bare ipv6", false, {{"Host", "::1"}}, 403},
        {"cors keeps foreign origins",
         true,
         {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}},
         200},
        {"cors still checks the host", true, {{"Host", "evil.example:8080"}}, 403},
    };
    for (const auto &c : cases) {
        // CORS lifts only the origin check. The host check stays, because a rebound name gives a
        // page an Origin that agrees with its Host, and only the unknown name betrays it.
        cfg_.Rulare->CorsEnabled = c.cors;
        // POST is used for every row; the calls after the loop repeat a refusal of each kind with
        // GET.
        auto w = run(crossSiteGuard(cfg_, shopComputer(), reached), "POST", c.headers);
        EXPECT_EQ(w.status, c.status) << c.name;
        if (c.status == 403) {
            EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
            EXPECT_NE(w.body, "reached") << c.name;
        }
    }
    // The last row left CORS on, which would let the foreign origin below through.
    cfg_.Rulare->CorsEnabled = false;
    auto host =
        run(crossSiteGuard(cfg_, shopComputer(), reached), "GET", {{"Host", "evil.example:8080"}});
    // The two refusals have different texts. This one tells the user which address to open, built
    // from the local address of the request.
    EXPECT_EQ(host.body, "Adresa serverului web nu este permisa. Deschideti interfata web la "
                         "http://127.0.0.1:8080.\n");
    // No Host header here, so only the origin check can be the one that refuses.
    auto origin =
        run(crossSiteGuard(cfg_, shopComputer(), reached), "GET", {{"Origin", "http://a.b"}});
    EXPECT_EQ(origin.body, "Cererea vine de pe alt site si a fost refuzata.\n");
    // A computer whose identity cannot be read admits its loopback names only.
    LocalIdentity unknown;
    EXPECT_EQ(run(crossSiteGuard(cfg_, unknown, reached), "GET", {{"Host", "casa1:8080"}}).status,
              403);
    EXPECT_EQ(
        run(crossSiteGuard(cfg_, unknown, reached), "GET", {{"Host", "localhost:8080"}}).status,
        200);
}

// A writer whose body writes fail, as a connection to a client that left.
class BrokenWriter : public RecordingWriter {
public:
    // The handlers below ignore the result of Write, so the step around them is the only one that
    // can notice this failure.
    Status Write(std::string_view) override { return Error("write tcp: broken pipe"); }
    // Accepts any deadline, which the last part of the test needs: its handler asserts that the
    // change succeeded.
    std::optional<Status> SetWriteDeadline(Context::TimePoint) override { return okStatus(); }
};

TEST_F(Steps, TheLostReplyLogRecordsAFailedWriteAndAReplyPastItsDeadline) {
    FakeClock clock;
    auto request = [](std::string method, std::string path) {
        Request r;
        r.Method = std::move(method);
        r.Path = std::move(path);
        return r;
    };
    // Advances the fake clock and does not sleep, so requests of ten minutes or an hour cost no
    // time. The step reads the same clock and takes the difference for the duration.
    Handler slow = [&](ResponseWriter &w, Request &r) {
        clock.advance(r.Path == "/late" ? 610s : 1234ms);
        (void)w.Write("reply");
    };
    // The limit of 603 s is the 10m3s of the message below. The late request takes 610 s, shown as
    // 10m10s, and the others 1.234 s.
    Handler logged = logLostResponses(603s, slow, log_.logger, &clock);

    BrokenWriter broken;
    Request failed = request("POST", "/reports/z");
    // Well within the deadline, so the record can come only from the failed write.
    logged(broken, failed);
    RecordingWriter ok;
    Request late = request("GET", "/late");
    // The opposite case: the write reports success, but after 610 s the deadline has passed, so
    // the reply counts as lost all the same.
    logged(ok, late);
    Request fine = request("GET", "/fine");
    // Quick and written without error, so it must add no record; the count of two below depends on
    // it.
    logged(ok, fine);

    auto records = log_.log->starting("Raspunsul pentru");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].msg,
              "Raspunsul pentru POST /reports/z nu a ajuns la client (cererea a durat 1.234s)");
    EXPECT_THAT(records[0].line, HasSubstr("\"error\":\"write tcp: broken pipe\""));
    EXPECT_EQ(records[1].msg, "Raspunsul pentru GET /late nu mai ajunge la client: cererea a "
                              "durat 10m10s, peste termenul de scriere (10m3s)");

    // A handler that moves the deadline through the recorder is judged by the moved one.
    BrokenWriter movable;
    Handler moves = [&](ResponseWriter &w, Request &) {
        // Two hours from now on the fake clock. The handler then uses up one, far over the
        // original 603 s but inside the new limit. It writes nothing, so the broken Write is never
        // met.
        ASSERT_TRUE(SetWriteDeadline(w, clock.steadyNow() + 2h).ok());
        clock.advance(1h);
    };
    Request bulk = request("POST", "/receipts/bulk");
    logLostResponses(603s, moves, log_.logger, &clock)(movable, bulk);
    // Still the two records from before: judged by the old deadline, this request would have added
    // a third.
    EXPECT_EQ(log_.log->starting("Raspunsul pentru").size(), 2u);
}

} // namespace
} // namespace morvane::http
