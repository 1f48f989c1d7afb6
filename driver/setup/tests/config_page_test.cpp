// The configuration page's handlers: the routes, the page, the save of its form with every kind
// of field, the fields the page disables, passwords, refusals, reset and the exit after
// "save_exit".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_server_fixture.h"

namespace morvane::setup {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

class ConfigPage : public ConfigServerFixture {};

TEST_F(ConfigPage, RoutesAnswerTheirMethodsAndEveryOtherPathIsNotFound) {
    struct Case {
        const char *method, *target;
        int status;
        const char *body;  // the start of the body
        const char *allow; // expected Allow header, "" for none
    } cases[] = {
        {"GET", "/nowhere", 404, "404 page not found\n", ""},
        {"PUT", "/", 405, "Method not allowed\n", ""},
        {"GET", "/setup/close", 405, "Metoda nu este permisa.\n", "POST"},
        {"PUT", "/setup", 405, "Metoda nu este permisa.\n", "GET, POST"},
        {"GET", "/setup/other", 404, "404 page not found\n", ""},
        {"GET", "/api/config/detect-device", 405, "{\"error\":\"Metoda nu este permisa.\"}\n",
         "POST"},
        {"POST", "/api/config/ports", 405, "{\"error\":\"Metoda nu este permisa.\"}\n", "GET"},
        {"GET", "/assets/nowhere.js", 404, "404 page not found\n", ""},
        {"GET", "/assets/", 404, "404 page not found\n", ""},
        {"GET", "/assets/setup.js", 200, "// The first-run wizard", ""},
    };
    for (const auto &c : cases) {
        auto w = call(c.method, c.target, "", "application/json");
        EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(w.body.substr(0, std::string(c.body).size()), c.body) << c.target;
        EXPECT_EQ(w.headers.Get("Allow"), c.allow) << c.target;
    }
    EXPECT_EQ(call("GET", "/assets/config.css").headers.Get("Content-Type"),
              "text/css; charset=utf-8");
    EXPECT_EQ(call("GET", "/assets/morvane-logo.png").headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(call("GET", "/api/config/detect-device").headers.Get("Content-Type"),
              "application/json; charset=utf-8");
}

TEST_F(ConfigPage, APendingWizardSendsThePageToItUnlessOpenedFromIt) {
    cfg_.InitialSetup.emplace();
    auto w = call("GET", "/");
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.headers.Get("Location"), "/setup");

    w = call("GET", "/?from_setup=1");
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(w.body, HasSubstr("action=\"/?from_setup=1\""));
    EXPECT_THAT(w.body, HasSubstr("<input type=\"hidden\" name=\"from_setup\" value=\"1\">"));
    // Opened from the wizard, "Salveaza si Inchide" comes first and the menu can close it.
    EXPECT_LT(w.body.find("value=\"save_exit\""), w.body.find("value=\"save\""));
    EXPECT_THAT(w.body, HasSubstr("formaction=\"/setup/close\""));

    w = call("GET", "/?from_setup=0");
    EXPECT_EQ(w.status, 303);
}

TEST_F(ConfigPage, SavingTheFormStoresEveryKindOfField) {
    Fields form = pageForm(cfg_);
    setField(form, "Echipament.TipEchipament", "daisy");
    setField(form, "Echipament.PortSelect", "__manual__");
    setField(form, "Echipament.PortManual", "  /dev/ttyUSB3 ");
    setField(form, "Echipament.BaudRate", "9600");
    setField(form, "Echipament.ConnectionTimeout", "12");
    setField(form, "General.ExtensieFisierBon", "inp,txt");
    setField(form, "General.IntervalPastrareBonuriInDirector", "30");
    setField(form, "Rulare.Rezident", "on");
    setField(form, "Rulare.DirectorBonuri", "intrare");
    dropField(form, "General.TiparesteRaportZAutomat");
    dropField(form, "Mapare.Nume[]");
    dropField(form, "Mapare.Pozitie[]");
    // CARD and NUMERAR swap their positions; a row without a name is left out.
    const std::pair<const char *, const char *> rows[] = {
        {"CARD", "0"},       {"NUMERAR", "1"},       {"", "4"},
        {"CREDIT", "2"},     {"TICHETE_MASA", "3"},  {"TICHETE_VALORICE", "4"},
        {"VOUCHER", "5"},    {"PLATA_MODERNA", "6"}, {"CARD_AVANS_NUMERAR", "7"},
        {"ALTE_METODE", "8"}};
    for (auto [name, position] : rows) {
        form.emplace_back("Mapare.Nume[]", name);
        form.emplace_back("Mapare.Pozitie[]", position);
    }
    auto w = postForm("/", form);
    ASSERT_EQ(w.status, 200);
    EXPECT_THAT(w.body, HasSubstr("Configuratia a fost validata si salvata cu succes!"));
    EXPECT_THAT(w.body, HasSubstr("alert-success"));

    auto saved = savedConfig();
    EXPECT_EQ(saved["echipament"]["tipEchipament"], "daisy");
    EXPECT_EQ(saved["echipament"]["port"], "/dev/ttyUSB3");
    EXPECT_EQ(saved["echipament"]["baudRate"], 9600);
    EXPECT_EQ(saved["echipament"]["connTimeout"], 12);
    EXPECT_EQ(saved["general"]["extensieFisierBon"], "inp,txt");
    EXPECT_EQ(saved["general"]["intervalPastrareBonuriInDirector"], 30);
    EXPECT_EQ(saved["rulare"]["rezident"], true);
    EXPECT_EQ(saved["general"]["tiparesteRaportZAutomat"], false);
    auto mapping = saved["general"]["mapareModalitatiPlata"];
    ASSERT_EQ(mapping.size(), 9u);
    EXPECT_EQ(mapping[0], nlohmann::json::parse(R"({"modalitate":"CARD","pozitie":0})"));
    EXPECT_EQ(mapping[1], nlohmann::json::parse(R"({"modalitate":"NUMERAR","pozitie":1})"));
    EXPECT_EQ(mapping[2], nlohmann::json::parse(R"({"modalitate":"CREDIT","pozitie":2})"));
    // The fields the form does not carry keep their values.
    EXPECT_EQ(saved["echipament"]["transport"], "native");
    EXPECT_EQ(saved["versiune"], 12);
    // The server's configuration is the saved one.
    EXPECT_EQ(cfg_.Echipament->Port, "/dev/ttyUSB3");
    EXPECT_TRUE(std::filesystem::is_directory("intrare"));
}

TEST_F(ConfigPage, FieldsThePageDisablesKeepTheirStoredValues) {
    cfg_.Rulare->HTTPDirectoryListing = true;
    cfg_.Rulare->CorsEnabled = true;
    cfg_.Rulare->HTTPPort = 8123;
    cfg_.General->TrimiteFisiereXmlPeEmail = "xml@firma.ro";
    Fields form = pageForm(cfg_);
    // "Server Activ", "Mod Embedded" and the XML day are off: the page disables what hangs on
    // them and the browser posts none of it.
    for (const char *name :
         {"Rulare.HTTPServerActive", "Rulare.HTTPUsername", "Rulare.HTTPPassword",
          "Rulare.HTTPDirectoryListing", "Rulare.HTTPPort", "Rulare.Embedded", "Rulare.CorsEnabled",
          "General.TrimiteFisiereXmlPeEmail"})
        dropField(form, name);
    setField(form, "General.ZiDinLunaPentruExtragereAutomataFisiereXml", "0");
    ASSERT_EQ(postForm("/", form).status, 200);
    auto saved = savedConfig()["rulare"];
    EXPECT_EQ(saved["httpUtilizator"], "casier");
    EXPECT_EQ(saved["httpParola"], "parola-http-9c1");
    EXPECT_EQ(saved["httpPermiteListareDirBonuri"], true);
    EXPECT_EQ(saved["corsActiv"], true);
    EXPECT_EQ(saved["httpPort"], 8123);
    EXPECT_EQ(savedConfig()["general"]["trimiteFisiereXmlPeEmail"], "xml@firma.ro");

    // Enabled and left unticked, the same switches are stored off.
    form = pageForm(cfg_);
    setField(form, "Rulare.Embedded", "on");
    dropField(form, "Rulare.CorsEnabled");
    setField(form, "Rulare.HTTPServerActive", "on");
    dropField(form, "Rulare.HTTPDirectoryListing");
    ASSERT_EQ(postForm("/", form).status, 200);
    EXPECT_EQ(savedConfig()["rulare"]["corsActiv"], false);
    EXPECT_EQ(savedConfig()["rulare"]["httpPermiteListareDirBonuri"], false);
}

TEST_F(ConfigPage, PasswordsAreNeverShownAndAnEmptyFieldKeepsThem) {
    auto page = call("GET", "/");
    ASSERT_EQ(page.status, 200);
    for (const char *secret : {"parola-http-9c1", "parola-ftp-41d", "7319"})
        EXPECT_THAT(page.body, Not(HasSubstr(secret))) << secret;
    EXPECT_THAT(page.body,
                HasSubstr("O parola este salvata. Lasati campul gol pentru a o pastra."));

    Fields form = pageForm(cfg_);
    setField(form, "Rulare.FTPPassword", "noua-parola-ftp");
    setField(form, "Rulare.HTTPPasswordClear", "on");
    ASSERT_EQ(postForm("/", form).status, 200);
    auto saved = savedConfig();
    EXPECT_EQ(saved["rulare"]["ftpParola"], "noua-parola-ftp");
    EXPECT_EQ(saved["rulare"]["httpParola"], "");
    EXPECT_EQ(saved["echipament"]["parolaOperator"], "7319");

    // A refused save shows the posted form again, still without the secrets.
    setField(form, "Rulare.Embedded", "on");
    setField(form, "Rulare.Rezident", "on");
    auto refused = postForm("/", form);
    EXPECT_THAT(refused.body, HasSubstr("Eroare de validare a configuratiei: "));
    for (const char *secret : {"noua-parola-ftp", "7319"})
        EXPECT_THAT(refused.body, Not(HasSubstr(secret))) << secret;
    for (const char *secret : {"noua-parola-ftp", "parola-http-9c1", "7319"})
        EXPECT_THAT(sink_->text(), Not(HasSubstr(secret))) << secret;
}

TEST_F(ConfigPage, RefusedFormsLeaveConfigJsonAsItWas) {
    struct Case {
        const char *name;
        std::function<void(Fields &)> change;
        const char *message;
    } cases[] = {
        {"both run modes",
         [](Fields &f) {
             setField(f, "Rulare.Rezident", "on");
             setField(f, "Rulare.Embedded", "on");
         },
         "Eroare de validare a configuratiei: Doar unul din modurile de rulare"},
        {"manual port left empty",
         [](Fields &f) {
             setField(f, "Echipament.PortSelect", "__manual__");
             setField(f, "Echipament.PortManual", "");
         },
         "Eroare de validare a configuratiei: portul de comunicare trebuie completat"},
        {"negative unsigned number", [](Fields &f) { setField(f, "Echipament.BaudRate", "-9600"); },
         "Eroare de validare a configuratiei: valoarea campului echipament.baudRate nu poate fi "
         "negativa: -9600"},
        {"negative retention",
         [](Fields &f) { setField(f, "General.NrMaximRapoarteZNetrimise", "-1"); },
         "Eroare de validare a configuratiei: valoarea campului general.nrMaximRapoarteZNetrimise "
         "nu poate fi negativa: -1"},
    };
    const std::string before = readFile("config.json");
    for (const auto &c : cases) {
        Fields form = pageForm(cfg_);
        c.change(form);
        auto w = postForm("/", form);
        EXPECT_EQ(w.status, 200) << c.name;
        EXPECT_THAT(w.body, HasSubstr(c.message)) << c.name;
        EXPECT_THAT(w.body, HasSubstr("alert-danger")) << c.name;
        EXPECT_EQ(readFile("config.json"), before) << c.name;
    }
    EXPECT_EQ(cfg_.Echipament->BaudRate, 115200u);
    EXPECT_EQ(cfg_.Rulare->Embedded, false);
    EXPECT_THAT(sink_->text(), HasSubstr("Validarea configuratiei a esuat"));
}

TEST_F(ConfigPage, NumbersThatAreNoIntegersKeepTheValueAndOnlyOnTicksASwitch) {
    Fields form = pageForm(cfg_);
    setField(form, "Echipament.BaudRate", "rapid");
    setField(form, "Rulare.Rezident", "true");
    form.emplace_back("Mapare.Nume[]", "CARD"); // 10 names, 9 positions
    ASSERT_EQ(postForm("/", form).status, 200);
    auto saved = savedConfig();
    EXPECT_EQ(saved["echipament"]["baudRate"], 115200);
    EXPECT_EQ(saved["rulare"]["rezident"], false);
    EXPECT_EQ(saved["general"]["mapareModalitatiPlata"], nlohmann::json::array());
}

TEST_F(ConfigPage, AnUnreadableFormIsRefused) {
    auto w = call("POST", "/", "a=%zz", "application/x-www-form-urlencoded");
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "Could not parse form\n");
}

TEST_F(ConfigPage, ResetKeepsTheMarkerAndTheEnrollmentAndTurnsTheCloudOff) {
    cfg_.InitialSetup.emplace();
    cfg_.Cloud = CloudConfig{true, "0f8fad5b-d9cb-469f-a165-70867728950e"};
    cfg_.Rulare->FTPServer = "ftp.firma.ro:21";
    auto w = postForm("/?from_setup=1", {{"action", "reset"}, {"Rulare.FTPServer", "ignorat"}});
    ASSERT_EQ(w.status, 200);
    EXPECT_THAT(w.body, HasSubstr("alert-warning"));
    EXPECT_THAT(w.body, HasSubstr("Configuratia a fost resetata la valorile implicite cu succes!"));
    auto saved = savedConfig();
    EXPECT_TRUE(saved.contains("initialSetup"));
    EXPECT_EQ(saved["cloud"],
              nlohmann::json::parse(
                  R"({"active":false,"enrollmentUUID":"0f8fad5b-d9cb-469f-a165-70867728950e"})"));
    EXPECT_EQ(saved["rulare"]["ftpServer"], "");
    EXPECT_EQ(saved["echipament"]["port"],
              nlohmann::json::parse(*GenerateDefaultConfig())["echipament"]["port"]);
}

TEST_F(ConfigPage, SaveAndCloseSendsTheExitPageThenEndsTheServer) {
    Fields form = pageForm(cfg_);
    form.emplace_back("action", "save_exit");
    auto w = postForm("/", form);
    ASSERT_EQ(w.status, 200);
    EXPECT_THAT(w.body, HasSubstr("<title>Morvane - Oprit</title>"));
    EXPECT_THAT(w.body, HasSubstr("Configuratie Salvata!"));
    EXPECT_EQ(exitsAfterTask(), std::vector<int>{0});
    EXPECT_THAT(sink_->text(), HasSubstr("Serverul se opreste la cererea utilizatorului..."));
}

TEST_F(ConfigPage, AFailedSaveAndCloseKeepsTheServer) {
    s_->SaveConfig = [](const Config &) { return Status(Error("disc plin")); };
    Fields form = pageForm(cfg_);
    form.emplace_back("action", "save_exit");
    auto w = postForm("/", form);
    EXPECT_THAT(w.body, HasSubstr("Eroare la salvarea configuratiei: disc plin"));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(exits().empty());
}

TEST_F(ConfigPage, ConfigurationTextsCannotBreakOutOfThePage) {
    cfg_.Rulare->FTPServer = "</script><script>alert(1)</script>";
    cfg_.General->TrimiteRaportZPeEmail = "\"><img src=x onerror=alert(2)>";
    auto w = call("GET", "/");
    ASSERT_EQ(w.status, 200);
    EXPECT_THAT(w.body, Not(HasSubstr("<script>alert(1)")));
    EXPECT_THAT(w.body, Not(HasSubstr("<img src=x")));
    EXPECT_THAT(w.body,
                HasSubstr("value=\"&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""));
}

TEST_F(ConfigPage, ATemplateThatFailsSendsNothingOfThePage) {
    s_->Tmpl = *web::PageTemplate::Parse("config.html", "<p>{{NoSuchField}}</p>");
    auto w = call("GET", "/");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "Internal Server Error\n");
    EXPECT_THAT(sink_->text(), HasSubstr("Eroare la randarea template-ului"));
}

TEST(CloudRequirements, FollowTheSavedConfiguration) {
    auto base = *DecodeConfiguration(*GenerateDefaultConfig());
    struct Case {
        const char *name;
        std::function<void(Config &)> change;
        CloudRequirementStatus expected;
    } cases[] = {
        {"datecs, no run mode", [](Config &) {}, {true, false, false, false}},
        {"datecs resident",
         [](Config &c) { c.Rulare->Rezident = true; },
         {true, true, true, false}},
        {"blank type counts as datecs",
         [](Config &c) {
             c.Echipament->TipEchipament = " ";
             c.Rulare->Embedded = true;
         },
         {true, true, true, false}},
        {"daisy",
         [](Config &c) {
             c.Echipament->TipEchipament = "Daisy";
             c.Rulare->Embedded = true;
         },
         {false, true, false, false}},
        {"both modes",
         [](Config &c) {
             c.Rulare->Rezident = true;
             c.Rulare->Embedded = true;
         },
         {true, false, false, false}},
        {"enrolled",
         [](Config &c) { c.Cloud.EnrollmentUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
         {true, false, false, true}},
        {"not a uuid",
         [](Config &c) { c.Cloud.EnrollmentUUID = "0f8fad5b-d9cb-469f-a165-70867728950"; },
         {true, false, false, false}},
    };
    for (const auto &c : cases) {
        Config cfg = base;
        c.change(cfg);
        auto got = cloudRequirementStatus(&cfg);
        EXPECT_EQ((std::array{got.Datecs, got.RunMode, got.Ready, got.Enrolled}),
                  (std::array{c.expected.Datecs, c.expected.RunMode, c.expected.Ready,
                              c.expected.Enrolled}))
            << c.name;
    }
    auto none = cloudRequirementStatus(nullptr);
    EXPECT_FALSE(none.Datecs || none.RunMode || none.Ready || none.Enrolled);
}

} // namespace
} // namespace morvane::setup
