// The JSON endpoints of the configuration server: the port list, detection and verification
// against the device simulator on a pseudo-terminal, the device lock they take, the bodies they
// refuse, and the cloud endpoint around the cloud's part of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cloud_stand_in.h"
#include "config_server_fixture.h"
#include "morvane/device/device_lock.h"
#include "morvane/testing/setup/detection_fixture.h"

namespace morvane::setup {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks the content type and the final newline along with each JSON answer it decodes. These
// checks do not stop the test, but a body that is not JSON makes parse throw, which fails it.
nlohmann::json bodyOf(const http::RecordingWriter &w) {
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(w.body.ends_with("\n"));
    return nlohmann::json::parse(w.body);
}

// Sends requests to the fixture's server while a simulated Datecs device listens on a
// pseudo-terminal, so the endpoints do their real serial exchange.
class Endpoints : public ConfigServerFixture {
protected:
    std::string tty() { return dir_ / "ttyDEVICE"; }
    // The caller keeps the returned server alive for as long as its requests need a device to
    // answer.
    std::unique_ptr<devsim::Server> device() {
        return simulatorOnPty(devsim::Family::Datecs, tty(), 115200);
    }
    // Model and serial number come from the simulator's own state, so the comparison shows that
    // they were read over the port and not filled in.
    nlohmann::json expectedDevice(devsim::Server &sim) {
        auto state = sim.state();
        return {{"port", tty()},
                {"equipment_type", "datecs"},
                {"baud_rate", 115200},
                {"model", state["modelName"]},
                {"serial_number", state["serialNumber"]}};
    }
};

TEST_F(Endpoints, ThePortListNamesTheConfiguredPort) {
    {
        // The names are given out of order to show that the endpoint sorts them. Each replacement
        // lives in its own block and ends before the next one is made.
        ReplacedPorts ports({"/dev/ttyUSB1", "/dev/ttyS0"});
        auto w = call("GET", "/api/config/ports");
        ASSERT_EQ(w.status, 200);
        EXPECT_EQ(bodyOf(w),
                  nlohmann::json::parse(
                      R"({"ports":["/dev/ttyS0","/dev/ttyUSB1"],"configured_port":"/dev/ttyS7"})"));
    }
    {
        ReplacedPorts none(std::vector<std::string>{});
        // Compared as raw text: an empty list must be written as [] and the configured port is
        // named even when it is not among the ports.
        EXPECT_EQ(call("GET", "/api/config/ports").body,
                  "{\"ports\":[],\"configured_port\":\"/dev/ttyS7\"}\n");
    }
    ReplacedPorts broken([] { return Result<std::vector<std::string>>(Error("sysfs lipseste")); });
    auto w = call("GET", "/api/config/ports");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(bodyOf(w)["error"], "Porturile seriale nu au putut fi enumerate: sysfs lipseste");
}

// Plants an old error first, because a successful detection must both store the device and clear
// the error the wizard would otherwise still show.
TEST_F(Endpoints, DetectionFindsTheDeviceAndTheWizardRemembersIt) {
    auto sim = device();
    ReplacedPorts ports({tty()});
    s_->InitialSetup = true;
    s_->InitialDetectionError = "o eroare mai veche";
    // Detection accepts an empty body, while verification refuses one with status 400.
    auto w = postJson("/api/config/detect-device", "");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(bodyOf(w), expectedDevice(*sim));
    ASSERT_TRUE(s_->InitialDetectedDevice.has_value());
    EXPECT_EQ(s_->InitialDetectedDevice->Port, tty());
    EXPECT_EQ(s_->InitialDetectionError, "");
    EXPECT_THAT(sink_->text(), HasSubstr("Pornire detectare echipament fiscal"));
    EXPECT_THAT(sink_->text(), HasSubstr("Echipament fiscal detectat"));
    EXPECT_THAT(sink_->text(), HasSubstr("[DEBUG-device-detection] TX port="));

    // Without a pending wizard a detection leaves what the wizard shows alone.
    s_->InitialSetup = false;
    // Emptied by hand, so that a device found here afterwards could only come from the second
    // detection.
    s_->InitialDetectedDevice.reset();
    ASSERT_EQ(postJson("/api/config/detect-device", R"({"preferred_port":"x"})").status, 200);
    EXPECT_FALSE(s_->InitialDetectedDevice.has_value());
}

TEST_F(Endpoints, VerificationStoresItsOutcomeForTheWizard) {
    auto sim = device();
    // The simulator speaks Datecs, so a check as Daisy is answered with NAK. The same text must
    // reach the reply and the wizard's stored error.
    auto w = postJson("/api/config/verify-device",
                      R"({"preferred_port":")" + tty() +
                          R"(","equipment_type":"daisy","baud_rate":115200})");
    EXPECT_EQ(w.status, 422);
    std::string error = bodyOf(w)["error"];
    EXPECT_THAT(error, HasSubstr("NAK"));
    EXPECT_EQ(s_->InitialDetectionError, error);

    // The right type on the same port succeeds, which clears the stored error and stores the
    // device.
    w = postJson("/api/config/verify-device",
                 R"({"preferred_port":")" + tty() +
                     R"(","equipment_type":"datecs","baud_rate":115200})");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(bodyOf(w), expectedDevice(*sim));
    EXPECT_EQ(s_->InitialDetectionError, "");
    EXPECT_EQ(s_->InitialDetectedDevice->SerialNumber, std::string(sim->state()["serialNumber"]));
}

TEST_F(Endpoints, ABusyDeviceIsNotProbed) {
    auto sim = device();
    ReplacedPorts ports({tty()});
    // The test takes the device lock itself, so both endpoints find the device in use. Detection
    // reports this as 404 and verification as 422, with the same text.
    LockFile held(device::kDeviceLockFile);
    ASSERT_TRUE(*held.tryLock());
    auto w = postJson("/api/config/detect-device", "{}");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(bodyOf(w)["error"], kDeviceBusyText);
    w = postJson("/api/config/verify-device",
                 R"({"preferred_port":")" + tty() +
                     R"(","equipment_type":"datecs","baud_rate":115200})");
    EXPECT_EQ(w.status, 422);
    EXPECT_EQ(bodyOf(w)["error"], kDeviceBusyText);
    EXPECT_EQ(s_->InitialDetectionError, kDeviceBusyText);
    // Shows that the refusal came before anything was written to the port, not after a failed
    // exchange.
    EXPECT_EQ(sim->stats()["bytesReceived"], 0);

    // A lock given back within the wait lets the check go on.
    std::thread release([&held] {
        // The delay must be shorter than the time the endpoint waits for the lock, yet long enough
        // for the request below to find the lock still held.
        std::this_thread::sleep_for(100ms);
        (void)held.unlock();
    });
    w = postJson("/api/config/verify-device",
                 R"({"preferred_port":")" + tty() +
                     R"(","equipment_type":"datecs","baud_rate":115200})");
    // Joined before anything else, since the thread uses held by reference and a running
    // std::thread must not be destroyed.
    release.join();
    EXPECT_EQ(w.status, 200) << w.body;
}

// Runs each bad request through the router and compares status and text. Bodies that do not decode
// give 400; those that decode but name an unusable network or port give 404, the status of a
// search that failed.
TEST_F(Endpoints, BodiesThatDoNotDecodeAreRefused) {
    struct Case {
        const char *target;
        std::string body;
        // Becomes BodyComplete. No socket is involved here, so the test states by hand that a body
        // was cut short.
        bool complete;
        int status;
        const char *error;
    } cases[] = {
        {"/api/config/detect-device", "[1,2]", true, 400, "Cererea de detectare nu este valida."},
        {"/api/config/detect-device", R"({"baud_rate":-1})", true, 400,
         "Cererea de detectare nu este valida."},
        {"/api/config/detect-device", R"({"preferred_port":3})", true, 400,
         "Cererea de detectare nu este valida."},
        {"/api/config/detect-device", std::string(16385, ' '), false, 400,
         "Cererea de detectare nu este valida."},
        {"/api/config/verify-device", "", true, 400, "Configuratia conexiunii nu este valida."},
        {"/api/config/verify-device", "{", true, 400, "Configuratia conexiunii nu este valida."},
        {"/api/config/detect-network", R"({"tcp_port":"3999"})", true, 400,
         "Cererea de cautare in retea nu este valida."},
        // A named network is checked before any address is tried.
        {"/api/config/detect-network", R"({"network":"8.8.8.0/24"})", true, 404,
         "Reteaua 8.8.8.0/24 nu este o retea locala. Se pot cauta doar retele private (10.x, "
         "172.16-31.x, 192.168.x)."},
        {"/api/config/detect-network", R"({"tcp_port":70000})", true, 404,
         "Portul TCP 70000 nu este valid."},
    };
    for (const auto &c : cases) {
        http::Request r;
        r.Method = "POST";
        r.Target = r.Path = c.target;
        r.Header.Set("Content-Type", "application/json");
        r.Body = c.body;
        r.BodyComplete = c.complete;
        http::RecordingWriter w;
        router_->ServeHTTP(w, r);
        // Only the first 30 characters are printed, which keeps the oversized body out of a
        // failure message.
        EXPECT_EQ(w.status, c.status) << c.target << " " << c.body.substr(0, 30);
        EXPECT_EQ(bodyOf(w)["error"], c.error) << c.target << " " << c.body.substr(0, 30);
    }
}

TEST_F(Endpoints, WithoutTheCloudPartTheCloudEndpointSaysSo) {
    // No CloudConfigure function has been set, so even a well-formed request gets 503.
    auto w = postJson("/api/config/cloud", R"({"action":"toggle","enabled":true})");
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(bodyOf(w)["error"], "Cloud nu este disponibil in aceasta versiune a driverului.");
}

TEST_F(Endpoints, TheCloudEndpointKeepsTheCloudSectionItSaved) {
    s_->CloudConfigure = cloudStandIn();
    auto enroll = [&](const std::string &body) {
        http::Request r;
        r.Method = "POST";
        r.Target = r.Path = "/api/config/cloud";
        r.Header.Set("Content-Type", "application/json");
        r.Header.Set("X-Morvane-Config", "1");
        r.Body = body;
        http::RecordingWriter w;
        router_->ServeHTTP(w, r);
        return w;
    };
    // The spaces around the code are deliberate: they must be trimmed before the comparison.
    auto w = enroll(R"({"action":"enroll","enabled":true,"code":" COD-BUN-123 "})");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(bodyOf(w)["enrollmentUUID"], kEnrolledUuid);
    // The change is checked twice, in the stored file here and in the running configuration below;
    // either one could be missed alone.
    EXPECT_EQ(savedConfig()["cloud"],
              nlohmann::json({{"active", true}, {"enrollmentUUID", kEnrolledUuid}}));
    EXPECT_EQ(cfg_.Cloud.EnrollmentUUID, kEnrolledUuid);

    // Switching off must leave the enrollment in place, which the log lines checked below confirm.
    w = enroll(R"({"action":"toggle","enabled":false,"code":""})");
    ASSERT_EQ(w.status, 200);
    EXPECT_FALSE(cfg_.Cloud.Active);
    EXPECT_EQ(savedConfig()["cloud"]["active"], false);
    EXPECT_THAT(sink_->text(),
                HasSubstr("\"enrollment_uuid\":\"0f8fad5b-d9cb-469f-a165-70867728950e\""));
    EXPECT_THAT(sink_->text(), HasSubstr("Cloud a fost dezactivat; inrolarea ramane, iar "
                                         "reactivarea nu cere un cod nou"));

    // A change the save refused is not kept.
    s_->SaveConfig = [](const Config &) { return Status(Error("disc plin")); };
    // The cloud is off at this point, so Active turning true would show that a change was kept
    // although its save failed.
    w = enroll(R"({"action":"toggle","enabled":true,"code":""})");
    EXPECT_EQ(w.status, 500);
    EXPECT_FALSE(cfg_.Cloud.Active);

    // What the cloud saves is the server's configuration as it is, with the new cloud section.
    s_->SaveConfig = nullptr;
    // Changed in memory only. It reaches the file just when the cloud's save writes the current
    // configuration and not a copy taken earlier.
    cfg_.Rulare->FTPServer = "schimbat.intre.timp:21";
    w = enroll(
        R"({"action":"restore","enabled":true,"code":"","uuid":"ABCDEF01-2345-6789-ABCD-EF0123456789"})");
    ASSERT_EQ(w.status, 200);
    // The UUID was sent in capitals and comes back from the file in lower case.
    EXPECT_EQ(savedConfig()["cloud"]["enrollmentUUID"], "abcdef01-2345-6789-abcd-ef0123456789");
    EXPECT_EQ(savedConfig()["rulare"]["ftpServer"], "schimbat.intre.timp:21");
}

} // namespace
} // namespace morvane::setup
