// The canonical texts of request and answer signatures, request signing and answer
// verification with fixed keys, times and bodies, against a known-answer vector made once by
// an independent Ed25519 implementation (testdata/signing_vectors.json).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "morvane/cloud/client.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/util/crypto.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using nlohmann::json;

// Read afresh by each test. A file that cannot be read makes the parse throw, which fails the test
// instead of letting it go on with empty values.
json vectors() {
    std::ifstream in(std::string(CLOUD_TESTDATA_DIR) + "/signing_vectors.json");
    return json::parse(in);
}

// Takes the decoded value without a check, so it is meant for test data and headers known to hold
// valid Base64.
std::string b64(const json &j) { return *Base64Decode(j.get<std::string>()); }

// Seconds since the Unix epoch.
SysTime at(int64_t secs) { return SysTime{} + std::chrono::seconds(secs); }

// The four headers are those whose values enter the signed text. The host is not among them:
// SignatureBase gets it as an argument.
util::HttpsRequest vectorRequest(const json &r) {
    util::HttpsRequest req;
    req.method = "POST";
    req.url = r["url"];
    req.headers = {{"X-Morvane-Device-UUID", r["deviceUuid"]},
                   {"X-Morvane-Device-Serial", r["serial"]},
                   {"X-Morvane-Request-UUID", r["requestUuid"]},
                   {"X-Morvane-Timestamp", r["timestamp"]}};
    return req;
}

// Checks the public key, the base text and the signature one after the other, so a failure shows
// which step differs. Ed25519 gives the same signature for the same key and text, which is why the
// result can be compared with a stored one.
TEST(RequestSignature, TheKnownVectorIsReproducedByteForByte) {
    json v = vectors();
    const json &r = v["request"];
    auto key = morvane::util::Ed25519KeyFromSeed(b64(v["deviceSeed"]));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(std::string(morvane::util::Ed25519PublicKey(*key)), b64(v["devicePublicKey"]));

    auto base =
        SignatureBase(vectorRequest(r), r["host"].get<std::string>(), r["body"].get<std::string>());
    ASSERT_TRUE(base.ok()) << base.error().text();
    // The base is compared before it is signed: one different byte here would change the whole
    // signature and hide where the difference began.
    EXPECT_EQ(*base, r["base"].get<std::string>());
    auto sig = morvane::util::Ed25519Sign(*key, *base);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(Base64Encode(*sig), r["signature"].get<std::string>());
    // A signature has 64 bytes: 21 groups of three give 84 characters, and the byte left over
    // gives four more with its padding, 88 in all.
    EXPECT_EQ(Base64Encode(*sig).size(), 88u);
}

TEST(RequestSignature, SignSetsEveryHeaderAndASignatureThatVerifiesOverTheBase) {
    json v = vectors();
    auto key = *morvane::util::Ed25519KeyFromSeed(b64(v["deviceSeed"]));
    util::HttpsRequest req;
    req.method = "POST";
    req.url = "https://cloud.test/driver_api/v1/heartbeat";
    // Earlier values are replaced, whatever their letter case.
    req.headers = {{"x-morvane-timestamp", "1"}, {"X-Morvane-Request-UUID", "stale"}};
    std::string body = R"({"a":1})";
    // Three things are tried at once: a host in mixed case, an empty device UUID as during
    // enrolment, and a time of 999 ms past the second, which must be cut to 1767225600 and not
    // rounded up to 1767225601.
    auto signedOk = Sign(req, "CLOUD.test", "", "DT100001", body, key,
                         at(1767225600) + std::chrono::milliseconds(999));
    ASSERT_TRUE(signedOk.ok()) << signedOk.error().text();

    // Gathers the values under lower-case names. An old header left beside its replacement would
    // show up as a second value, even if spelled in another case.
    std::map<std::string, std::vector<std::string>> seen;
    for (const auto &[k, val] : req.headers)
        seen[toLowerAscii(k)].push_back(val);
    EXPECT_EQ(seen["x-morvane-timestamp"], std::vector<std::string>{"1767225600"});
    // The header is present with an empty value, not left out: an absent one would give an empty
    // list here.
    EXPECT_EQ(seen["x-morvane-device-uuid"], std::vector<std::string>{""});
    EXPECT_EQ(seen["x-morvane-device-serial"], std::vector<std::string>{"DT100001"});
    ASSERT_EQ(seen["x-morvane-request-uuid"].size(), 1u);
    // The value "stale" is no UUID, so this also shows that Sign drew a new one.
    EXPECT_TRUE(ValidUUID(seen["x-morvane-request-uuid"][0]));

    // Rebuilt from the headers that Sign has just written. The host is in lower case here and in
    // mixed case above; the signature verifies because both lead to the same text.
    auto base = *SignatureBase(req, "cloud.test", body);
    // While enrolling the fifth line is empty.
    EXPECT_EQ(split(base, "\n")[4], "");
    ASSERT_EQ(seen["x-morvane-signature"].size(), 1u);
    // The header's text is wrapped in a json value because the Base64 helper takes one.
    EXPECT_TRUE(morvane::util::Ed25519Verify(morvane::util::Ed25519PublicKey(key), base,
                                             b64(json(seen["x-morvane-signature"][0]))));
    // A changed body no longer matches the signature.
    EXPECT_FALSE(morvane::util::Ed25519Verify(morvane::util::Ed25519PublicKey(key),
                                              *SignatureBase(req, "cloud.test", "{}"),
                                              b64(json(seen["x-morvane-signature"][0]))));
    // With the first 32 bytes of the key alone, Sign returns an error instead of a signature.
    EXPECT_EQ(Sign(req, "cloud.test", "", "", body, key.substr(0, 32), at(0)).error().text(),
              "invalid signing key");
}

// The base joins its fields with line feeds, so a serial such as "S1\nS2" would add a line and
// move the fields after it. The first two rows give the full text of nine lines; each later row
// breaks one thing, so its error can be tied to that field.
TEST(RequestSignature, TheBaseRefusesWhatCouldMakeTwoRequestsShareOneText) {
    const std::string device = "5f0c8a4e-1b2d-4c3e-9f8a-7b6c5d4e3f21";
    const std::string request = "0b5e7f9a-3c1d-4e2f-8a9b-1c2d3e4f5a6b";
    struct Case {
        const char *name;
        std::string method, url, deviceUuid, serial, requestUuid;
        std::string want; // the base, or the error text
    } cases[] = {
        {"the whole base", "POST", "https://x/driver_api/v1/commands/claim", device, "S1", request,
         "morvane-cloud-v1\nPOST\nhost.example\n/driver_api/v1/commands/claim\n" + device +
             "\nS1\n" + request + "\n42\n" + morvane::util::Sha256Hex("{}")},
        {"an upper-case device UUID stays as sent", "POST", "https://x/driver_api/v1/heartbeat",
         toUpperAscii(device), "S1", request,
         "morvane-cloud-v1\nPOST\nhost.example\n/driver_api/v1/heartbeat\n" + toUpperAscii(device) +
             "\nS1\n" + request + "\n42\n" + morvane::util::Sha256Hex("{}")},
        {"another method", "PUT", "https://x/p", device, "S1", request,
         "unsupported cloud request target"},
        {"a query", "POST", "https://x/p?a=1", device, "S1", request,
         "unsupported cloud request target"},
        {"a fragment", "POST", "https://x/p#f", device, "S1", request,
         "unsupported cloud request target"},
        {"a bad request UUID", "POST", "https://x/p", device, "S1", request.substr(1),
         "invalid request UUID"},
        {"a bad device UUID", "POST", "https://x/p", "device", "S1", request,
         "invalid device UUID"},
        {"a line feed in the serial", "POST", "https://x/p", device, "S1\nS2", request,
         "control character in signed field"},
        {"a DEL in the serial", "POST", "https://x/p", device, "S1\x7f", request,
         "control character in signed field"},
    };
    for (const auto &c : cases) {
        util::HttpsRequest req;
        req.method = c.method;
        // The base holds the path of the URL but neither query nor fragment. One of those in the
        // URL would go unsigned, hence the refusal.
        req.url = c.url;
        req.headers = {{"X-Morvane-Device-UUID", c.deviceUuid},
                       {"X-Morvane-Device-Serial", c.serial},
                       {"X-Morvane-Request-UUID", c.requestUuid},
                       {"X-Morvane-Timestamp", "42"}};
        // The host in the text comes from this argument, in lower case. The host "x" in the URLs
        // of the table does not appear in it.
        auto base = SignatureBase(req, "Host.Example", "{}");
        // One comparison serves both kinds of row: the base if there is one, otherwise the text of
        // the error.
        EXPECT_EQ(base.ok() ? *base : base.error().text(), c.want) << c.name;
    }
}

// The answer of the vector with its headers.
struct VectorAnswer {
    // The "response" object of the vector file, with status, path, request UUID, timestamp, body
    // and signature.
    json r;
    // The raw bytes of the public key that the answer is checked against, already decoded from
    // Base64.
    std::string key;
    util::HttpHeaders headers() const {
        return {{"X-Morvane-Response-Key-Id", "cloud-response-v1"},
                {"X-Morvane-Response-Timestamp", r["timestamp"]},
                {"X-Morvane-Response-Signature", r["signature"]}};
    }
    // Feeds the vector's own fields to the check, so a caller changes just the headers, the
    // reference time, the key or the body. An empty body means the vector's body, so a row cannot
    // use this to try an answer without one.
    Status verify(const util::HttpHeaders &h, SysTime reference, std::string body = "") const {
        return verifyResponse(r["status"], "Cloud.Test", r["path"].get<std::string>(),
                              r["requestUuid"].get<std::string>(), h,
                              body.empty() ? r["body"].get<std::string>() : body, key, reference);
    }
};

TEST(AnswerSignature, TheKnownVectorVerifiesAndItsBaseIsTheHandWrittenText) {
    json v = vectors();
    VectorAnswer a{v["response"], b64(v["cloudPublicKey"])};
    // Status, path and timestamp are written out here instead of read from the vector, and the
    // host is in upper case, so the vector is checked against known values and not against itself.
    EXPECT_EQ(responseSignatureBase(200, "CLOUD.TEST", "/driver_api/v1/heartbeat",
                                    a.r["requestUuid"].get<std::string>(), "1767225630",
                                    a.r["body"].get<std::string>()),
              a.r["base"].get<std::string>());
    // Here the reference time is the vector's own Date value, read by the same parser as a header
    // would be. It has to lie within the window around the signed timestamp.
    auto date = ParseHttpDate(a.r["date"].get<std::string>());
    ASSERT_TRUE(date.has_value());
    EXPECT_TRUE(a.verify(a.headers(), *date).ok());
}

TEST(AnswerSignature, EachFaultOfAnAnswerHasItsOwnErrorAndTheRightCause) {
    json v = vectors();
    VectorAnswer a{v["response"], b64(v["cloudPublicKey"])};
    // Equal to the signed timestamp, so the time window is met in each row and the error must come
    // from another check.
    auto reference = at(1767225630);
    // Replaces one header of the valid set, or leaves it out if the value is empty. The name must
    // be spelled as in headers(), since the comparison minds the case; with another spelling the
    // old value would stay beside the new one.
    auto with = [&](std::string name, std::string value) {
        auto h = a.headers();
        std::erase_if(h, [&](auto &p) { return p.first == name; });
        if (!value.empty())
            h.emplace_back(name, value);
        return h;
    };
    struct Case {
        const char *name;
        util::HttpHeaders headers;
        std::string body;
        std::string text;
        // Null where the error has no cause to compare; then its text alone is checked.
        const Error *cause;
    } cases[] = {
        {"no signing headers",
         {},
         "",
         "unknown cloud response signing key: raspunsul serverului Cloud nu are semnatura "
         "asteptata",
         &ErrUnsignedResponse},
        {"another key id", with("X-Morvane-Response-Key-Id", "cloud-response-v2"), "",
         "unknown cloud response signing key: raspunsul serverului Cloud nu are semnatura "
         "asteptata",
         &ErrUnsignedResponse},
        {"a plus sign", with("X-Morvane-Response-Timestamp", "+1767225630"), "",
         "invalid cloud response timestamp", nullptr},
        {"a leading zero", with("X-Morvane-Response-Timestamp", "01767225630"), "",
         "invalid cloud response timestamp", nullptr},
        {"a blank", with("X-Morvane-Response-Timestamp", "1767225630 "), "",
         "invalid cloud response timestamp", nullptr},
        {"another body", a.headers(), R"({"status":"revoked"})",
         "invalid cloud response signature: raspunsul serverului Cloud nu are semnatura asteptata",
         &ErrUnsignedResponse},
        {"a signature that is not Base64", with("X-Morvane-Response-Signature", "!!"), "",
         "invalid cloud response signature: raspunsul serverului Cloud nu are semnatura asteptata",
         &ErrUnsignedResponse},
    };
    // The three timestamp rows all spell the number 1767225630, which a lenient reader would
    // accept. They fail with the timestamp's own error and not with that of the signature, so the
    // form is checked first. A changed body and a signature that cannot be decoded share one text.
    for (const auto &c : cases) {
        auto r = a.verify(c.headers, reference, c.body);
        // Ends the test at the first answer that is accepted, since the next lines need an error
        // to look at.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().text(), c.text) << c.name;
        if (c.cause) {
            EXPECT_TRUE(r.error().is(*c.cause)) << c.name;
        }
    }
    // A key of another service.
    auto other = *morvane::util::GenerateEd25519Key();
    // A correct answer checked with a key that did not sign it: the cause is the same as for an
    // answer without a signature.
    VectorAnswer foreign{v["response"], std::string(morvane::util::Ed25519PublicKey(other))};
    EXPECT_TRUE(foreign.verify(foreign.headers(), reference).error().is(ErrUnsignedResponse));
    // A control character in the signed path.
    auto ctl = verifyResponse(200, "cloud.test", "/driver_api/v1/x\ty", "r", a.headers(), "", a.key,
                              reference);
    // The tab in the path is reported by its own text, although the signature would not match this
    // path either.
    EXPECT_EQ(ctl.error().text(), "control character in cloud response signature: raspunsul "
                                  "serverului Cloud nu are semnatura asteptata");
}

// The signed timestamp stays fixed and the reference moves. Both limits belong to the window: an
// answer 300 s old passes and one 301 s old does not; one dated 60 s ahead passes and one 61 s
// ahead does not.
TEST(AnswerSignature, TheTimestampWindowReachesFiveMinutesBackAndOneMinuteAhead) {
    json v = vectors();
    VectorAnswer a{v["response"], b64(v["cloudPublicKey"])};
    const int64_t t = 1767225630;
    struct Case {
        // Positive when the answer is older than the reference, negative when it is dated ahead of
        // it.
        int64_t referenceMinusTimestamp;
        bool ok;
    } cases[] = {{300, true}, {301, false}, {-60, true}, {-61, false}, {0, true}};
    for (const auto &c : cases) {
        // For the second row the reference is 1767225630 + 301 = 1767225931. The signature is
        // valid in each row, so the time alone decides.
        auto r = a.verify(a.headers(), at(t + c.referenceMinusTimestamp));
        EXPECT_EQ(r.ok(), c.ok) << c.referenceMinusTimestamp;
        if (!c.ok) {
            EXPECT_TRUE(r.error().sameAs(ErrResponseOutsideWindow));
        }
    }
}

TEST(HttpDates, TheThreeFormsOfHttpAreRead) {
    // Midnight UTC on 1 January 2026, which all three spellings name: with a four-digit year, with
    // a two-digit year, and with a day padded by a blank and no zone.
    auto want = at(1767225600);
    for (const char *text : {"Thu, 01 Jan 2026 00:00:00 GMT", "Thursday, 01-Jan-26 00:00:00 GMT",
                             "Thu Jan  1 00:00:00 2026"})
        EXPECT_EQ(ParseHttpDate(text), std::optional<SysTime>(want)) << text;
    // The last text starts with a valid date. It is refused because the whole text must be used
    // up, not just its beginning.
    for (const char *text : {"", "yesterday", "Thu, 01 Jan 2026 00:00:00 GMT trailing"})
        EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
}

// The Date header is read before the answer's signature is checked: a date the clock cannot
// hold is no date at all, never an overflowed one.
TEST(HttpDates, DatesOutsideTheClocksRangeAreRefused) {
    struct Case {
        const char *text;
        // Empty where the date must be refused.
        std::optional<int64_t> epochSeconds;
    } cases[] = {
        {"Sun, 06 Nov 5321 08:49:37 GMT", std::nullopt}, // found by fuzzing
        {"Sat, 12 Apr 2262 00:00:00 GMT", std::nullopt},
        {"Mon, 20 Sep 1677 00:00:00 GMT", std::nullopt},
        {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
        {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},
        {"Fri Apr 11 00:00:00 2262", 9223286400},
        {"Wed Sep 22 00:00:00 1677", -9223286400},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
    };
    // A clock counting nanoseconds in 64 bits ends at second 9223372036. Midnight on 11 April 2262
    // is 9223286400 and fits; a day later is 9223372800 and does not. The past has the same limit,
    // between 20 and 22 September 1677. The year 99 is read as 1999, and -1 is an ordinary date
    // one second before the epoch, not a sign of failure.
    for (const auto &c : cases) {
        auto parsed = ParseHttpDate(c.text);
        if (!c.epochSeconds) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.text;
        // Compared in whole seconds, so the expected numbers do not depend on the clock's own
        // unit.
        EXPECT_EQ(
            std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count(),
            *c.epochSeconds)
            << c.text;
    }
}

// Either letter case is taken. The refused rows are one character short, one too long, with the
// first hyphen one place late at the right length, with a hyphen in place of a digit, and with a
// letter that is not hexadecimal.
TEST(Identities, ValidUUIDTakesOnlyTheFixedShape) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"5f0c8a4e-1b2d-4c3e-9f8a-7b6c5d4e3f21", true},
        {"5F0C8A4E-1B2D-4C3E-9F8A-7B6C5D4E3F21", true},
        {"5f0c8a4e-1b2d-4c3e-9f8a-7b6c5d4e3f2", false},
        {"5f0c8a4e-1b2d-4c3e-9f8a-7b6c5d4e3f211", false},
        {"5f0c8a4e1-b2d-4c3e-9f8a-7b6c5d4e3f21", false},
        {"5f0c8a4e-1b2d-4c3e-9f8a-7b6c5d4e3f-1", false},
        {"5f0c8a4e-1b2d-4c3e-9f8a-7b6c5d4e3g21", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ValidUUID(c.text), c.valid) << c.text;
    auto u = UUID();
    ASSERT_TRUE(u.ok());
    EXPECT_TRUE(ValidUUID(*u));
    // Eight digits, a hyphen, four digits and a hyphen come before index 14, which holds the
    // version. Index 19 opens the next group but one and holds the variant, one of 8, 9, a or b.
    EXPECT_EQ((*u)[14], '4');
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
    EXPECT_EQ(*u, toLowerAscii(*u));
    // Two draws must differ, so the UUID cannot be a constant.
    EXPECT_NE(*u, *UUID());
}

// A positive offset means that the computer is behind the server, a negative one that it is ahead.
// The limit of one minute applies to the exact offset: 59.9 s gives no warning, though it would
// round to 60. From there on the difference is rounded to seconds, so 89.5 s reads 1m30s and
// 89.499 s reads 1m29s.
TEST(ClockWarning, NamesTheRoundedDifferenceAndItsDirection) {
    using namespace std::chrono;
    // Builds the whole warning from the difference and the direction, so the rows hold only what
    // varies.
    auto text = [](const char *d, const char *dir) {
        return std::string("Ceasul calculatorului este cu ") + d + " " + dir +
               " față de ora serverului Morvane. Cloud folosește ora serverului, dar reglați data "
               "și ora calculatorului.";
    };
    struct Case {
        nanoseconds offset;
        std::string want;
    } cases[] = {
        {milliseconds(59900), ""},
        {milliseconds(-59900), ""},
        {seconds(60), text("1m0s", "în urmă")},
        {seconds(-125), text("2m5s", "înainte")},
        {seconds(3600), text("1h0m0s", "în urmă")},
        {milliseconds(89500), text("1m30s", "în urmă")},
        {milliseconds(-89499), text("1m29s", "înainte")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ClockSkewMessage(c.offset), c.want) << c.offset.count();
}

// The server's message is used with its outer blanks removed, unless it is empty or just repeats
// the code; then the code's Romanian text takes its place. A code without such a text stands
// alone. A body that is empty or not JSON gets the code invalid_error_response and keeps its HTTP
// status.
TEST(ServerErrors, TextsComeFromTheMessageOrTheCodesRomanianText) {
    struct Case {
        int status;
        std::string body;
        std::string text;
    } cases[] = {
        {409, R"({"code":"batch_already_received"})", "cloud HTTP 409 (batch_already_received)"},
        {500, "", "cloud HTTP 500 (invalid_error_response)"},
        {502, "<html>proxy</html>", "cloud HTTP 502 (invalid_error_response)"},
        {400, R"({"code":"invalid_enrollment_code","message":""})",
         "cloud HTTP 400 (invalid_enrollment_code): Codul temporar de înrolare este invalid, "
         "expirat sau a fost deja folosit. Generați un cod nou din Cloud și încercați din nou."},
        {401, R"({"code":"invalid_signature","message":"invalid_signature"})",
         "cloud HTTP 401 (invalid_signature): Semnătura cererii Cloud nu a putut fi verificată. "
         "Reporniți driverul și încercați din nou."},
        {422, R"({"code":"cursor_conflict","message":"  cursor 7 is behind  "})",
         "cloud HTTP 422 (cursor_conflict): cursor 7 is behind"},
        {409, R"({"code":"enrollment_conflict"})",
         "cloud HTTP 409 (enrollment_conflict): Serialul dispozitivului este deja înrolat în "
         "Cloud, pe alt dispozitiv. Dacă nu l-ați înrolat dumneavoastră, contactați " +
             CloudServiceInUse().supportEmail + "."},
    };
    for (const auto &c : cases) {
        Error e = decodeHTTPError(c.status, c.body);
        EXPECT_EQ(e.text(), c.text) << c.body;
        // Stops here if the error carries no HTTP details, because the next line reads through the
        // pointer.
        ASSERT_NE(AsHTTPError(e), nullptr);
        EXPECT_EQ(AsHTTPError(e)->Status, c.status);
        EXPECT_FALSE(e.is(ErrClockSkew));
    }
    // This code is tied to ErrClockSkew, so a caller can recognise it by cause; its text comes
    // from there too.
    Error skew = decodeHTTPError(400, R"({"code":"clock_skew"})");
    EXPECT_TRUE(skew.is(ErrClockSkew));
    EXPECT_EQ(skew.text(), "cloud HTTP 400 (clock_skew): " + ErrClockSkew.text());
    // The acknowledgement is kept although the answer is an error, and two of its fields are
    // enough for it to be read. UploadJournal depends on this to treat a repeated batch as
    // delivered.
    Error acked = decodeHTTPError(
        409,
        R"({"code":"batch_already_received","acknowledgement":{"batchUuid":"b","insertedCount":3}})");
    ASSERT_TRUE(AsHTTPError(acked)->Acknowledgement.has_value());
    EXPECT_EQ(AsHTTPError(acked)->Acknowledgement->insertedCount, 3);
}

TEST(NewClient, TheBaseUrlMustBeHttpsExceptOnTheLoopback) {
    struct Case {
        std::string url;
        std::string error; // empty: accepted
    } cases[] = {
        {"https://cloud.example", ""},
        {"https://cloud.example/own/path", ""},
        {"http://localhost", ""},
        {"http://127.0.0.1:8080", ""},
        {"http://cloud.example", "cloud requires HTTPS"},
        {"ftp://cloud.example", "cloud requires HTTPS"},
        {"https://cloud.example/?a=1", "invalid cloud URL"},
        {"https://cloud.example/#x", "invalid cloud URL"},
        {"https://user:pw@cloud.example", "invalid cloud URL"},
    };
    for (const auto &c : cases) {
        Client::Options o;
        o.service.baseUrl = c.url;
        auto client = Client::NewClient(o);
        EXPECT_EQ(client.ok() ? "" : client.error().text(), c.error) << c.url;
    }
    Client::Options o;
    o.service.baseUrl = "no scheme at all";
    auto bad = Client::NewClient(o);
    ASSERT_FALSE(bad.ok());
    // Only the beginning is compared, because the rest is the URL parser's own wording.
    EXPECT_TRUE(startsWith(bad.error().text(), "cloud URL: parse \"no scheme at all\": "))
        << bad.error().text();
}

TEST(NewClient, TheUploadClientWaitsLongerThanTheRequestClient) {
    Client::Options o;
    o.service.baseUrl = "https://cloud.example";
    auto c = *Client::NewClient(o);
    EXPECT_EQ(c->requestClient().options().totalTimeout, kRequestTimeout);
    EXPECT_EQ(c->uploadClient().options().totalTimeout, kUploadTimeout);
    // The one byte more lets a body of exactly the limit be told from a longer one.
    EXPECT_EQ(c->requestClient().options().maxBodyBytes, kMaxBodyBytes + 1);
    EXPECT_TRUE(c->requestClient().options().acceptCompressed);
    // A given client without a limit keeps none for uploads either.
    o.http = util::HttpsClient(util::HttpsClientOptions{});
    auto unlimited = *Client::NewClient(o);
    // Zero means no limit. Raising it to the upload timeout, as for the default client, would
    // impose a limit that the caller did not ask for.
    EXPECT_EQ(unlimited->uploadClient().options().totalTimeout.count(), 0);
    // No answer has arrived yet, so there is no server time to differ from.
    EXPECT_EQ(unlimited->ClockOffset().count(), 0);
}

// Standard Base64 with its padding, for every length a last group can have, and back.
TEST(CloudBase64, EncodesEveryTailAndDecodesBack) {
    // One byte left over gives two padding signs, two bytes give one, and a full group none. The
    // last two rows reach the characters + and / of the standard alphabet; their lengths are given
    // because the zero byte would otherwise end the first of them early.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
        {std::string("\xfb\xff", 2), "+/8="},
    };
    for (const auto &[bytes, text] : cases) {
        EXPECT_EQ(Base64Encode(bytes), text);
        auto back = Base64Decode(text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(*back, bytes);
    }
}

} // namespace
