// The configuration page's cloud endpoint as a function of the request: who may use it, what
// it refuses before touching the device, and enrollment, restore and the switch against the
// fake cloud service; the live configuration changes only after a successful save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_test_support.h"
#include "morvane/cloud/configure.h"
#include "morvane/cloud/keys.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/util/crypto.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using namespace morvane::cloud::testing;
using ::testing::HasSubstr;

// Puts the cloud configuration endpoint through its access check, its input checks and its state
// changes by calling Configure directly, with no server in between. A test takes a request that
// passes the access check, alters it, and sends it with the live configuration and two callbacks
// that replace the disk and the device. Both callbacks record their calls and fail when the
// matching error string is set, so a test can see how far a request got. Later calls in a test
// build on the live configuration left by earlier ones.
ConfigurationRequest pageRequest(json body) {
    ConfigurationRequest r;
    r.method = "POST";
    r.host = "127.0.0.1:8585";
    r.configHeader = "1";
    r.remoteAddr = "127.0.0.1:51234";
    r.body = body.dump();
    return r;
}

// The user and password are joined with a colon and encoded as one text, as HTTP Basic
// authentication wants it: basic("shop", "s3cret") encodes "shop:s3cret".
std::string basic(const std::string &user, const std::string &password) {
    return "Basic " + Base64Encode(user + ":" + password);
}

// gtest builds a new fixture for each test, so injected errors and recorded calls do not carry
// over between tests. Within one test the records add up.
class CloudEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        live_ = DefaultConfig();
        // Cloud needs the resident or the embedded mode, so the tests start from a configuration
        // that may carry it.
        live_.Rulare->Rezident = true;
        deviceInfo_ = [this](const Context &, const Config &,
                             bool initialCursor) -> Result<EnrollmentRequest> {
            // Recorded before the error is looked at, so a device read that is refused still
            // counts as a call.
            deviceCalls_.push_back(initialCursor);
            if (!deviceError_.empty())
                return Error(deviceError_);
            EnrollmentRequest r;
            r.device.serialNumber = "DT100001";
            return r;
        };
        save_ = [this](const Config &c) -> Status {
            // Kept even when the save then fails: saved_ holds attempts, not successes.
            saved_.push_back(c);
            if (!saveError_.empty())
                return Error(saveError_);
            return okStatus();
        };
    }

    // live_ is handed over as the configuration to change, and the tests read it back to see
    // whether the reply and the state agree.
    ConfigurationResponse configure(const ConfigurationRequest &r) {
        return Configure(r, live_, save_, deviceInfo_);
    }
    // A reply without an "error" member gives an empty text; a body that is not JSON makes parse
    // throw, which fails the test.
    static std::string errorOf(const ConfigurationResponse &r) {
        return json::parse(r.body).value("error", "");
    }

    // The first member, so it is built before the others and destroyed after them. The tests name
    // the key files relative to the working directory.
    InTempDir dir_;
    Config live_;
    DeviceInfoFunction deviceInfo_;
    SaveFunction save_;
    // One entry for each device read, holding its initialCursor flag: true for an enrollment,
    // false for a restore or for switching on.
    std::vector<bool> deviceCalls_;
    std::vector<Config> saved_;
    // Empty means that the callback succeeds; a test sets a text to make it fail and clears it to
    // let it pass again.
    std::string deviceError_, saveError_;
};

TEST_F(CloudEndpoint, OnlyAPageRequestFromThisComputerOrWithTheApiCredentialsIsServed) {
    live_.Rulare->HTTPUsername = "shop";
    live_.Rulare->HTTPPassword = "s3cret";
    // Switching off needs neither a key nor the device, so the status of each row depends on the
    // access rules alone.
    auto off = pageRequest({{"action", "toggle"}, {"enabled", false}});
    struct Case {
        const char *name;
        // Edits the request in place; the first row leaves it untouched to show that the starting
        // point is allowed.
        std::function<void(ConfigurationRequest &)> change;
        bool allowed;
    } cases[] = {
        {"a loopback POST", [](auto &) {}, true},
        {"IPv6 loopback", [](auto &r) { r.remoteAddr = "[::1]:5000"; }, true},
        {"IPv4-mapped loopback", [](auto &r) { r.remoteAddr = "[::ffff:127.0.0.1]:5000"; }, true},
        {"the own origin", [](auto &r) { r.origin = "http://127.0.0.1:8585"; }, true},
        {"a GET", [](auto &r) { r.method = "GET"; }, false},
        {"no marker header", [](auto &r) { r.configHeader.reset(); }, false},
        {"another marker value", [](auto &r) { r.configHeader = "true"; }, false},
        {"another origin", [](auto &r) { r.origin = "http://evil.example:8585"; }, false},
        {"another port in the origin", [](auto &r) { r.origin = "http://127.0.0.1:9999"; }, false},
        {"an origin that does not parse", [](auto &r) { r.origin = "null"; }, false},
        {"another computer", [](auto &r) { r.remoteAddr = "192.168.1.20:5000"; }, false},
        {"another computer with the credentials",
         [](auto &r) {
             r.remoteAddr = "192.168.1.20:5000";
             // The row above is refused from the same address without credentials, so it is this
             // header that opens the endpoint.
             r.authorization = basic("shop", "s3cret");
         },
         true},
        {"another computer with a wrong password",
         [](auto &r) {
             r.remoteAddr = "192.168.1.20:5000";
             // One character short of the password: a comparison that stops at the end of the
             // shorter text would accept it.
             r.authorization = basic("shop", "s3cre");
         },
         false},
        {"another computer with a longer password",
         [](auto &r) {
             r.remoteAddr = "192.168.1.20:5000";
             // The trailing blank counts. Trimming the received password, or comparing just its
             // first six characters, would let this row through.
             r.authorization = basic("shop", "s3cret ");
         },
         false},
        {"another computer with another scheme",
         [](auto &r) {
             r.remoteAddr = "192.168.1.20:5000";
             r.authorization = "Bearer c2hvcDpzM2NyZXQ=";
         },
         false},
    };
    for (const auto &c : cases) {
        // A copy for each row, since change edits in place and one row's edits must not reach the
        // next.
        auto r = off;
        c.change(r);
        auto answer = configure(r);
        EXPECT_EQ(answer.status, c.allowed ? 200 : 403) << c.name;
        if (!c.allowed) {
            // The whole body is compared, final newline included. The text is the same for each
            // refused row, so the caller does not learn which check failed.
            EXPECT_EQ(answer.body, "{\"error\":\"Acces nepermis la configurarea Cloud.\"}\n")
                << c.name;
        }
    }
    // Credentials of blanks only count as not configured, whatever the request sends.
    live_.Rulare->HTTPUsername = "  ";
    live_.Rulare->HTTPPassword = "  ";
    auto blanks = off;
    blanks.remoteAddr = "192.168.1.20:5000";
    // The header matches the stored pair exactly, so comparing the two would allow it; the refusal
    // has to come from the blank setting itself.
    blanks.authorization = basic("  ", "  ");
    EXPECT_EQ(configure(blanks).status, 403);
    EXPECT_TRUE(deviceCalls_.empty());
}

TEST_F(CloudEndpoint, RefusalsBeforeTheDeviceIsReached) {
    std::string keyError;
    struct Case {
        const char *name;
        // Raw text rather than json, so that a row can carry broken JSON or a chosen length. The
        // first row has 4096 letters and 29 bytes of JSON around them, 4125 in all, which is over
        // the limit.
        std::string body;
        CloudConfig cloud;
        int status;
        std::string error;
    } cases[] = {
        {"a body over 4096 bytes",
         R"({"action":"toggle","code":")" + std::string(4096, 'x') + "\"}",
         {},
         400,
         "Cerere Cloud invalidă."},
        {"a body that is not JSON", "{action", {}, 400, "Cerere Cloud invalidă."},
        {"a field of the wrong type",
         R"({"action":"toggle","enabled":"yes"})",
         {},
         400,
         "Cerere Cloud invalidă."},
        {"an unknown action", R"({"action":"reset"})", {}, 400, "actiune Cloud necunoscuta"},
        {"a code of blanks",
         R"({"action":"enroll","code":"   "})",
         {},
         400,
         "introduceti codul temporar"},
        {"an enrollment while active",
         R"({"action":"enroll","code":"C"})",
         {true, kEnrolledUuid},
         400,
         "dezactivati Cloud inainte de o inrolare noua"},
        {"a restore without a UUID",
         R"({"action":"restore","uuid":"x"})",
         {},
         400,
         "UUID-ul de inrolare nu este valid"},
        {"switching on before an enrollment",
         R"({"action":"toggle","enabled":true})",
         {},
         400,
         "inrolati mai intai echipamentul"},
        {"switching on without a key file",
         R"({"action":"toggle","enabled":true})",
         {false, kEnrolledUuid},
         400,
         "read cloud private key: open cloud-private.pem: no such file or directory"},
        {"a restore without any key",
         R"({"action":"restore","uuid":")" + kEnrolledUuid + "\"}",
         {},
         400,
         "cheia Cloud locala nu mai este disponibila; folositi un cod nou de inrolare"},
    };
    for (const auto &c : cases) {
        // The outcome depends on this state. Switching on with an empty section stops at the
        // missing enrollment; with a UUID it gets past that check and stops at the missing key
        // file.
        live_.Cloud = c.cloud;
        auto r = pageRequest({});
        // Replaces the text that pageRequest made, while the headers and the address that pass the
        // access check stay.
        r.body = c.body;
        auto answer = configure(r);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(errorOf(answer), c.error) << c.name;
        // A refusal must leave the section as the row set it, also where Cloud was active.
        EXPECT_EQ(live_.Cloud, c.cloud) << c.name;
    }
    // Looked at once after the loop, as both records gather the calls of all rows.
    EXPECT_TRUE(deviceCalls_.empty());
    EXPECT_TRUE(saved_.empty());
}

TEST_F(CloudEndpoint, SwitchingOffNeedsNeitherKeyNorDeviceSwitchingOnNeedsBoth) {
    live_.Cloud = {true, kEnrolledUuid};
    // Set before the switch-off, so a device read there would show up as a failed request.
    deviceError_ = "casa este ocupata; reincercati dupa finalizarea operatiei";
    auto off = configure(pageRequest({{"action", "toggle"}, {"enabled", false}}));
    EXPECT_EQ(off.status, 200);
    // The UUID survives the switch-off; without it the device could not be switched on again below
    // without a new enrollment.
    EXPECT_EQ(off.body, "{\"active\":false,\"enrollmentUUID\":\"" + kEnrolledUuid + "\"}\n");
    EXPECT_EQ(off.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));
    EXPECT_EQ(live_.Cloud, (CloudConfig{false, kEnrolledUuid}));
    EXPECT_TRUE(deviceCalls_.empty());

    // Written after the switch-off, which has thus run without a key file. From here on the device
    // is what decides between the two attempts.
    ASSERT_TRUE(SaveKey("cloud-private.pem", *morvane::util::GenerateEd25519Key()).ok());
    auto busy = configure(pageRequest({{"action", "toggle"}, {"enabled", true}}));
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(errorOf(busy), "casa este ocupata; reincercati dupa finalizarea operatiei");
    // The key is there but the device read failed, so the switch must not have moved.
    EXPECT_FALSE(live_.Cloud.Active);

    deviceError_.clear();
    auto on = configure(pageRequest({{"action", "toggle"}, {"enabled", true}}));
    EXPECT_EQ(on.status, 200);
    EXPECT_TRUE(live_.Cloud.Active);
    // The refused and the accepted attempt each read the device once, without asking for an
    // initial cursor; the switch-off added no entry.
    EXPECT_EQ(deviceCalls_, (std::vector<bool>{false, false}));
}

TEST_F(CloudEndpoint, AnEnrollmentAndARestoreThroughThePageReachTheCloudService) {
    FakeCloud fake(json{{"enrollUuid", kEnrolledUuid}});
    // Must come before the first configure call that reaches the service, so that the request goes
    // to this fake.
    UseCloudServiceForTests(serviceOf(fake));
    auto enrolled = configure(pageRequest({{"action", "enroll"}, {"code", " ENROLL-OK "}}));
    ASSERT_EQ(enrolled.status, 200) << enrolled.body;
    EXPECT_EQ(enrolled.body, "{\"active\":true,\"enrollmentUUID\":\"" + kEnrolledUuid + "\"}\n");
    EXPECT_EQ(deviceCalls_, std::vector<bool>{true});
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0].Cloud, (CloudConfig{true, kEnrolledUuid}));
    // The whole configuration is compared, not just the cloud section: what is live is what was
    // saved.
    EXPECT_EQ(live_, saved_[0]);
    // The page sent the code with blanks around it; they are gone when it reaches the service.
    EXPECT_EQ(json::parse(fake.requests().at(0).body)["code"], "ENROLL-OK");

    // Off, then a restore with the UUID in upper case stores it in lower case.
    ASSERT_EQ(configure(pageRequest({{"action", "toggle"}, {"enabled", false}})).status, 200);
    // The test writes no key of its own: the restore relies on the one that the enrollment above
    // left in the working directory.
    auto restored =
        configure(pageRequest({{"action", "restore"}, {"uuid", toUpperAscii(kEnrolledUuid)}}));
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(live_.Cloud, (CloudConfig{true, kEnrolledUuid}));
    // The enrollment asks for the initial cursor and the restore does not; the switch-off between
    // them leaves no entry.
    EXPECT_EQ(deviceCalls_, (std::vector<bool>{true, false}));
}

TEST_F(CloudEndpoint, ASaveThatFailsAfterAnEnrollmentKeepsTheLiveConfigurationAndNamesTheUuid) {
    FakeCloud fake(json{{"enrollUuid", kEnrolledUuid}});
    UseCloudServiceForTests(serviceOf(fake));
    // The service accepts the code before the save is tried, so the failure falls between an
    // enrollment that exists there and a configuration that does not know it.
    saveError_ = "disk full";
    Config before = live_;
    auto answer = configure(pageRequest({{"action", "enroll"}, {"code", "ENROLL-OK"}}));
    EXPECT_EQ(answer.status, 500);
    // The UUID is named because the live configuration stays without it, and the user has to type
    // it in for a restore.
    EXPECT_EQ(errorOf(answer),
              "Configurația nu poate fi salvată. Ștergeți dispozitivul din contul web și reluați "
              "înrolarea cu un cod nou. UUID-ul noii înrolări este " +
                  kEnrolledUuid +
                  "; cu el puteți restaura înrolarea după ce configurația poate fi salvată.");
    EXPECT_EQ(live_, before);
    // The key that the restore needs is kept.
    EXPECT_TRUE(LoadKey("cloud-private.pem").ok());

    // A failed save of the switch says nothing of a UUID.
    live_.Cloud = {true, kEnrolledUuid};
    // The live section was set by hand, since the failed enrollment left it unchanged. saveError_
    // is still set, so this save fails too.
    auto off = configure(pageRequest({{"action", "toggle"}, {"enabled", false}}));
    EXPECT_EQ(off.status, 500);
    EXPECT_EQ(errorOf(off), "Configurația nu poate fi salvată. Ștergeți dispozitivul din contul "
                            "web și reluați înrolarea cu un cod nou.");
    // The switch takes effect after a successful save, so a failed one leaves Cloud on.
    EXPECT_TRUE(live_.Cloud.Active);
}

} // namespace
