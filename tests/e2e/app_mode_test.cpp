// The built driver as the desktop application starts it: MORVANE_APP=1 and the application's
// token in the environment, pipes on standard input and output. The event lines, the
// application API beside an embedded or resident run and as the only server of -app-server,
// its token check over real loopback sockets, its routes against the device simulator
// executable, and the stop when the application closes the driver's standard input.
#include <sys/socket.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "morvane/testing/driver_fixture.h"
#include "morvane/testing/http_client.h"

namespace {

namespace fs = std::filesystem;
using namespace morvane::cli::testing;
using morvane::testing::freePort;
using morvane::testing::HttpReply;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The desktop application's token: 64 lowercase hexadecimal digits.
const std::string kToken = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::vector<std::string> appEnv(const std::string &token = kToken) {
    return {"MORVANE_APP=1", "MORVANE_APP_TOKEN=" + token};
}

// Every event line of a standard output, as JSON without its time stamp.
std::vector<json> eventLines(const std::string &text) {
    std::vector<json> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("@mrv ")) {
            json event = json::parse(line.substr(5));
            EXPECT_TRUE(event.contains("time")) << line;
            event.erase("time");
            events.push_back(std::move(event));
        }
    return events;
}

// Two Z reports of November 2025 in the simulator's fiscal memory, with their ANAF files.
json twoZReports() {
    json fiscalMemory = json::array();
    for (int z : {1, 2})
        fiscalMemory.push_back({{"z", z},
                                {"time", "1" + std::to_string(z) + "-11-25 23:10:00"},
                                {"receipts", 1},
                                {"rates", {21, 11, 0}},
                                {"totals", {"10.00", "0.00"}}});
    return {{"state", {{"zNumber", 3}, {"fiscalMemory", fiscalMemory}}}};
}

std::vector<std::string> namesIn(const fs::path &dir) {
    std::vector<std::string> names;
    if (fs::exists(dir))
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AppMode : public DriverFixture {
protected:
    // Starts the driver with the application's environment and waits for its "ready" event.
    std::unique_ptr<Child> launch(std::vector<std::string> args, std::vector<std::string> env) {
        auto driver = start(std::move(args), std::move(env), true);
        EXPECT_TRUE(driver->waitForOut("\"event\":\"ready\"", 60s)) << driver->err();
        ready_ = eventLines(driver->out()).at(0);
        if (ready_.contains("app_port"))
            appPort_ = ready_["app_port"];
        return driver;
    }

    HttpReply app(const std::string &method, const std::string &target,
                  const std::string &body = "",
                  std::optional<std::string> header = "X-Morvane-App-Token: " + kToken) {
        std::vector<std::string> headers;
        if (header)
            headers.push_back(*header);
        return morvane::testing::httpRequest(appPort_, method, target, headers, body);
    }

    // Closes standard input as the desktop application does to stop the driver.
    int stopByClosingInput(Child &driver) {
        driver.closeStdin();
        return driver.wait(60s).value_or(-2);
    }

    // The token must never leave the process: not in its output, its log or its title.
    void expectTokenKept(const Child &driver) {
        EXPECT_THAT(driver.out(), Not(HasSubstr(kToken.substr(0, 16))));
        EXPECT_THAT(driver.err(), Not(HasSubstr(kToken.substr(0, 16))));
        EXPECT_THAT(readFile(dir_ / "morvane.log"), Not(HasSubstr(kToken.substr(0, 16))));
    }

    json ready_;
    int appPort_ = 0;
};

const std::string kNotFromTheApp =
    R"({"statusCode":401,"success":false,"errorMessages":[{"message":"Cererea nu vine de la aplicatia Morvane."}]})";

TEST_F(AppMode, AnEmbeddedDriverServesTheApplicationApiBesideItsJsonApiUntilInputCloses) {
    int httpPort = freePort();
    configure({{"rulare", {{"embedded", true}, {"httpPort", httpPort}}}}, "datecs", twoZReports());
    auto driver = launch({}, appEnv());
    EXPECT_EQ(ready_["event"], "ready");
    EXPECT_EQ(ready_["message"], "Driverul rulează.");
    EXPECT_EQ(ready_["mode"], "embedded");
    EXPECT_EQ(ready_["http_port"], httpPort);
    EXPECT_EQ(ready_["model"], "FP-700");
    EXPECT_EQ(ready_["serial_number"], "DT100001");
    ASSERT_GT(appPort_, 0) << ready_.dump();
    EXPECT_NE(appPort_, httpPort);
    // The log and the events come on two pipes: the log line may be read after the event.
    EXPECT_TRUE(driver->waitForErr("API-ul aplicatiei Morvane pornit pe 127.0.0.1:" +
                                   std::to_string(appPort_)))
        << driver->err();

    // Only the exact token passes, whatever the route: one byte changed, one byte more, cut
    // short, empty or missing are all refused before any route is looked at.
    std::string changed = kToken;
    changed[63] = changed[63] == '8' ? '9' : '8';
    const std::vector<std::optional<std::string>> refused = {
        "X-Morvane-App-Token: " + changed,
        "X-Morvane-App-Token: " + kToken + "0",
        "X-Morvane-App-Token: " + kToken.substr(0, 32),
        "X-Morvane-App-Token: ",
        std::nullopt,
    };
    for (const auto &header : refused) {
        for (const char *path : {"/cloud/vat", "/anaf/xml", "/nu-exista"}) {
            SCOPED_TRACE(header.value_or("no header") + " " + path);
            auto r = app("POST", path, "{}", header);
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(json::parse(r.body), json::parse(kNotFromTheApp));
        }
    }
    // The header's name in any letter case; with the token, a path outside the table (also
    // one of the main API) is the plain 404.
    auto lowerCase = app("GET", "/cloud/vat", "", "x-morvane-app-token: " + kToken);
    EXPECT_EQ(lowerCase.status, 200) << lowerCase.body;
    for (const char *path : {"/receipts", "/status/", "/nu-exista"}) {
        auto missing = app("GET", path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body, "404 page not found\n") << path;
    }

    // The routes that need no other run mode: the clock is the shop software's in embedded
    // mode, the VAT rates are read from the device, the ANAF files are exported.
    auto clock = app("POST", "/datetime/sync");
    EXPECT_EQ(clock.status, 400);
    EXPECT_THAT(clock.body, HasSubstr("Sincronizarea datei nu este disponibila in modul embedded"));
    auto vat = app("GET", "/cloud/vat");
    ASSERT_EQ(vat.status, 200) << vat.body;
    json vats = json::parse(vat.body)["content"]["vats"];
    ASSERT_THAT(vats, SizeIs(7));
    EXPECT_EQ(vats[0], json::parse(R"({"group":"A","value":"21","state":"taxable"})"));
    auto wrongMethod = app("PUT", "/cloud/vat");
    EXPECT_EQ(wrongMethod.status, 405);
    auto anaf = app("POST", "/anaf/xml", R"({"By": "z", "FROM": " 001 ", "to": "2"})");
    ASSERT_EQ(anaf.status, 200) << anaf.body;
    EXPECT_EQ(json::parse(anaf.body),
              json::parse(R"({"statusCode":200,"success":true,"content":{"directory":"ANAF"}})"));
    EXPECT_THAT(namesIn(dir_ / "ANAF" / "Z1-2"), SizeIs(4));

    // The main JSON API serves on its own port at the same time.
    auto home = morvane::testing::httpRequest(httpPort, "GET", "/");
    EXPECT_EQ(home.status, 200);

    EXPECT_EQ(stopByClosingInput(*driver), 0);
    auto events = eventLines(driver->out());
    ASSERT_THAT(events, SizeIs(2)) << driver->out();
    EXPECT_EQ(events[1]["event"], "stopping");
    EXPECT_EQ(events[1]["message"], "Driverul se oprește.");
    EXPECT_THAT(driver->err(), HasSubstr("Semnal oprire primit. Se inchide serverul HTTP..."));
    expectTokenKept(*driver);
}

// A token the server refuses (here 10 characters) is only a warning: the run goes on with its
// main HTTP server, and "ready" names no application port.
TEST_F(AppMode, ATokenTooShortLeavesTheRunWithoutTheApplicationApi) {
    int httpPort = freePort();
    configure({{"rulare", {{"embedded", true}, {"httpPort", httpPort}}}});
    auto driver = launch({}, appEnv("0123456789"));
    EXPECT_EQ(ready_["mode"], "embedded");
    EXPECT_EQ(ready_["http_port"], httpPort);
    EXPECT_FALSE(ready_.contains("app_port")) << ready_.dump();
    EXPECT_TRUE(driver->waitForErr("API-ul aplicatiei Morvane nu a pornit")) << driver->err();
    EXPECT_THAT(driver->err(), HasSubstr("secretul aplicatiei lipseste sau este prea scurt"));
    EXPECT_THAT(driver->err(), Not(HasSubstr("0123456789")));
    // The main server listens from its own task, which may come after the ready event.
    EXPECT_TRUE(morvane::testing::waitUntilListening(httpPort));
    EXPECT_EQ(morvane::testing::httpRequest(httpPort, "GET", "/").status, 200);
    EXPECT_EQ(stopByClosingInput(*driver), 0);
}

TEST_F(AppMode, AResidentDriverNamesTheApplicationPortInItsReadyEvent) {
    configure({{"rulare", {{"rezident", true}}}});
    auto driver = launch({}, appEnv());
    EXPECT_EQ(ready_["mode"], "rezident");
    EXPECT_FALSE(ready_.contains("http_port"));
    ASSERT_GT(appPort_, 0) << ready_.dump();
    auto clock = app("POST", "/datetime/sync");
    EXPECT_EQ(clock.status, 200) << clock.body;
    EXPECT_EQ(json::parse(clock.body), json::parse(R"({"statusCode":200,"success":true})"));
    EXPECT_THAT(sim_->ledger("clock_set"), SizeIs(1));

    // Every route of the table with the right token reaches its handler: each answers its own
    // success envelope, and any other method is refused by the handler itself.
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/status"},
        {"GET", "/status/network"},
        {"GET", "/status/lastsync"},
        {"GET", "/vats"},
        {"POST", "/reports/x"},
        {"POST", "/reports/z"},
        {"POST", "/reports/departments"},
        {"POST", "/reports/plu"},
        {"POST", "/reports/operators"},
        {"POST", "/reports/detailed/z?from=1&to=2"},
        {"POST", "/reports/summary/z?from=1&to=2"},
        {"POST", "/reports/detailed/date?from=01-11-25&to=30-11-25"},
        {"POST", "/reports/summary/date?from=01-11-25&to=30-11-25"},
        {"POST", "/money/deposit?amount=10"},
        {"POST", "/money/withdraw?amount=5"},
        {"POST", "/drawer/open"},
    };
    for (const auto &[method, target] : routes) {
        SCOPED_TRACE(method + " " + target);
        auto reached = app(method, target);
        EXPECT_NE(reached.status, 404) << reached.body;
        EXPECT_NE(reached.status, 401) << reached.body;
        EXPECT_EQ(reached.header("Content-Type").find("application/json") == std::string::npos &&
                      reached.header("Content-Type").find("text/plain") == std::string::npos,
                  false);
        auto other = app(method == "GET" ? "POST" : "GET", target);
        EXPECT_EQ(other.status, 405) << other.body;
        EXPECT_EQ(app(method, target, "", "X-Morvane-App-Token: x").status, 401);
    }
    EXPECT_FALSE(sim_->ledger("report").empty());
    EXPECT_THAT(sim_->ledger("drawer"), SizeIs(1));
    EXPECT_EQ(stopByClosingInput(*driver), 0);
    expectTokenKept(*driver);
}

// -app-server alone: nothing but the application API, on a device that the run neither reports
// on nor prints to, until standard input closes.
TEST_F(AppMode, TheApplicationServerRunServesOnlyTheApplicationApi) {
    json script = twoZReports();
    // A Z report due: a long run would print it at its start, this run must not.
    script["state"]["receiptsInZ"] = 2;
    int httpPort = freePort();
    configure({{"rulare", {{"embedded", true}, {"httpPort", httpPort}}}}, "datecs", script);
    auto driver = launch({"-app-server"}, appEnv());
    EXPECT_EQ(ready_, json({{"event", "ready"},
                            {"message", "Casa este pregătită pentru aplicație."},
                            {"mode", "app-server"},
                            {"model", "FP-700"},
                            {"serial_number", "DT100001"},
                            {"app_port", appPort_}}))
        << ready_.dump();
    ASSERT_GT(appPort_, 0);
    EXPECT_THROW(morvane::testing::HttpConnection probe(httpPort), std::runtime_error);

    // The ANAF export by days and by Z numbers, and its refusals, as the application sends them.
    auto byDate = app("POST", "/anaf/xml", R"({"by":"date","from":"01-11-25","to":"30-11-25"})");
    ASSERT_EQ(byDate.status, 200) << byDate.body;
    EXPECT_THAT(namesIn(dir_ / "ANAF" / "11-25"), ::testing::Contains("Perioada_raportare.p7b"));
    auto byZ = app("POST", "/anaf/xml", R"({"by":"z","from":"2","to":"2"})");
    ASSERT_EQ(byZ.status, 200) << byZ.body;
    auto z2 = namesIn(dir_ / "ANAF" / "Z2-2");
    ASSERT_FALSE(z2.empty());
    EXPECT_THAT(z2, ::testing::Contains(StartsWith("Z0002_")));
    EXPECT_THAT(z2, Not(::testing::Contains(StartsWith("Z0001_"))));
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"by":"z","from":"0","to":"2"})", "Numarul Z de inceput nu este valid."},
        {R"({"by":"Z","from":"1","to":"2"})",
         "Exportul XML se face dupa numerele Z sau dupa date."},
        {R"({"by":"date","from":"1-11-25","to":"30-11-25"})",
         "Data de inceput trebuie sa fie de forma ZZ-LL-AA."},
        {"{\"by\":\"z\"", "Cererea de export XML nu este valida."},
    };
    for (const auto &[body, message] : refusals) {
        auto r = app("POST", "/anaf/xml", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(json::parse(r.body)["errorMessages"][0]["message"], message) << body;
    }
    // The device's VAT rates through the cloud's VAT route; the rates as they are change nothing.
    auto same = app("POST", "/cloud/vat", R"({"rates":["21","11","0","disabled","disabled"]})");
    ASSERT_EQ(same.status, 400) << same.body;
    EXPECT_EQ(json::parse(same.body)["errorMessages"][0]["message"],
              "Casa are bonuri emise dupa ultimul raport Z. Fa intai raportul Z, apoi trimite din "
              "nou modificarea.");

    EXPECT_TRUE(sim_->ledger("report").empty());
    EXPECT_TRUE(sim_->ledger("vat_set").empty());
    EXPECT_EQ(stopByClosingInput(*driver), 0);
    auto events = eventLines(driver->out());
    ASSERT_THAT(events, SizeIs(2)) << driver->out();
    EXPECT_EQ(events[1], json({{"event", "stopping"}}));
    EXPECT_TRUE(driver->out().ends_with("Inchidere fisier de log...\n")) << driver->out();
    EXPECT_THAT(driver->err(), Not(HasSubstr("Pornire printare raport Z automat")));
    expectTokenKept(*driver);
}

// Only "1" makes application mode: with "true" the hidden option is unknown and no event line
// is written.
TEST_F(AppMode, AnyOtherValueThanOneIsNotApplicationMode) {
    configure();
    auto r = run({"-app-server"}, {"MORVANE_APP=true", "MORVANE_APP_TOKEN=" + kToken});
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -app-server\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("@mrv ")));
    EXPECT_EQ(sim_->control({{"op", "stats"}})["stats"]["connects"], 0);
}

// A stop signal that comes with the end of standard input is one stop.
TEST_F(AppMode, ASignalTogetherWithTheEndOfInputStopsOnce) {
    configure();
    auto driver = launch({"-app-server"}, appEnv());
    driver->signal(SIGINT);
    EXPECT_EQ(stopByClosingInput(*driver), 0);
    auto events = eventLines(driver->out());
    ASSERT_THAT(events, SizeIs(2)) << driver->out();
    EXPECT_EQ(events[1]["event"], "stopping");
}

// Without a free loopback port (a network namespace of its own whose one local port is held
// by a socket the driver inherits; the device on a pseudo-terminal), the application-server run
// ends with exit code 1.
TEST_F(AppMode, AnApplicationServerWithoutAFreePortEndsWithExitCodeOne) {
    sim_ = std::make_unique<Simulator>(programs().devsim, "datecs", dir_, nullptr, Wire::Pty);
    configure();
    const std::string holdThePort =
        "import os, socket, sys\n"
        "open('/proc/sys/net/ipv4/ip_local_port_range', 'w').write('40000 40000')\n"
        "held = socket.socket()\n"
        "held.bind(('127.0.0.1', 40000))\n"
        "held.listen()\n"
        "os.set_inheritable(held.fileno(), True)\n"
        "os.execv(sys.argv[1], sys.argv[1:])\n";
    auto driver = std::make_unique<Child>(
        Child::Options{{"/usr/bin/unshare", "--net", "--", "/usr/bin/python3", "-c", holdThePort,
                        programs().morvane, "-app-server"},
                       appEnv(),
                       dir_,
                       true});
    auto code = driver->wait(60s);
    ASSERT_TRUE(code.has_value()) << driver->err();
    std::string err = driver->err();
    ASSERT_THAT(err, Not(HasSubstr("unshare: "))) << "making a network namespace needs root";
    EXPECT_EQ(*code, 1) << err;
    size_t warning = err.find("API-ul aplicatiei Morvane nu a pornit");
    size_t fatal = err.find("API-ul aplicatiei Morvane nu a putut porni");
    ASSERT_NE(warning, std::string::npos) << err;
    ASSERT_NE(fatal, std::string::npos) << err;
    EXPECT_LT(warning, fatal);
    EXPECT_THAT(err, HasSubstr("API-ul aplicatiei nu a putut porni: "));
    EXPECT_TRUE(eventLines(driver->out()).empty()) << driver->out();
}

} // namespace
