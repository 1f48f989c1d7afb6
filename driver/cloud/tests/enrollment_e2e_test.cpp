// `morvane -cloud` as a shop runs it: the test build of the driver in a temporary working
// directory, against the device simulator executable and the fake cloud service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "cloud_test_support.h"
#include "morvane/cloud/keys.h"
#include "morvane/core/encoding.h"
#include "morvane/testing/driver_fixture.h"
#include "morvane/util/crypto.h"

namespace {

using namespace morvane::cli::testing;
using morvane::cloud::testing::journalOf;
using morvane::testing::FakeCloud;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the driver with -cloud as a separate process and judges it from outside: exit code, output,
// config.json, key files and the requests that arrive at the fake service. The fixture tells the
// fake which UUID to give out and writes a service file, whose path the cloud helper passes in an
// environment variable. A test first calls configure, then cloud, and then reads the results back
// from disk and from the fake. Several runs in one test share the directory, so a later run finds
// the files of an earlier one.
const std::string kEnrolledUuid = "0b5e7f9a-3c1d-4e2f-8a9b-1c2d3e4f5a6b";

class CloudEnrollmentRun : public DriverFixture {
protected:
    void SetUp() override {
        // An override replaces the base version, so without this call the preparation of
        // DriverFixture would be skipped.
        DriverFixture::SetUp();
        fake_.control({{"enrollUuid", kEnrolledUuid}});
        fake_.writeServiceFile(dir_ / "cloud-service.json");
    }
    // Taken by value, so -cloud can be put in front without changing the caller's list; the case
    // table below passes const ones.
    Finished cloud(std::vector<std::string> args) {
        args.insert(args.begin(), "-cloud");
        return run(args, {"MORVANE_TEST_CLOUD_SERVICE=" + (dir_ / "cloud-service.json").string()});
    }
    // Reads the file again at each call, so it shows what the last run or the test itself left
    // there.
    json cloudSection() { return json::parse(readFile(dir_ / "config.json"))["cloud"]; }
    bool exists(const char *name) { return std::filesystem::exists(dir_ / name); }

    FakeCloud fake_;
};

TEST_F(CloudEnrollmentRun, ACodeEnrollsTheDeviceFromItsLastJournalDocumentAndARestoreReattachesIt) {
    // The journal made by journalOf(4) is where the initial cursor comes from: the request below
    // has to name document 4.
    configure({{"rulare", {{"rezident", true}}}}, "datecs",
              {{"state", {{"journal", journalOf(4)}}}});
    // The blanks belong to the argument; the code in the request body shows that they are trimmed.
    auto enrolled = cloud({"-code= ENROLL-OK "});
    ASSERT_EQ(enrolled.code, 0) << enrolled.err;
    EXPECT_THAT(enrolled.out,
                HasSubstr("Inrolarea Cloud a fost finalizata cu succes pentru UUID-ul " +
                          kEnrolledUuid + ".\n"));
    EXPECT_EQ(cloudSection(), (json{{"active", true}, {"enrollmentUUID", kEnrolledUuid}}));
    struct stat st = {};
    ASSERT_EQ(::stat((dir_ / "cloud-private.pem").c_str(), &st), 0);
    // The mask keeps the special bits as well as the permissions, so the file must be readable and
    // writable by its owner and carry nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // After a success the key is left under its final name alone.
    EXPECT_FALSE(exists("cloud-private.pending.pem"));

    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].signature, "valid");
    json body = requests[0].json();
    EXPECT_EQ(body["code"], "ENROLL-OK");
    EXPECT_EQ(body["initialCursor"]["documentNumber"], 4);
    // The value depends on the moment of the run, so its form is checked: regex_match needs the
    // whole text to fit, which rules out a zone suffix.
    EXPECT_TRUE(std::regex_match(body["initialDeviceTimestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    EXPECT_EQ(body["device"]["serialNumber"], "DT100001");
    EXPECT_THAT(body["device"]["model"].get<std::string>(), StartsWith("datecs | "));
    // Follows the configuration: rezident gives "resident" here, and the clock test below gets
    // "embedded".
    EXPECT_EQ(body["device"]["runMode"], "resident");
    EXPECT_EQ(body["device"]["osName"], "linux");
    EXPECT_EQ(body["device"]["driverVersion"], "2.0.1");
    auto key = morvane::cloud::LoadKey((dir_ / "cloud-private.pem").string());
    ASSERT_TRUE(key.ok());
    // Ties the request to the disk: the public key that was sent belongs to the private key in the
    // file.
    EXPECT_EQ(body["publicKey"], morvane::Base64Encode(morvane::util::Ed25519PublicKey(*key)));
    // The private key is never logged or shown.
    std::string seed = morvane::Base64Encode(key->substr(0, 32));
    // The log and both output streams are joined, so one search covers all three.
    EXPECT_THAT(readFile(dir_ / "morvane.log") + enrolled.out + enrolled.err,
                ::testing::Not(HasSubstr(seed)));

    // Switched off by hand, then restored with the UUID in upper case.
    json cfg = json::parse(readFile(dir_ / "config.json"));
    // The UUID is emptied too, so the restore has to take it from the command line. The key file
    // stays, because a restore cannot work without a key.
    cfg["cloud"] = {{"active", false}, {"enrollmentUUID", ""}};
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the driver starts again.
    std::ofstream(dir_ / "config.json") << cfg.dump(2);
    std::string upper = kEnrolledUuid;
    for (auto &c : upper)
        c = static_cast<char>(toupper(c));
    auto restored = cloud({"-uuid=" + upper});
    ASSERT_EQ(restored.code, 0) << restored.err;
    EXPECT_EQ(cloudSection(), (json{{"active", true}, {"enrollmentUUID", kEnrolledUuid}}));
    // The fake still lists the earlier enrollment, so the restore's request is the last one.
    auto heartbeat = fake_.requests().back();
    EXPECT_EQ(heartbeat.path, "/driver_api/v1/heartbeat");
    EXPECT_EQ(heartbeat.signature, "valid");
    // Sent in lower case although the argument was in upper case.
    EXPECT_EQ(heartbeat.header("X-Morvane-Device-UUID"), kEnrolledUuid);
}

TEST_F(CloudEnrollmentRun, AClockWarningFollowsTheSuccessLineOnStandardError) {
    configure({{"rulare", {{"embedded", true}}}});
    // The service's clock is an hour behind, so the computer appears ahead of it and the warning
    // says "înainte".
    fake_.control({{"enrollUuid", kEnrolledUuid}, {"clockOffset", -3600}});
    auto r = cloud({"-code=ENROLL-OK"});
    // A wrong clock is worth a warning, not a failure: the run still ends with 0.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Ceasul calculatorului este cu "));
    EXPECT_THAT(r.err, HasSubstr(" înainte față de ora serverului Morvane."));
    EXPECT_EQ(fake_.requests().at(0).json()["device"]["runMode"], "embedded");
}

TEST_F(CloudEnrollmentRun, RefusalsEndWithExitCodeTwoAndLeaveTheConfigurationAlone) {
    configure({{"rulare", {{"rezident", true}}}});
    // Kept as text, so that even a rewrite with the same values but another layout would be
    // noticed.
    std::string before = readFile(dir_ / "config.json");
    struct Case {
        const char *name;
        json control;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"a code the service refuses",
         {},
         {"-code=OLD"},
         "Inrolarea Cloud a esuat: cloud HTTP 400 (invalid_enrollment_code): Codul temporar de "
         "înrolare este invalid, expirat sau a fost deja folosit. Generați un cod nou din Cloud și "
         "încercați din nou.\n"},
        {"an answer without signature",
         {{"faults", {{{"kind", "unsigned"}}}}},
         {"-code=ENROLL-OK"},
         "Inrolarea Cloud a esuat: verify cloud response: unknown cloud response signing key: "
         "raspunsul serverului Cloud nu are semnatura asteptata\n"},
        {"a too many requests answer",
         {{"faults", {{{"kind", "too_many_requests"}}}}},
         {"-code=ENROLL-OK"},
         "Inrolarea Cloud a esuat: Prea multe cereri către serverul Morvane. Încercați din nou "
         "peste un minut.\n"},
        {"a restore without a local key",
         {},
         {"-uuid=" + kEnrolledUuid},
         "Inrolarea Cloud a esuat: cheia Cloud locala nu mai este disponibila; folositi un cod "
         "nou de inrolare\n"},
    };
    for (const auto &c : cases) {
        // A row that gives {} has a null json here; it is made an object before the UUID is added.
        json control = c.control.is_null() ? json::object() : c.control;
        control["enrollUuid"] = kEnrolledUuid;
        fake_.control(control);
        // A refused code can leave a pending key behind. The restore row would find it and try it,
        // instead of failing for want of a key.
        std::filesystem::remove(dir_ / "cloud-private.pending.pem");
        auto r = cloud(c.args);
        EXPECT_EQ(r.code, 2) << c.name;
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
        EXPECT_EQ(readFile(dir_ / "config.json"), before) << c.name;
        // The final key name must not appear after a refusal, whether the service, the signature
        // check or the missing key caused it.
        EXPECT_FALSE(exists("cloud-private.pem")) << c.name;
    }
}

TEST_F(CloudEnrollmentRun, AConfigurationThatCannotCarryTheCloudIsRefusedBeforeTheDevice) {
    configure();
    // The code itself would be accepted, so the refusal comes from the configuration, which has
    // neither of the two run modes.
    auto neither = cloud({"-code=ENROLL-OK"});
    EXPECT_EQ(neither.code, 2);
    EXPECT_EQ(neither.err,
              "Inrolarea Cloud nu poate continua: Cloud necesita modul rezident sau embedded\n");
    // The run mode is now in order, which lets the check of the device type be the one that
    // refuses.
    configure({{"rulare", {{"rezident", true}}},
               {"echipament", {{"tipEchipament", "daisy"}, {"port", "/dev/ttyS9"}}}});
    auto daisy = cloud({"-code=ENROLL-OK"});
    EXPECT_EQ(daisy.code, 2);
    EXPECT_EQ(
        daisy.err,
        "Inrolarea Cloud nu poate continua: Cloud necesita un echipament Datecs configurat\n");
    // The counter covers both runs: neither opened the device, and the next line shows that
    // neither called the service.
    EXPECT_EQ(sim_->control({{"op", "stats"}})["stats"]["connects"], 0);
    EXPECT_TRUE(fake_.requests().empty());
}

} // namespace
