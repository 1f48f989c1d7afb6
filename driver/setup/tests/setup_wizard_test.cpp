// The first-run wizard's handlers: its page while the marker is pending, the completion with
// its port, run-mode and validation rules, and the close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_server_fixture.h"

namespace morvane::setup {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts each test with the first-run marker set both in memory and in config.json, and builds the
// server only after that. Tests may still change cfg_ or s_ before a request, and the handlers see
// those changes.
class Wizard : public ConfigServerFixture {
protected:
    void SetUp() override {
        ConfigServerFixture::SetUp();
        cfg_.InitialSetup.emplace();
        ASSERT_TRUE(cfg_.SaveTo("config.json").ok());
        makeServer(true);
    }
    // The equipment type carries spaces and a capital on purpose: " Datecs " must be saved as
    // "datecs". The baud rate is sent as text and saved as the number 57600.
    Fields completion(const std::string &transport, const std::string &port,
                      const std::string &runMode, const std::string &directory = "bonuri") {
        return {{"port", port},         {"transport", transport}, {"equipment_type", " Datecs "},
                {"baud_rate", "57600"}, {"run_mode", runMode},    {"receipt_directory", directory}};
    }
};

TEST_F(Wizard, ThePageShowsTheDeviceStateItKnows) {
    auto w = call("GET", "/setup");
    ASSERT_EQ(w.status, 200);
    EXPECT_THAT(w.body, HasSubstr("<title>Configurare inițială Morvane</title>"));
    EXPECT_THAT(w.body, HasSubstr("Dispozitivul nu a fost încă detectat"));
    EXPECT_THAT(w.body, HasSubstr("<script src=\"/assets/setup.js\"></script>"));

    s_->InitialDetectionError = "echipamentul nu a raspuns la comanda de identificare";
    w = call("GET", "/setup");
    EXPECT_THAT(w.body, HasSubstr("Dispozitivul nu a fost detectat automat"));
    EXPECT_THAT(w.body, HasSubstr("echipamentul nu a raspuns la comanda de identificare"));

    // The detection error from the step before is still set here, so this also shows that a known
    // device is presented even when an error is present.
    s_->InitialDetectedDevice = DetectedDevice{"/dev/ttyUSB0", "datecs", 115200, "DP-25", "DT123"};
    w = call("GET", "/setup");
    EXPECT_THAT(w.body, HasSubstr("Dispozitivul este conectat"));
    EXPECT_THAT(w.body, HasSubstr("DP-25 · seria DT123 · /dev/ttyUSB0 · 115200 baud"));
    EXPECT_THAT(w.body, HasSubstr("\"detected\": {\"port\": \"/dev/ttyUSB0\""));
}

TEST_F(Wizard, CompletionRulesForPortAndRunMode) {
    struct Case {
        const char *name;
        Fields form;
        int status;
        const char *text; // in the answer
        const char *port; // saved, "" when nothing is saved
    } cases[] = {
        {"address under serial", completion("serial", "192.168.1.50:3999", "individual"), 200,
         "Mod Individual", "tcp://192.168.1.50:3999"},
        {"tcp before a serial name", completion("tcp", "COM3", "individual"), 422,
         "Configuratia nu este valida: ", ""},
        {"no run mode", completion("serial", "/dev/ttyUSB0", "rezident"), 422,
         "Selectati modul de rulare al driverului.", ""},
        {"resident without folder", completion("serial", "/dev/ttyUSB0", "resident", "  "), 422,
         "Configuratia nu este valida: directorul de bonuri nu a fost specificat", ""},
    };
    const std::string before = readFile("config.json");
    for (const auto &c : cases) {
        auto w = postForm("/setup", c.form);
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_THAT(w.body, HasSubstr(c.text)) << c.name;
        if (*c.port) {
            EXPECT_EQ(savedConfig()["echipament"]["port"], c.port) << c.name;
            break; // the wizard is done now
        }
        EXPECT_EQ(readFile("config.json"), before) << c.name;
        EXPECT_TRUE(cfg_.RequiresInitialSetup()) << c.name;
    }
}

TEST_F(Wizard, CompletionSavesTheChoicesWithoutTheMarkerAndEndsTheWizard) {
    // Set in memory only, after SetUp wrote the file. Finding it in the saved file later shows
    // that the save starts from cfg_, and that the folder sent with the form ("ignorat") is not
    // taken in embedded mode.
    cfg_.Rulare->DirectorBonuri = "bonuri-vechi";
    auto w = postForm("/setup", completion("serial", "/dev/ttyUSB0", "embedded", "ignorat"));
    ASSERT_EQ(w.status, 200);
    EXPECT_THAT(w.body, HasSubstr("Configurarea este gata"));
    EXPECT_THAT(w.body, HasSubstr("Mod Embedded"));
    EXPECT_THAT(w.body, HasSubstr("Deschide Swagger"));
    EXPECT_THAT(w.body, Not(HasSubstr("setup.js")));
    auto saved = savedConfig();
    // The marker has to go from three places: the file here, then the configuration in memory and
    // the server's own flag below. One left behind would make them disagree on whether the wizard
    // is still pending.
    EXPECT_FALSE(saved.contains("initialSetup"));
    EXPECT_EQ(saved["echipament"]["tipEchipament"], "datecs");
    EXPECT_EQ(saved["echipament"]["baudRate"], 57600);
    EXPECT_EQ(saved["rulare"]["embedded"], true);
    EXPECT_EQ(saved["rulare"]["directorBonuri"], "bonuri-vechi");
    EXPECT_FALSE(cfg_.RequiresInitialSetup());
    EXPECT_FALSE(s_->InitialSetup);
    EXPECT_THAT(sink_->text(), HasSubstr("Configurarea initiala a fost finalizata"));

    // Once the wizard is done, both methods on /setup only redirect. The POST carries another
    // port, COM9, so an unchanged file proves that a late form cannot overwrite the finished
    // configuration.
    const std::string after = readFile("config.json");
    for (const char *method : {"GET", "POST"}) {
        auto again = method == std::string("GET")
                         ? call("GET", "/setup")
                         : postForm("/setup", completion("serial", "COM9", "individual"));
        EXPECT_EQ(again.status, 303) << method;
        EXPECT_EQ(again.headers.Get("Location"), "/") << method;
    }
    EXPECT_EQ(readFile("config.json"), after);
    // The redirect's target must answer by itself and not send the browser back to /setup.
    EXPECT_EQ(call("GET", "/").status, 200);
}

TEST_F(Wizard, ResidentModeTakesTheWatchedFolder) {
    auto w = postForm("/setup", completion("tcp", "10.0.0.5", "resident", " C-bonuri "));
    ASSERT_EQ(w.status, 200);
    EXPECT_THAT(w.body, HasSubstr("Mod Rezident"));
    EXPECT_THAT(w.body, HasSubstr("Driverul va monitoriza directorul <code>C-bonuri</code>."));
    auto saved = savedConfig();
    EXPECT_EQ(saved["echipament"]["port"], "tcp://10.0.0.5");
    EXPECT_EQ(saved["rulare"]["rezident"], true);
    EXPECT_EQ(saved["rulare"]["directorBonuri"], "C-bonuri");
}

TEST_F(Wizard, AFailedSaveShowsItsErrorAndKeepsTheMarker) {
    // Takes the place of the real save and always fails. The marker in memory and the server's
    // flag must both survive that, so the user can correct the cause and send the form again.
    s_->SaveConfig = [](const Config &) { return Status(Error("acces refuzat")); };
    auto w = postForm("/setup", completion("serial", "/dev/ttyUSB0", "individual"));
    EXPECT_EQ(w.status, 422);
    EXPECT_THAT(w.body, HasSubstr("Configuratia nu a putut fi salvata: acces refuzat"));
    EXPECT_TRUE(cfg_.RequiresInitialSetup());
    EXPECT_TRUE(s_->InitialSetup);
}

TEST_F(Wizard, CloseShowsTheStoppedPageThenEndsTheProcess) {
    auto w = postForm("/setup/close", {});
    ASSERT_EQ(w.status, 200);
    EXPECT_THAT(w.body, HasSubstr("Morvane s-a oprit"));
    EXPECT_THAT(w.body, HasSubstr("<strong>PORNESTE_MORVANE.sh</strong>"));
    EXPECT_THAT(w.body, HasSubstr("<strong>scurtaturi/start_web_config_local.sh</strong>"));
    // The page is answered first and the exit is left to a task that runs afterwards. The list
    // must hold a single 0: one exit, with the success code.
    EXPECT_EQ(exitsAfterTask(), std::vector<int>{0});
}

TEST_F(Wizard, ConfigurationTextsStayTextInTheWizardToo) {
    cfg_.Rulare->DirectorBonuri = "</script><script>alert(1)</script>";
    cfg_.Echipament->Port = "\"><b>x";
    auto w = call("GET", "/setup");
    ASSERT_EQ(w.status, 200);
    EXPECT_THAT(w.body, Not(HasSubstr("<script>alert(1)")));
    EXPECT_THAT(w.body, Not(HasSubstr("<b>x")));
    // The data block for the script holds the text as a JSON text.
    EXPECT_THAT(w.body, HasSubstr("{\"port\": \"\\\"\\u003e\\u003cb\\u003ex\""));
}

TEST(NormalizeSetupPort, AddsTheSchemeToAnAddressWithOnePort) {
    struct Case {
        const char *in, *out;
    } cases[] = {{" 192.168.1.50:3999 ", "tcp://192.168.1.50:3999"},
                 {"COM3", "COM3"},
                 {"tcp://10.0.0.1:4000", "tcp://10.0.0.1:4000"},
                 {"fe80::1", "fe80::1"},
                 {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(normalizeSetupPort(c.in), c.out) << c.in;
}

} // namespace
} // namespace morvane::setup
