// The signed client against the fake cloud service on loopback HTTPS: what a request carries,
// every fault of an answer with its error, and the server-clock estimate, which only a verified
// answer moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud_test_support.h"
#include "morvane/core/text.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using namespace morvane::cloud::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

HeartbeatRequest heartbeatRequest() {
    HeartbeatRequest r;
    r.device.serialNumber = "DT100001";
    return r;
}

// A heartbeat answer target with a mark that shows whether anything was written into it.
HeartbeatResponse untouched() {
    HeartbeatResponse h;
    h.status = "untouched";
    return h;
}

// Differs from a default client in the total time limit alone.
util::HttpsClient limitedClient(std::chrono::milliseconds total) {
    util::HttpsClientOptions o;
    o.totalTimeout = total;
    return util::HttpsClient(o);
}

// The cast cuts towards zero, so an offset of -1.9 s reads as -1. The checks allow a second or two
// for this and for the time a request takes.
int64_t offsetSeconds(const Client &c) {
    return std::chrono::duration_cast<std::chrono::seconds>(c.ClockOffset()).count();
}

TEST(CloudClient, ARequestIsSignedForTheSignedHostAndItsVerifiedAnswerIsRead) {
    EnrolledDevice device;
    FakeCloud fake(json{{"devices", device.devices()}});
    CloudService service = serviceOf(fake);
    // A base URL with a path of its own still posts below "/driver_api/v1".
    service.baseUrl += "/own/path";
    // The options are filled in by hand here because the changed base URL has to reach the client.
    Client::Options o;
    o.service = service;
    o.enrollmentUuid = kDeviceUuid;
    o.serial = "DT100001";
    o.privateKey = device.key;
    auto client = *Client::NewClient(o);

    // The mark makes sure that the "active" checked below was written by Post and wasn't there
    // before.
    HeartbeatResponse answer = untouched();
    auto posted =
        client->Post(Context::Background(), kHeartbeatPath, heartbeatRequest().toJson(), &answer);
    ASSERT_TRUE(posted.ok()) << posted.error().text();
    EXPECT_EQ(answer.status, "active");
    EXPECT_EQ(answer.pollingIntervalInSeconds, 30);

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const CloudRequest &r = requests[0];
    EXPECT_EQ(r.path, "/driver_api/v1/heartbeat");
    // The fake service checks the signature itself and records its verdict with the request.
    EXPECT_EQ(r.signature, "valid");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"),
              "Morvane/2.0.1 (data-driver; enrollment=" + kDeviceUuid + ")");
    EXPECT_EQ(r.header("X-Morvane-Device-UUID"), kDeviceUuid);
    EXPECT_EQ(r.header("X-Morvane-Device-Serial"), "DT100001");
    EXPECT_EQ(r.header("X-Morvane-Signature").size(), 88u);
    EXPECT_THAT(r.header("Accept-Encoding"), HasSubstr("gzip"));
    // heartbeatRequest() builds the same content on each call, so encoding a new one gives the
    // body to expect.
    EXPECT_EQ(r.json(), json::parse(*EncodeRecord(heartbeatRequest().toJson())));
    // Client and service run on the same machine, so the estimate taken from the verified answer
    // has to be close to zero.
    EXPECT_LE(std::abs(offsetSeconds(*client)), 1);
}

// Each fault is checked four ways: the error text, its cause, the answer target left as it was,
// and the clock estimate. The estimate tells the two groups apart, since errors found after
// verification have already set it and earlier ones have not.
TEST(CloudClient, EveryFaultOfAnAnswerGivesItsErrorAndNothingOfTheAnswerIsUsed) {
    EnrolledDevice device;
    // Serves the unsigned answer and the one with a wrong key id, which the client reports alike.
    const std::string unsignedText =
        "verify cloud response: unknown cloud response signing key: " + ErrUnsignedResponse.text();
    const std::string badSignature =
        "verify cloud response: invalid cloud response signature: " + ErrUnsignedResponse.text();
    const std::string skew = "verify cloud response: " + ErrClockSkew.text();
    // Several rows lie one step past a limit: a timestamp 301 s behind or 61 s ahead, and a gzip
    // answer of 2097153 bytes, one more than 2 MiB. The clock_skew row lasts for two answers
    // because the client repeats such a request once; with a single fault the repeat would succeed
    // and there would be no error to check.
    struct Case {
        json fault;
        std::string text; // the error, or its beginning
        // Null where no particular cause is expected; the loop then skips that check.
        const Error *cause;
        bool verified; // the answer verified, so the clock estimate was set from it
    } cases[] = {
        {{{"kind", "unsigned"}}, unsignedText, &ErrUnsignedResponse, false},
        {{{"kind", "unsigned"}, {"path", "/heartbeat"}}, unsignedText, &ErrUnsignedResponse, false},
        {{{"kind", "wrong_key_id"}}, unsignedText, &ErrUnsignedResponse, false},
        {{{"kind", "other_request"}}, badSignature, &ErrUnsignedResponse, false},
        {{{"kind", "foreign_key"}}, badSignature, &ErrUnsignedResponse, false},
        {{{"kind", "timestamp"}, {"shift", -301}}, skew, &ErrClockSkew, false},
        {{{"kind", "timestamp"}, {"shift", 61}}, skew, &ErrClockSkew, false},
        {{{"kind", "oversize"}}, "cloud response too large", nullptr, false},
        {{{"kind", "gzip"}, {"size", 2097153}}, "cloud response too large", nullptr, false},
        {{{"kind", "too_many_requests"}}, ErrTooManyRequests.text(), &ErrTooManyRequests, false},
        {{{"kind", "drop"}}, "cloud connection unavailable: ", nullptr, false},
        {{{"kind", "answer"}, {"status", 302}, {"bodyText", ""}},
         "cloud HTTP 302 (invalid_error_response)",
         nullptr,
         true},
        {{{"kind", "answer"}, {"bodyText", "{not json"}}, "decode cloud response: ", nullptr, true},
        {{{"kind", "error"}, {"status", 500}}, "cloud HTTP 500 ()", nullptr, true},
        {{{"kind", "error"}, {"status", 400}, {"code", "clock_skew"}, {"times", 2}},
         "cloud HTTP 400 (clock_skew): " + ErrClockSkew.text(),
         &ErrClockSkew,
         true},
    };
    // Codes that all take the same form of error. The expected text is put together with
    // friendlyHTTPErrorMessage, so these rows check that the message is attached to the code, not
    // how it is worded.
    std::vector<std::string> codes = {"device_unknown",         "request_replayed",
                                      "invalid_signature",      "invalid_enrollment",
                                      "enrollment_conflict",    "storage_unavailable",
                                      "invalid_enrollment_code"};
    // Copied into a vector because the rows for the codes are added at run time.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const auto &code : codes)
        all.push_back({{{"kind", "error"}, {"status", 409}, {"code", code}},
                       "cloud HTTP 409 (" + code + "): " + friendlyHTTPErrorMessage(code),
                       nullptr,
                       true});

    FakeCloud fake;
    for (const auto &c : all) {
        fake.control({{"devices", device.devices()}, {"faults", {c.fault}}});
        // A new client for each row starts with an offset of zero. With a shared one, the estimate
        // of an earlier verified answer would break the zero check below.
        auto client = device.client(fake);
        HeartbeatResponse answer = untouched();
        auto posted = client->Post(Context::Background(), kHeartbeatPath,
                                   heartbeatRequest().toJson(), &answer);
        ASSERT_FALSE(posted.ok()) << c.fault.dump();
        // Compares the beginning because the connection and decode errors continue with details
        // that the table doesn't fix.
        EXPECT_THAT(posted.error().text(), StartsWith(c.text)) << c.fault.dump();
        if (c.cause) {
            EXPECT_TRUE(posted.error().is(*c.cause)) << c.fault.dump();
        }
        EXPECT_EQ(answer.status, "untouched") << c.fault.dump();
        if (c.verified) {
            EXPECT_LE(std::abs(offsetSeconds(*client)), 1) << c.fault.dump();
        } else {
            EXPECT_EQ(client->ClockOffset().count(), 0) << c.fault.dump();
        }
    }
}

// The accepted side of the limits in the fault table: a gzip answer of exactly 2097152 bytes, a
// timestamp 300 s behind and one 60 s ahead. Together with 2097153, 301 and 61 above they pin down
// each limit to one byte or one second.
TEST(CloudClient, AnswersWithinTheWindowOrCompressedAreRead) {
    EnrolledDevice device;
    FakeCloud fake;
    for (json fault : {json{{"kind", "gzip"}}, json{{"kind", "gzip"}, {"size", 2097152}},
                       json{{"kind", "timestamp"}, {"shift", -300}},
                       json{{"kind", "timestamp"}, {"shift", 60}}}) {
        fake.control({{"devices", device.devices()}, {"faults", {fault}}});
        // These answers verify and so may move the clock estimate; a client for each fault keeps
        // one shift from affecting the next.
        auto client = device.client(fake);
        HeartbeatResponse answer = untouched();
        auto posted = client->Post(Context::Background(), kHeartbeatPath,
                                   heartbeatRequest().toJson(), &answer);
        ASSERT_TRUE(posted.ok()) << fault.dump() << ": " << posted.error().text();
        EXPECT_EQ(answer.status, "active") << fault.dump();
    }
}

// One client serves the whole test, because the estimate kept between calls is the thing under
// test. It goes from 0 to 3600 s, stays there through the unverified answers and then goes to 7200
// s.
TEST(CloudClient, TheClockEstimateMovesOnlyOnAVerifiedAnswer) {
    EnrolledDevice device;
    // A service clock one hour ahead is far outside the accepted window, so the first request
    // can't pass with the uncorrected time.
    FakeCloud fake(json{{"devices", device.devices()}, {"clockOffset", 3600}});
    auto client = device.client(fake);
    auto heartbeat = [&] {
        HeartbeatResponse answer;
        return client->Post(Context::Background(), kHeartbeatPath, heartbeatRequest().toJson(),
                            &answer);
    };

    // The service refuses the skewed request with a verified answer; the request goes once
    // more, signed with the corrected clock and a new request UUID.
    ASSERT_TRUE(heartbeat().ok());
    auto first = fake.requests();
    // Two requests for one call to Post: the refused one and its repeat. The caller sees the
    // success alone.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].header("X-Morvane-Request-UUID"), first[1].header("X-Morvane-Request-UUID"));
    int64_t sent0 = std::stoll(first[0].header("X-Morvane-Timestamp"));
    int64_t sent1 = std::stoll(first[1].header("X-Morvane-Timestamp"));
    // The repeat's timestamp has jumped by the service's offset, which shows that it was signed
    // anew and not sent again as it stood.
    EXPECT_NEAR(static_cast<double>(sent1 - sent0), 3600, 2);
    EXPECT_NEAR(static_cast<double>(offsetSeconds(*client)), 3600, 2);

    // Answers that do not verify leave the estimate where it was.
    for (const char *kind : {"unsigned", "other_request", "foreign_key", "too_many_requests"}) {
        // The service's clock moves on to 7200 s together with the fault, so an estimate taken
        // from one of these answers would show as a change from 3600.
        fake.control(
            {{"devices", device.devices()}, {"clockOffset", 7200}, {"faults", {{{"kind", kind}}}}});
        EXPECT_FALSE(heartbeat().ok()) << kind;
        EXPECT_NEAR(static_cast<double>(offsetSeconds(*client)), 3600, 2) << kind;
    }
    // The same 7200 s without a fault. That the estimate follows now shows that it was the missing
    // verification that held it back in the loop.
    fake.control({{"devices", device.devices()}, {"clockOffset", 7200}});
    ASSERT_TRUE(heartbeat().ok());
    EXPECT_NEAR(static_cast<double>(offsetSeconds(*client)), 7200, 2);
}

// The fault is set to last, so each repeat meets the same refusal. Two requests in all show that
// the client gives up after one repeat and returns the error instead of trying on.
TEST(CloudClient, AClockSkewRefusalIsRepeatedOnceAndNoMore) {
    EnrolledDevice device;
    FakeCloud fake(json{{"devices", device.devices()},
                        {"faults", {{{"kind", "error"}, {"code", "clock_skew"}, {"times", -1}}}}});
    auto client = device.client(fake);
    auto posted = client->Post(Context::Background(), kHeartbeatPath, heartbeatRequest().toJson());
    ASSERT_FALSE(posted.ok());
    EXPECT_TRUE(posted.error().is(ErrClockSkew));
    ASSERT_NE(AsHTTPError(posted.error()), nullptr);
    // The fault names no status, so 400 is what the fake service uses by default for an error.
    EXPECT_EQ(AsHTTPError(posted.error())->Status, 400);
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(CloudClient, ABodyOverTwoMebibytesIsRefusedBeforeAnythingIsSent) {
    EnrolledDevice device;
    FakeCloud fake(json{{"devices", device.devices()}});
    auto client = device.client(fake);
    // The text around the padding takes 8 characters in front and 2 behind, 10 in all, so the body
    // comes to exactly kMaxBodyBytes.
    std::string exact = R"({"pad":")" + std::string(kMaxBodyBytes - 10, 'x') + R"("})";
    ASSERT_EQ(exact.size(), kMaxBodyBytes);
    // A trailing space leaves the JSON valid, so its size, one byte over the limit, is the one
    // reason to refuse it.
    auto over = client->postBytes(Context::Background(), client->uploadClient(), kAnafFilesPath,
                                  exact + " ");
    ASSERT_FALSE(over.ok());
    EXPECT_TRUE(over.error().sameAs(ErrRequestTooLarge));
    // Checked before the accepted body is sent, while the service should still have seen nothing.
    EXPECT_TRUE(fake.requests().empty());
    auto sent =
        client->postBytes(Context::Background(), client->uploadClient(), kAnafFilesPath, exact);
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    // Read once: the record of a 2 MiB body takes seconds to parse in the checked build.
    auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body.size(), kMaxBodyBytes);
    EXPECT_EQ(received[0].signature, "valid");
}

// The answer is due after 3 s and the client stops at 500 ms. The caller gets the same kind of
// error as for a dropped connection, and the clock estimate stays at zero because no answer was
// verified.
TEST(CloudClient, AnAnswerPastTheClientsTimeLimitIsAbandoned) {
    EnrolledDevice device;
    FakeCloud fake(
        json{{"devices", device.devices()}, {"faults", {{{"kind", "slow"}, {"seconds", 3}}}}});
    auto client = device.client(fake, limitedClient(std::chrono::milliseconds(500)));
    auto posted = client->Post(Context::Background(), kHeartbeatPath, heartbeatRequest().toJson());
    ASSERT_FALSE(posted.ok());
    EXPECT_THAT(posted.error().text(), StartsWith("cloud connection unavailable: "));
    EXPECT_EQ(client->ClockOffset().count(), 0);
}

// The real 20 s limit of a short exchange.
TEST(CloudClientSlow, AnAnswerLaterThanTwentySecondsIsAbandoned) {
    EnrolledDevice device;
    FakeCloud fake(
        json{{"devices", device.devices()}, {"faults", {{{"kind", "slow"}, {"seconds", 23}}}}});
    // No HTTP client is passed in here, unlike in the test above, so the usual time limit applies.
    auto client = device.client(fake);
    auto start = std::chrono::steady_clock::now();
    auto posted = client->Post(Context::Background(), kHeartbeatPath, heartbeatRequest().toJson());
    ASSERT_FALSE(posted.ok());
    EXPECT_THAT(posted.error().text(), StartsWith("cloud connection unavailable: "));
    // A return before the 23 s have passed shows that the client gave up on its own and didn't
    // wait for the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(23));
}

// A proxy text that can't be parsed doesn't stop the cloud: the client falls back to the proxy
// settings of the environment.
TEST(CloudClient, AProxyTextThatDoesNotParseIsReportedOnceAndNotUsed) {
    auto sink = LogRecorder::Make();
    Logger logger = Logger::Create(LogLevel::Debug, sink);
    Config cfg = DefaultConfig();
    cfg.General->HttpProxy = "  ::not a proxy  ";
    // Three clients are built from the same bad text, yet the log gets one message, so building
    // clients repeatedly doesn't fill it.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(HTTPClient(cfg, logger).options().proxy.kind,
                  util::HttpsProxy::Kind::Environment);
    EXPECT_EQ(sink->messages().size(), 1u);
    // The blanks around the address are cut off, as the URL compared below has none.
    cfg.General->HttpProxy = " http://127.0.0.1:3128 ";
    auto fixed = HTTPClient(cfg, logger).options();
    EXPECT_EQ(fixed.proxy.kind, util::HttpsProxy::Kind::Fixed);
    EXPECT_EQ(fixed.proxy.url, "http://127.0.0.1:3128");
    EXPECT_EQ(fixed.totalTimeout, kRequestTimeout);
    // Still the one message from before: a proxy text that parses adds nothing to the log.
    EXPECT_EQ(sink->messages().size(), 1u);
}

} // namespace
