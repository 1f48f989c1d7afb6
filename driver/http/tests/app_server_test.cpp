// The application API in this process: the token check in front of its router, the server on
// the loopback address spoken to over a real socket, the ANAF export's request checks, the
// clock route and the cloud's VAT endpoint, against the device simulator and against a
// scripted device on a fake clock (so the lock waits cost no time).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "morvane/device/clock_cash.h"
#include "morvane/device/device_lock.h"
#include "morvane/http/app_server.h"
#include "morvane/http/cloud_vat.h"
#include "morvane/http/device_routes.h"
#include "morvane/testing/device/device_script.h"
#include "morvane/testing/device/simulator_fixture.h"
#include "morvane/testing/http_client.h"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using device::DeviceFamily;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 64 characters, long enough for the tests to cut shorter tokens from it: 63, 32 and 31
// characters.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds by hand what the server would parse from the socket. The target is split at the first
// "?": "/a?b=1" gives the path "/a" and the query "b=1". With no "?" find returns npos, so substr
// keeps the whole target as the path.
Request makeRequest(const std::string &method, const std::string &target,
                    const std::string &body = "", const std::string &token = kToken) {
    Request r;
    r.Method = method;
    r.Target = target;
    size_t q = target.find('?');
    r.Path = target.substr(0, q);
    r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    r.Body = body;
    r.ContentLength = body.size();
    // An empty token leaves the header out altogether, which is how a test sends a request with no
    // token.
    if (!token.empty())
        r.Header.Set("x-morvane-app-token", token);
    return r;
}

// A body that is not JSON makes parse throw, which fails the test, so the callers need no check of
// their own.
json bodyOf(const RecordingWriter &w) { return json::parse(w.body); }

// A configuration in a folder of its own, which is also the working directory, so that the
// device lock "morvane.lock" is the test's own.
struct Shop {
    // The working directory belongs to the whole process, so shops have to be destroyed in the
    // reverse order of their creation, or a wrong directory is restored. The old directory is
    // saved before the change for the same reason.
    explicit Shop(DeviceFamily family = DeviceFamily::Datecs) {
        cfg = DefaultConfig();
        cfg.Echipament->TipEchipament = family == DeviceFamily::Datecs ? "datecs" : "daisy";
        cfg.Echipament->ConnectionTimeout = 1;
        cfg.Rulare->Rezident = true;
        cfg.Rulare->DirectorBonuri = dir / "bonuri";
        cfg.General->DirectorBonuriExecutate = dir / "executate";
        cfg.General->DirectorBonuriRaspuns = dir / "raspuns";
        cfg.General->DirectorRapoarteAnaf = "ANAF";
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        // Throws because an ASSERT macro cannot be used in a constructor, and a test must not go
        // on with a configuration that does not validate.
        if (!cfg.ValidateConfig().ok())
            throw std::runtime_error("test configuration");
    }
    // This body runs before the members are destroyed, so the process has already left the folder
    // when dir goes.
    ~Shop() { std::filesystem::current_path(previous); }

    morvane::testing::TempDir dir;
    std::filesystem::path previous;
    Config cfg;
};

// The device lock held by another handle, as another process would hold it.
struct OtherHolder {
    // Create it after the Shop: the lock file is found through the working directory, which Shop
    // sets. The lock stays taken until the end of the scope, so a test frees the device by closing
    // a block.
    OtherHolder() { EXPECT_TRUE(*handle.tryLock()); }
    // Initialised before the constructor's body runs, although it is declared below it.
    LockFile handle{device::kDeviceLockFile};
};

// Takes the request by value because the handler wants one it may change; the caller's copy stays
// as it was.
RecordingWriter serve(const Handler &h, Request r) {
    RecordingWriter w;
    h(w, r);
    return w;
}

TEST(AppToken, OnlyTheExactTokenReachesTheRoutes) {
    Shop shop;
    // There is no client and no device information: the answers checked here are given before a
    // route would need them.
    Env env = NewEnv(nullptr, nullptr, shop.cfg, Logger());
    Handler app = appHandler(env, kToken);

    // With the token (its header name in any letter case) a route answers: here the method
    // refusal of "/anaf/xml"; a path outside the table is the router's 404.
    auto reached = serve(app, makeRequest("GET", "/anaf/xml"));
    EXPECT_EQ(reached.status, 405);
    EXPECT_EQ(bodyOf(reached)["errorMessages"][0]["message"], "Metoda nu este permisa");
    for (const char *path : {"/nu-exista", "/status/", "/receipts", "/"}) {
        auto missing = serve(app, makeRequest("GET", path));
        // The router's own refusal is plain text and not the JSON envelope, so the body is
        // compared as it stands.
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body, "404 page not found\n") << path;
    }

    // The changed character, the "8" at index 40 that becomes "a", lies past the first 32, so a
    // check that compared only the first half of the token would let it through and fail here.
    std::string changed = kToken;
    changed[40] = changed[40] == 'a' ? 'b' : 'a';
    // One character changed, one too many, one too few, the first half alone, and no token at all.
    for (const std::string &token :
         {changed, kToken + "0", kToken.substr(0, 63), kToken.substr(0, 32), std::string()}) {
        // A known and an unknown path must get the same 401, so the answer does not tell which
        // routes exist.
        for (const char *path : {"/anaf/xml", "/nu-exista"}) {
            auto refused = serve(app, makeRequest("POST", path, "", token));
            EXPECT_EQ(refused.status, 401) << token << " " << path;
            EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json");
            // The whole object is compared, so an added or missing key fails too.
            EXPECT_EQ(bodyOf(refused), json::parse(R"({"statusCode": 401, "success": false,
                "errorMessages": [{"message": "Cererea nu vine de la aplicatia Morvane."}]})"));
        }
    }
}

// A page of another site whose name was rebound to 127.0.0.1 is refused before the token is
// looked at; the application's own client names the loopback address.
TEST(AppToken, AHostThatIsNotThisComputerIsRefusedFirst) {
    Shop shop;
    Env env = NewEnv(nullptr, nullptr, shop.cfg, Logger());
    Handler app = appHandler(env, kToken, LocalIdentity{});
    struct Case {
        const char *host;
        int status;
    } cases[] = {{"127.0.0.1:41234", 405},
                 {"localhost:41234", 405},
                 {"", 405},
                 {"evil.example:41234", 403},
                 {"127.0.0.1:80", 403}};
    for (const auto &c : cases) {
        Request r = makeRequest("GET", "/anaf/xml");
        // Set by hand, as there is no socket here to give the address that Host is compared with.
        r.LocalAddr = "127.0.0.1:41234";
        if (*c.host)
            r.Header.Set("Host", c.host);
        auto w = serve(app, r);
        EXPECT_EQ(w.status, c.status) << c.host;
        if (c.status == 403) {
            EXPECT_EQ(bodyOf(w)["errorMessages"][0]["message"],
                      "Cererea nu vine de la aplicatia Morvane.");
        }
    }
}

TEST(AppServer, RefusesAShortTokenAndServesOnLoopbackWithoutEverLoggingTheToken) {
    Shop shop;
    auto sink = std::make_shared<morvane::testing::LogRecorder>();
    // The lowest level used here, so that debug messages are searched for the token as well.
    Logger log = Logger::Create(LogLevel::Debug, sink);
    // 31 characters are refused and the 32 below are accepted, which fixes the shortest token
    // allowed.
    auto shortToken = StartAppServer(nullptr, nullptr, shop.cfg, kToken.substr(0, 31), log);
    ASSERT_FALSE(shortToken.ok());
    EXPECT_EQ(shortToken.error().text(), "secretul aplicatiei lipseste sau este prea scurt");

    auto started = StartAppServer(nullptr, nullptr, shop.cfg, kToken.substr(0, 32), log);
    ASSERT_TRUE(started.ok()) << started.error().text();
    // The test gives no port; it takes the one the server reports, and uses it for the log line
    // and the requests.
    int port = started->port;
    ASSERT_GT(port, 0);
    EXPECT_TRUE(sink->has("API-ul aplicatiei Morvane pornit pe 127.0.0.1:" + std::to_string(port)));

    auto refused =
        morvane::testing::httpRequest(port, "POST", "/anaf/xml", {"X-Morvane-App-Token: x"});
    EXPECT_EQ(refused.status, 401);
    // The body is cut short on purpose: a 400 about the body, instead of a 401, shows that the 32
    // character token was accepted over the socket.
    auto invalid = morvane::testing::httpRequest(
        port, "POST", "/anaf/xml", {"x-morvane-app-token: " + kToken.substr(0, 32)}, "[1,");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(json::parse(invalid.body)["errorMessages"][0]["message"],
              "Cererea de export XML nu este valida.");
    // Stopped before the records are read, so that the search below covers the whole life of the
    // server.
    EXPECT_TRUE(started->server->Shutdown(5s).ok());

    // Both tokens tried begin with the same 31 characters, so searching for these finds either of
    // them, whether in the message or in the error field.
    for (const auto &record : sink->records()) {
        EXPECT_THAT(record.msg, ::testing::Not(HasSubstr(kToken.substr(0, 31))));
        EXPECT_THAT(record.error, ::testing::Not(HasSubstr(kToken.substr(0, 31))));
    }
}

// One row of the table: the three fields of the request as the client sends them, and the single
// text expected from them.
struct RangeCase {
    const char *by, *from, *to;
    // The normalised range, or the message.
    const char *result;
};

class AnafRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(AnafRange, IsNormalisedOrRefusedWithTheClientsMessage) {
    const RangeCase &c = GetParam();
    // Success and refusal are folded into one string, so one comparison covers both. For example
    // "z", " 007 ", "9" becomes "z 7 9", while a refused range gives only its message.
    auto r = validateAnafXMLRequest(c.by, c.from, c.to);
    std::string got = r.ok() ? r->by + " " + r->from + " " + r->to : r.error().text();
    EXPECT_EQ(got, c.result);
}

// The numbers are trimmed and lose their leading zeros. They run from 1 to 4294967295, the largest
// 32-bit unsigned value; 0, a sign and 4294967296 are refused. An end that is not a number gets
// the same message as one below the start. Dates need two digits in each part and must exist, so
// "30-02-26" is refused. The kind is matched exactly: "Z", "Date" and " z" are refused, although
// the limits may have blanks around them.
const RangeCase kRanges[] = {
    {"z", " 007 ", "9", "z 7 9"},
    {"z", "5", "5", "z 5 5"},
    {"z", "4294967295", "4294967295", "z 4294967295 4294967295"},
    {"z", "0", "9", "Numarul Z de inceput nu este valid."},
    {"z", "+5", "9", "Numarul Z de inceput nu este valid."},
    {"z", "4294967296", "4294967297", "Numarul Z de inceput nu este valid."},
    {"z", "", "9", "Numarul Z de inceput nu este valid."},
    {"z", "5", "4", "Numarul Z de sfarsit trebuie sa fie cel putin cel de inceput."},
    {"z", "5", "x", "Numarul Z de sfarsit trebuie sa fie cel putin cel de inceput."},
    {"date", "01-02-26", " 31-01-26\t", "date 01-02-26 31-01-26"},
    {"date", "1-2-26", "31-01-26", "Data de inceput trebuie sa fie de forma ZZ-LL-AA."},
    {"date", "30-02-26", "31-01-26", "Data de inceput trebuie sa fie de forma ZZ-LL-AA."},
    {"date", "01-02-26", "2026-02-03", "Data de sfarsit trebuie sa fie de forma ZZ-LL-AA."},
    {"Z", "1", "2", "Exportul XML se face dupa numerele Z sau dupa date."},
    {"Date", "01-02-26", "02-02-26", "Exportul XML se face dupa numerele Z sau dupa date."},
    {" z", "1", "2", "Exportul XML se face dupa numerele Z sau dupa date."},
    {"", "1", "2", "Exportul XML se face dupa numerele Z sau dupa date."},
};
INSTANTIATE_TEST_SUITE_P(AppApi, AnafRange, ::testing::ValuesIn(kRanges));

// A device that the scripted exchange answers, on a fake clock.
struct ScriptedShop {
    // dev works on link, so link has to be declared before it. The shop comes first of all, so its
    // folder is already the working directory when the rest is built.
    ScriptedShop() : link(DeviceFamily::Datecs, false, 1s), dev(link) {}
    // Kept apart from the constructor so that a test can change the configuration or script the
    // first answers before the link is opened. Nothing may be called before it, as env is still
    // empty.
    void open() {
        link.open();
        info = std::make_shared<device::DeviceInformation>();
        // Two rates, a number no scripted VAT answer gives, so a later size of 7 or 0 shows that a
        // handler replaced the list.
        info->SetVats({{1, 19}, {2, 9}});
        env = NewEnv(link.link, info, shop.cfg, link.log);
    }
    // Calls the handler directly, without the token check or the router, so the target has no part
    // in choosing the handler.
    RecordingWriter call(void (*handler)(const Env &, ResponseWriter &, Request &),
                         const std::string &method, const std::string &target,
                         const std::string &body = "") {
        RecordingWriter w;
        Request r = makeRequest(method, target, body);
        handler(env, w, r);
        return w;
    }

    Shop shop;
    device::testing::LinkFixture link;
    device::testing::ScriptedDevice dev;
    std::shared_ptr<device::DeviceInformation> info;
    Env env;
};

TEST(AnafExport, BodiesThatDoNotDecodeAreRefusedBeforeTheLock) {
    ScriptedShop s;
    s.open();
    // With the lock taken elsewhere, a handler that went for it would answer that the device is
    // busy. Getting the message about the body proves that the body is judged first.
    OtherHolder other;
    // Complete and valid JSON, with an unknown key that a shorter body may carry, so its length is
    // the one reason left to refuse it.
    std::string longRange =
        R"({"by":"z","from":"1","to":"2","pad":")" + std::string(5000, 'x') + "\"}";
    // Nothing, blanks, plain text, a number where a string is due, an array, an object left open,
    // and a bare string.
    const char *refused[] = {"",
                             "   ",
                             "nu e json",
                             R"({"by":"z","from":7,"to":"9"})",
                             R"(["z","1","2"])",
                             R"({"by":"z")",
                             R"("z")"};
    for (const std::string &body : std::vector<std::string>(std::begin(refused), std::end(refused)))
        EXPECT_EQ(bodyOf(s.call(exportAnafXMLHandler, "POST", "/anaf/xml",
                                body))["errorMessages"][0]["message"],
                  "Cererea de export XML nu este valida.")
            << body;
    EXPECT_EQ(bodyOf(s.call(exportAnafXMLHandler, "POST", "/anaf/xml",
                            longRange))["errorMessages"][0]["message"],
              "Cererea de export XML nu este valida.");
    // null leaves every field empty, so the range is refused for its kind.
    EXPECT_EQ(bodyOf(s.call(exportAnafXMLHandler, "POST", "/anaf/xml",
                            "null"))["errorMessages"][0]["message"],
              "Exportul XML se face dupa numerele Z sau dupa date.");
    // None of the refusals may have reached the device.
    EXPECT_TRUE(s.dev.sent().empty());
}

TEST(AnafExport, AValidRangeWaitsForTheLockAndABusyDeviceIsRefusedWithoutARecord) {
    ScriptedShop s;
    s.open();
    OtherHolder other;
    // Counted after open, so what opening the link logged does not matter.
    size_t records = s.link.sink->records().size();
    // Keys in any letter case, unknown keys of any type ignored, what follows the value unread.
    auto w = s.call(exportAnafXMLHandler, "POST", "/anaf/xml",
                    R"({"BY":"z","From":" 007 ","to":"9","x":[1,{}]} trailing)");
    // The busy message also shows that the body was accepted: had it not decoded, or had the range
    // been wrong, the answer would name that instead.
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(bodyOf(w)["errorMessages"][0]["message"],
              "Bonul este in executie. Incercati din nou!");
    // Unlike the clock and VAT routes below, a busy device leaves no log record here.
    EXPECT_EQ(s.link.sink->records().size(), records);
    EXPECT_TRUE(s.dev.sent().empty());
}

TEST(DatetimeSync, RefusedInEmbeddedModeSetOtherwiseAndBusyLoggedAtInfo) {
    {
        // In a block of its own, so that this shop has restored the working directory before the
        // next one is made.
        ScriptedShop s;
        // Changed before open, so the environment is built with the embedded mode already set.
        s.shop.cfg.Rulare->Rezident = false;
        s.shop.cfg.Rulare->Embedded = true;
        s.open();
        auto w = s.call(syncDeviceDateTimeHandler, "POST", "/datetime/sync");
        EXPECT_EQ(w.status, 400);
        // The body is JSON although the type says plain text; the type is checked so that a change
        // in what clients receive is noticed.
        EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(json::parse(w.body)["errorMessages"][0]["message"],
                  "Sincronizarea datei nu este disponibila in modul embedded");
        // The method is judged before the mode: a GET gets 405 even in embedded mode.
        EXPECT_EQ(s.call(syncDeviceDateTimeHandler, "GET", "/datetime/sync").status, 405);
    }
    ScriptedShop s;
    s.open();
    {
        // The block ends the hold, so the calls after it find the device free.
        OtherHolder other;
        auto busy = s.call(syncDeviceDateTimeHandler, "POST", "/datetime/sync");
        EXPECT_EQ(busy.status, 400);
        // The list must match whole, so the wait for a busy device may log just one message at
        // this level.
        EXPECT_THAT(s.link.sink->messages(LogLevel::Info),
                    ElementsAre("Exista deja un lock si trebuie sa se astepte pana la "
                                "finalizarea bonului de printat"));
    }
    // Taken after the busy case, because waiting for the lock moves the fake clock. It has to be
    // the very text the handler will send, as the script matches the command by it.
    std::string clock = device::deviceClockText(s.link.clock.systemNow(), DeviceFamily::Datecs);
    s.dev.ok(61, clock, {});
    auto set = s.call(syncDeviceDateTimeHandler, "POST", "/datetime/sync");
    EXPECT_EQ(set.status, 200);
    // Compared as text, not parsed, which also fixes the indent of one space and the absence of a
    // content key.
    EXPECT_EQ(set.body, "{\n \"statusCode\": 200,\n \"success\": true\n}");
    EXPECT_THAT(s.dev.sent(), ElementsAre("61 " + clock));

    s.dev.refuse(61, clock, "-111018");
    auto refused = s.call(syncDeviceDateTimeHandler, "POST", "/datetime/sync");
    EXPECT_EQ(refused.status, 500);
    // Only the start is checked, as the text of the device's error follows it.
    EXPECT_THAT(json::parse(refused.body)["errorMessages"][0]["message"].get<std::string>(),
                ::testing::StartsWith("Eroare la sincronizarea datei echipamentului: "));
}

// ---- the cloud's VAT endpoint ----

// The VAT list answer of a Datecs device: the change count, seven rates, then "2".
std::vector<std::string> vatAnswer(const std::vector<std::string> &rates) {
    // Seven rates give nine fields in all.
    std::vector<std::string> fields{"0"};
    fields.insert(fields.end(), rates.begin(), rates.end());
    fields.push_back("2");
    return fields;
}

// Groups A to G in order. As the log line expected below shows, 100.02 is read as an inactive
// group, while 100.00 and 100.01 come out as the plain values 100 and 100.01.
const std::vector<std::string> kBefore{"21.00",  "11.00",  "0.00",  "19.00",
                                       "100.02", "100.00", "100.01"};
// What the device holds once kRequest is programmed: the first five rates are the requested ones,
// the last two are those of kBefore.
const std::vector<std::string> kAfter{"21.00",  "9.00",   "5.00",  "0.00",
                                      "100.02", "100.00", "100.01"};
const std::string kRequest = R"({"rates":["21","9","5","0","disabled"]})";
// kRequest as the device gets it: two decimals, a tab after each rate, and 100.02 for "disabled".
// It has five rates, so groups F and G are not part of the programming.
const std::string kProgram = "21.00\t9.00\t5.00\t0.00\t100.02\t";

// Scripts the three parameters read besides the rates. With the defaults nothing stands in the way
// of a change, and the count of 26 is the one expected back as vatChanges.
void deviceState(device::testing::ScriptedDevice &dev, const std::string &dfr = "0",
                 const std::string &registered = "1") {
    dev.ok(255, "DFR_needed\t\t\t", {dfr});
    dev.ok(255, "UserIsVatRegistered\t\t\t", {registered});
    dev.ok(255, "nVatChanges\t\t\t", {"26"});
}

TEST(CloudVat, AProgrammingWithoutConfirmationIsJudgedByTheRatesReadBack) {
    struct Case {
        const char *name;
        std::vector<std::string> readBack; // empty: the read fails
        int status;
        const char *message;
    };
    // After an unconfirmed programming the outcome depends on the second read alone: the requested
    // rates make it a success, while other rates or no rates make it a 400, with a different
    // message for each.
    const Case cases[] = {
        {"the rates are on the device", kAfter, 200, ""},
        {"other rates", kBefore, 400,
         "Casa nu a confirmat programarea cotelor TVA, iar cotele citite acum nu sunt cele "
         "cerute. Verifica-le cu Citeste acum inainte de o noua modificare."},
        {"no rates",
         {},
         400,
         "Casa nu a confirmat programarea cotelor TVA, iar cotele nu au putut fi recitite. "
         "Verifica-le cu Citeste acum inainte de o noua modificare."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedShop s;
        deviceState(s.dev);
        // Command 50 is asked twice. This answer is for the read before the programming, and the
        // one queued below is for the read after it.
        s.dev.ok(50, "", vatAnswer(kBefore));
        // The device does not answer, so whether it took the rates is unknown, and the handler has
        // to read them again.
        s.dev.silent(83, kProgram);
        if (c.readBack.empty())
            s.dev.queue().refuse(50, "", "-100001");
        else
            s.dev.queue().ok(50, "", vatAnswer(c.readBack));
        s.open();
        auto w = s.call(cloudVatHandler, "POST", "/cloud/vat", kRequest);
        EXPECT_EQ(w.status, c.status);
        json body = bodyOf(w);
        if (c.status == 200) {
            EXPECT_EQ(body["content"]["changed"], true);
            // The remaining count comes with the confirmation. Without one the key is left out,
            // and the log says "necunoscut".
            EXPECT_FALSE(body["content"].contains("remainingChanges"));
            EXPECT_EQ(body["content"]["vats"][1]["value"], "9");
            EXPECT_EQ(body["content"]["previousVats"][1]["value"], "11");
            EXPECT_TRUE(s.link.sink->has("Cloud TVA: cote programate A=21 B=9 C=5 D=0 E=inactiva "
                                         "(inainte A=21 B=11 C=0 D=19 E=inactiva F=100 "
                                         "G=100.01), schimbari ramase necunoscut"));
        } else {
            EXPECT_EQ(body["errorMessages"][0]["message"], c.message);
        }
        // The cached list follows the last read: seven rates after a good one, none after a failed
        // one, and in no case the two it began with.
        EXPECT_EQ(s.info->VatList().size(), c.readBack.size());
        // Expected in all three cases, as it is logged before the outcome is known.
        EXPECT_TRUE(s.link.sink->has("Cloud TVA: programarea cotelor A=21 B=9 C=5 D=0 E=inactiva "
                                     "nu a fost confirmata, se recitesc cotele"));
    }
}

TEST(CloudVat, ARatesReadBackThatFailsAfterAProgrammingGivesTheRequestedRates) {
    ScriptedShop s;
    deviceState(s.dev);
    s.dev.ok(50, "", vatAnswer(kBefore));
    // Here the programming is confirmed, with 25 changes remaining, so the refused read that
    // follows does not make the request fail.
    s.dev.ok(83, kProgram, {"25"});
    s.dev.queue().refuse(50, "", "-100001");
    s.open();
    auto w = s.call(cloudVatHandler, "POST", "/cloud/vat", kRequest);
    ASSERT_EQ(w.status, 200) << w.body;
    json content = bodyOf(w)["content"];
    std::vector<std::string> values;
    for (const auto &g : content["vats"])
        values.push_back(g["value"]);
    // Built without a second read: A to E are the requested rates, with "disabled" as 100.02, and
    // F and G are carried over from the read before the programming.
    EXPECT_THAT(values, ElementsAre("21", "9", "5", "0", "100.02", "100", "100.01"));
    // The two counts have different sources: 25 is from the confirmation, 26 from the parameter
    // read, and the second is not lowered after the change.
    EXPECT_EQ(content["remainingChanges"], 25);
    EXPECT_EQ(content["vatChanges"], 26);
    // The cache is filled with the same seven rates and not emptied, unlike after an unconfirmed
    // programming.
    EXPECT_EQ(s.info->VatList().size(), 7u);
    EXPECT_TRUE(s.link.sink->has("Cloud TVA: cotele nu au putut fi recitite dupa programare"));
}

TEST(CloudVat, AnUnreadableChangeCountIsNullAndABusyDeviceIsRefused) {
    ScriptedShop s;
    s.dev.ok(255, "DFR_needed\t\t\t", {"0"});
    s.dev.ok(255, "UserIsVatRegistered\t\t\t", {"1"});
    // Not a number, so the count cannot be given. The read still succeeds, with null for this one
    // value.
    s.dev.ok(255, "nVatChanges\t\t\t", {"x"});
    s.dev.ok(50, "", vatAnswer(kBefore));
    s.open();
    auto read = s.call(cloudVatHandler, "GET", "/cloud/vat");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_TRUE(bodyOf(read)["content"]["vatChanges"].is_null());

    // Taken only now, as the read above needed the lock free.
    OtherHolder other;
    size_t sent = s.dev.sent().size();
    auto busy = s.call(cloudVatHandler, "GET", "/cloud/vat");
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(bodyOf(busy)["errorMessages"][0]["message"],
              "Bonul este in executie. Incercati din nou!");
    // This route logs a busy device as a warning, where the clock route uses the info level.
    EXPECT_THAT(s.link.sink->messages(LogLevel::Warn),
                ElementsAre("Cloud TVA: casa a ramas ocupata pana la expirarea asteptarii, "
                            "comanda esueaza"));
    // Compared with the count before the call, since the first read already sent commands.
    EXPECT_EQ(s.dev.sent().size(), sent);
}

// Against the device simulator, over TCP.
class SimulatedVat : public ::testing::Test {
protected:
    // The waits are cut to zero or one millisecond because this fixture runs over real TCP, with
    // no fake clock. They are set before open so that they hold from the first exchange.
    void SetUp() override {
        sim.timings.writePause = 0ms;
        sim.timings.attemptTick = 1ms;
        sim.timings.readTick = 1ms;
        sim.open();
        // Takes the text the device reading prints, so it does not mix with the test output.
        std::ostringstream console;
        info = *device::RetriveDeviceInformation(*sim.link, 1, console);
        env = NewEnv(sim.link, info, shop.cfg, sim.log);
        // Done last, so the ledger holds what the test's own requests caused and nothing from
        // reading the device information.
        sim.sim->resetLedger();
    }
    RecordingWriter call(const std::string &method, const std::string &body = "") {
        RecordingWriter w;
        Request r = makeRequest(method, "/cloud/vat", body);
        cloudVatHandler(env, w, r);
        return w;
    }
    // Picks the rate programmings out of the simulator's ledger, in order. An entry without "op"
    // falls back to an empty text and is skipped.
    std::vector<json> vatSets() {
        std::vector<json> out;
        for (const auto &e : sim.sim->ledger())
            if (e.value("op", "") == "vat_set")
                out.push_back(e);
        return out;
    }

    // Declared first, so the test's folder is the working directory before the simulator starts.
    Shop shop;
    device::testing::SimulatorFixture sim{DeviceFamily::Datecs, true};
    std::shared_ptr<device::DeviceInformation> info;
    Env env;
};

TEST_F(SimulatedVat, AReadGivesTheSevenGroupsAndTheDeviceState) {
    auto w = call("GET");
    ASSERT_EQ(w.status, 200) << w.body;
    json body = bodyOf(w);
    EXPECT_EQ(body["statusCode"], 200);
    EXPECT_EQ(body["success"], true);
    const json &content = body["content"];
    ASSERT_EQ(content["vats"].size(), 7u);
    EXPECT_EQ(content["vats"][0], json::parse(R"({"group":"A","value":"21","state":"taxable"})"));
    EXPECT_EQ(content["changed"], false);
    // Only the type is checked, as the count itself is up to the simulator.
    EXPECT_TRUE(content["vatChanges"].is_number_integer());
    EXPECT_EQ(content["zReportRequired"], false);
    EXPECT_EQ(content["vatRegistered"], true);
    // Both keys belong to a change, so a plain read must leave them out.
    EXPECT_FALSE(content.contains("previousVats"));
    EXPECT_FALSE(content.contains("remainingChanges"));
    // The keys in their fixed order.
    EXPECT_LT(w.body.find("\"vats\""), w.body.find("\"changed\""));
    // Searched in the raw text because the parsed json sorts its keys and would hide the order
    // that was sent.
    EXPECT_LT(w.body.find("\"vatChanges\""), w.body.find("\"zReportRequired\""));
}

TEST_F(SimulatedVat, AChangeIsProgrammedOnceAndTheCachedListFollowsTheDevice) {
    auto vats = info->VatList();
    ASSERT_EQ(vats.size(), 7u);
    // Fixes the simulator's starting rates, which the cases below rely on. The first request
    // repeats them and the second differs from them in A, B, C and D.
    ASSERT_EQ(vatListText(vats), "A=21 B=11 C=0 D=inactiva E=inactiva F=inactiva G=inactiva");
    // Rates equal to the device's within 0.001 are not programmed again.
    std::string same = R"({"rates":["21.00","11","0","disabled","disabled"]})";
    auto unchanged = call("POST", same);
    ASSERT_EQ(unchanged.status, 200) << unchanged.body << same;
    EXPECT_EQ(bodyOf(unchanged)["content"]["changed"], false);
    // With nothing programmed, the previous rates are still given, equal to the current ones.
    EXPECT_EQ(bodyOf(unchanged)["content"]["previousVats"], bodyOf(unchanged)["content"]["vats"]);
    EXPECT_THAT(vatSets(), IsEmpty());

    // Taken after the unchanged request, so the difference checked at the end comes from the real
    // change.
    uint64_t version = info->VatsVersion();
    auto changed = call("POST", R"({"rates":["19","9","5","0","disabled"]})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    json content = bodyOf(changed)["content"];
    EXPECT_EQ(content["changed"], true);
    EXPECT_EQ(content["vats"][0]["value"], "19");
    EXPECT_EQ(content["vats"][4]["state"], "disabled");
    EXPECT_EQ(content["previousVats"][1]["value"], "11");
    EXPECT_TRUE(content["remainingChanges"].is_number_integer());
    // One entry in the ledger for both requests: the first programmed nothing, and the second was
    // not repeated.
    ASSERT_EQ(vatSets().size(), 1u);
    EXPECT_EQ(vatSets()[0]["rates"], json::parse(R"(["19.00","9.00","5.00","0.00","100.02"])"));
    // The list shared through info is updated too, and its version moves, so whoever kept the old
    // version number can see that the rates changed.
    EXPECT_EQ(info->VatList()[0].Value, 19);
    EXPECT_NE(info->VatsVersion(), version);
}

TEST_F(SimulatedVat, RefusalsBeforeAnyProgramming) {
    // A Z report due, then a firm not registered for VAT, whose message wins.
    ASSERT_TRUE(sim.sim->setState({{"receiptsInZ", 2}}).ok());
    auto due = call("POST", R"({"rates":["19","9","5","0","disabled"]})");
    EXPECT_EQ(due.status, 400);
    EXPECT_EQ(bodyOf(due)["errorMessages"][0]["message"],
              "Casa are bonuri emise dupa ultimul raport Z. Fa intai raportul Z, apoi trimite din "
              "nou modificarea.");
    // The two receipts are still there, so both obstacles now hold, and the message shows which
    // one is judged first.
    ASSERT_TRUE(sim.sim->setState({{"params", {{"UserIsVatRegistered", "0"}}}}).ok());
    auto unregistered = call("POST", R"({"rates":["19","9","5","0","disabled"]})");
    EXPECT_EQ(bodyOf(unregistered)["errorMessages"][0]["message"],
              "Firma nu este inregistrata in scopuri de TVA. Cotele nu se pot modifica.");

    // The body and the method are refused before the lock.
    OtherHolder other;
    // Valid JSON with one rate too few: the reason given after the colon is about the number of
    // rates, where the cut body below is refused for its form.
    auto four = call("POST", R"({"rates":["19","9","5","0"]})");
    EXPECT_EQ(four.status, 400);
    EXPECT_EQ(bodyOf(four)["errorMessages"][0]["message"],
              "Cotele TVA trimise nu sunt valide: cloud: VAT content needs exactly 5 rates, for "
              "groups A-E");
    // An object that closes only after the first 4096 bytes is cut there.
    std::string longBody = R"({"rates":)" + std::string(4100, ' ') + R"(["19","9","5","0","0"]})";
    // The nine characters up to the colon and 4087 of the spaces fill the 4096 bytes, so the rates
    // are lost and what is left does not parse. With fewer spaces the same five rates would be a
    // complete list.
    EXPECT_THAT(bodyOf(call("POST", longBody))["errorMessages"][0]["message"].get<std::string>(),
                ::testing::StartsWith("Cotele TVA trimise nu sunt valide: cloud: invalid command "
                                      "content: "));
    // "get" is among them because the method is compared with its letter case.
    for (const char *method : {"PUT", "DELETE", "get"}) {
        auto w = call(method);
        EXPECT_EQ(w.status, 405) << method;
        EXPECT_EQ(bodyOf(w)["errorMessages"][0]["message"], "Metoda nu este permisa");
    }
    // Covers the whole test: none of the refusals above may have programmed a rate.
    EXPECT_THAT(vatSets(), IsEmpty());

    // The environment points to the shop's configuration and does not hold a copy, so the change
    // is seen by the next call. The lock is still held elsewhere, so this refusal also comes
    // before the wait.
    shop.cfg.Echipament->TipEchipament = "daisy";
    auto daisy = call("GET");
    EXPECT_EQ(daisy.status, 400);
    EXPECT_EQ(bodyOf(daisy)["errorMessages"][0]["message"],
              "Citirea si modificarea cotelor TVA din Cloud sunt disponibile doar pentru casele "
              "Datecs.");
}

} // namespace
} // namespace morvane::http
