// Enrollment and restore against the fake cloud service, in a working directory of the test's
// own: the key files, the cloud section, and what every failure leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "cloud_test_support.h"
#include "morvane/cloud/enrollment.h"
#include "morvane/cloud/keys.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/util/crypto.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using namespace morvane::cloud::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Calls Enroll and RestoreEnrollment in the test process and checks the returned warning or error,
// the cloud section, the key files and the requests received. The fixture directs the cloud code
// to a fake service and keeps one configuration and one device request, which both helpers pass
// on. A new key waits in cloud-private.pending.pem while the service is asked and ends up in
// cloud-private.pem after a success. A restore signs a heartbeat with a stored key, so the tests
// for it depend on which files exist and which public key the service knows.
class Enrollment : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = std::make_unique<FakeCloud>(json{{"enrollUuid", kEnrolledUuid}});
        // Needs the fake from the line above, as the pointer is dereferenced here.
        UseCloudServiceForTests(serviceOf(*fake_));
        cfg_ = DefaultConfig();
        cfg_.Rulare->Rezident = true;
        request_.device.serialNumber = "DT100001";
        request_.device.model = "datecs | DP-25";
        request_.initialCursor.documentNumber = 17;
    }

    // The text in a successful result is the clock warning, empty when there is nothing to say.
    // The enrollment itself is written into cfg_.
    Result<std::string> enroll(std::string_view code) {
        return Enroll(Context::Background(), cfg_, code, request_);
    }
    Result<std::string> restore(std::string_view uuid) {
        return RestoreEnrollment(Context::Background(), cfg_, uuid, request_);
    }
    // Adds the UUID to whatever a case sets, so that a case with a fault or a clock offset differs
    // from a good enrollment in that setting alone.
    void control(json c) {
        c["enrollUuid"] = kEnrolledUuid;
        fake_->control(c);
    }

    InTempDir dir_;
    std::unique_ptr<FakeCloud> fake_;
    Config cfg_;
    EnrollmentRequest request_;
};

TEST_F(Enrollment, ACodeMakesAKeyPairSendsItsPublicHalfAndSetsTheCloudSection) {
    // Blanks and a tab around the code; the request body below carries it without them.
    auto warning = enroll("  ENROLL-OK \t");
    ASSERT_TRUE(warning.ok()) << warning.error().text();
    EXPECT_EQ(*warning, "");
    EXPECT_EQ(cfg_.Cloud, (CloudConfig{true, kEnrolledUuid}));

    auto key = LoadKey("cloud-private.pem");
    ASSERT_TRUE(key.ok()) << key.error().text();
    struct stat st = {};
    ASSERT_EQ(::stat("cloud-private.pem", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists("cloud-private.pending.pem"));

    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const CloudRequest &r = requests[0];
    EXPECT_EQ(r.path, "/driver_api/v1/enrollments");
    EXPECT_EQ(r.signature, "valid");
    // The device has no UUID before the answer, so the header is empty and the User-Agent says
    // "unassigned".
    EXPECT_EQ(r.header("X-Morvane-Device-UUID"), "");
    EXPECT_EQ(r.header("User-Agent"), "Morvane/2.0.1 (data-driver; enrollment=unassigned)");
    json body = r.json();
    EXPECT_EQ(body["code"], "ENROLL-OK");
    // The public key is worked out again from the saved file, which proves that the stored key is
    // the one the service was told of.
    EXPECT_EQ(body["publicKey"], Base64Encode(morvane::util::Ed25519PublicKey(*key)));
    EXPECT_EQ(body["device"]["model"], "datecs | DP-25");
    EXPECT_EQ(body["initialCursor"]["documentNumber"], 17);
}

TEST_F(Enrollment, AFailedEnrollmentLeavesTheCloudSectionAndOnlyThePendingKey) {
    // Has a UUID of its own and is switched off, so a failure that cleared the section or filled
    // in the new UUID would both be seen.
    const CloudConfig before{false, "ffffffff-ffff-4fff-8fff-ffffffffffff"};
    struct Case {
        const char *name;
        json control;
        std::string code;
        std::string error; // or its beginning
        bool pending;      // the pending key file was written
    } cases[] = {
        {"a code the service refuses", json::object(), "OLD-CODE",
         "cloud HTTP 400 (invalid_enrollment_code): " +
             friendlyHTTPErrorMessage("invalid_enrollment_code"),
         true},
        {"an answer with an invalid UUID",
         {{"faults", {{{"kind", "answer"}, {"body", {{"deviceUuid", "not-a-uuid"}}}}}}},
         "ENROLL-OK",
         "serverul a returnat un UUID invalid",
         true},
        {"an unsigned answer",
         {{"faults", {{{"kind", "unsigned"}}}}},
         "ENROLL-OK",
         "verify cloud response: unknown cloud response signing key: ",
         true},
        {"an answer signed over another request",
         {{"faults", {{{"kind", "other_request"}}}}},
         "ENROLL-OK",
         "verify cloud response: invalid cloud response signature: ",
         true},
        {"no connection",
         {{"faults", {{{"kind", "drop"}}}}},
         "ENROLL-OK",
         "cloud connection unavailable: ",
         true},
        {"a code of blanks", json::object(), " \t ", "introduceti codul temporar", false},
    };
    for (const auto &c : cases) {
        // Clears what the row before left, so the file's presence afterwards tells about this row.
        // Removing a file that is not there is no error.
        fs::remove("cloud-private.pending.pem");
        control(c.control);
        cfg_.Cloud = before;
        auto r = enroll(c.code);
        ASSERT_FALSE(r.ok()) << c.name;
        // Several of these texts go on with details, so the beginning is compared.
        EXPECT_THAT(r.error().text(), StartsWith(c.error)) << c.name;
        EXPECT_EQ(cfg_.Cloud, before) << c.name;
        EXPECT_FALSE(fs::exists("cloud-private.pem")) << c.name;
        // The pending key is there once a request has been tried, whatever went wrong with it; the
        // blank code is refused before a key is made.
        EXPECT_EQ(fs::exists("cloud-private.pending.pem"), c.pending) << c.name;
    }
}

TEST_F(Enrollment, AKeyFileThatCannotBeWrittenKeepsTheUuidInTheErrorAndARestoreFinishesIt) {
    // A directory under the key file's name blocks the last step, when the service has already
    // accepted the code.
    fs::create_directory("cloud-private.pem");
    auto failed = enroll("ENROLL-OK");
    ASSERT_FALSE(failed.ok());
    // The error has to carry the UUID, since the cloud section stays inactive and the user needs
    // it for the restore.
    EXPECT_THAT(failed.error().text(),
                StartsWith("inrolarea a reusit (UUID " + kEnrolledUuid +
                           "), dar cheia Cloud nu a putut fi salvata; restaurati cu acest UUID: "));
    EXPECT_FALSE(cfg_.Cloud.Active);
    // The pending file still holds the key that the service knows; losing it would make the
    // enrollment impossible to restore.
    auto pending = LoadKey("cloud-private.pending.pem");
    ASSERT_TRUE(pending.ok());

    // Frees the name again; remove also takes away an empty directory.
    fs::remove("cloud-private.pem");
    auto restored = restore("  " + toUpperAscii(kEnrolledUuid) + " ");
    ASSERT_TRUE(restored.ok()) << restored.error().text();
    EXPECT_EQ(cfg_.Cloud, (CloudConfig{true, kEnrolledUuid}));
    // The restore moves the same key to its final name and makes no new one, because the service
    // would not know it.
    EXPECT_EQ(*LoadKey("cloud-private.pem"), *pending);
    EXPECT_FALSE(fs::exists("cloud-private.pending.pem"));
    auto last = fake_->requests().back();
    EXPECT_EQ(last.path, "/driver_api/v1/heartbeat");
    EXPECT_EQ(last.header("X-Morvane-Device-UUID"), kEnrolledUuid);
    // The heartbeat body holds the device description and nothing else, so the initial cursor of
    // request_ is not sent.
    EXPECT_EQ(last.json(),
              json::parse(R"({"device":)" + *EncodeRecord(request_.device.toJson()) + "}"));
}

TEST_F(Enrollment, ARestoreTriesTheKeyFileFirstThenThePendingKey) {
    std::string current = *morvane::util::GenerateEd25519Key(),
                pending = *morvane::util::GenerateEd25519Key();
    ASSERT_TRUE(SaveKey("cloud-private.pem", current).ok());
    ASSERT_TRUE(SaveKey("cloud-private.pending.pem", pending).ok());

    // The service knows the pending key only.
    control(
        {{"devices", {{kEnrolledUuid, Base64Encode(morvane::util::Ed25519PublicKey(pending))}}}});
    ASSERT_TRUE(restore(kEnrolledUuid).ok());
    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request is signed with the key file's key and refused; the second uses the pending
    // key and passes.
    EXPECT_EQ(requests[0].signature, "invalid");
    EXPECT_EQ(requests[1].signature, "valid");
    // The accepted pending key has replaced the old key file, and its own file is gone.
    EXPECT_EQ(*LoadKey("cloud-private.pem"), pending);
    EXPECT_FALSE(fs::exists("cloud-private.pending.pem"));

    // A key file the service accepts stays, and so does a pending key beside it.
    ASSERT_TRUE(SaveKey("cloud-private.pending.pem", current).ok());
    ASSERT_TRUE(restore(kEnrolledUuid).ok());
    EXPECT_EQ(*LoadKey("cloud-private.pem"), pending);
    // The first key is accepted, so the pending file is neither used nor removed.
    EXPECT_EQ(*LoadKey("cloud-private.pending.pem"), current);
}

TEST_F(Enrollment, ARefusedRestoreLeavesTheCloudSectionAsItWas) {
    std::string key = *morvane::util::GenerateEd25519Key();
    // Rows with "devices" give the service this public key, so their signature passes and the
    // refusal comes from the answer. The row without it ends at HTTP 401.
    json known = {{kEnrolledUuid, Base64Encode(morvane::util::Ed25519PublicKey(key))}};
    struct Case {
        const char *name;
        bool keyFile;
        // What the service does in this row: a suspended status and a polling interval of 5
        // seconds lead to the same error, as a restore demands an active device and intervals
        // within bounds.
        json control;
        std::string uuid;
        std::string error;
    } cases[] = {
        {"no key on this computer", false, json::object(), kEnrolledUuid,
         "cheia Cloud locala nu mai este disponibila; folositi un cod nou de inrolare"},
        {"not a UUID", true, json::object(), "0b5e7f9a", "UUID-ul de inrolare nu este valid"},
        {"an enrollment the service does not know", true, json::object(), kEnrolledUuid,
         "UUID-ul nu a putut fi verificat: cloud HTTP 401 (invalid_signature): " +
             friendlyHTTPErrorMessage("invalid_signature")},
        {"an enrollment that is not active",
         true,
         {{"devices", known}, {"heartbeat", {{"status", "suspended"}}}},
         kEnrolledUuid,
         "UUID-ul nu apartine unui dispozitiv Cloud activ"},
        {"intervals out of their bounds",
         true,
         {{"devices", known}, {"heartbeat", {{"pollingIntervalInSeconds", 5}}}},
         kEnrolledUuid,
         "UUID-ul nu apartine unui dispozitiv Cloud activ"},
        {"an unsigned answer",
         true,
         {{"devices", known}, {"faults", {{{"kind", "unsigned"}}}}},
         kEnrolledUuid,
         "UUID-ul nu a putut fi verificat: verify cloud response: unknown cloud response signing "
         "key: " +
             ErrUnsignedResponse.text()},
    };
    for (const auto &c : cases) {
        // Each row states in keyFile whether there is a key, so the one from the row before must
        // go first.
        fs::remove("cloud-private.pem");
        if (c.keyFile) {
            ASSERT_TRUE(SaveKey("cloud-private.pem", key).ok());
        }
        control(c.control);
        // Reset for each row, so a section filled in by a refused restore would be seen at the end
        // of the loop.
        cfg_.Cloud = {false, ""};
        auto r = restore(c.uuid);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        EXPECT_EQ(cfg_.Cloud, (CloudConfig{false, ""})) << c.name;
    }
}

TEST_F(Enrollment, AComputerClockAnHourBehindIsCorrectedAndNamedInTheWarning) {
    // The service is 3600 seconds ahead, so the computer appears behind and the warning says "în
    // urmă".
    control({{"clockOffset", 3600}});
    auto warning = enroll("ENROLL-OK");
    ASSERT_TRUE(warning.ok()) << warning.error().text();
    // The time between the two clock readings can shift the rounded difference, so a second either
    // side of one hour is accepted.
    EXPECT_TRUE(std::regex_search(*warning, std::regex("^Ceasul calculatorului este cu "
                                                       "(59m59s|1h0m0s|1h0m1s) în urmă")))
        << *warning;
    // Two requests, where the enrollment with both clocks in step above took one.
    EXPECT_EQ(fake_->requests().size(), 2u);
    EXPECT_TRUE(cfg_.Cloud.Active);
}

} // namespace
