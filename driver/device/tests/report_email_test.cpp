/*
 * Sends Z report and sync-status mails to a fake relay on this machine and checks both what the
 * relay receives and what the caller gets back. The direct calls return a status whose text
 * depends on how the relay failed. The notice built on top of them renders the device's data as
 * HTML, sends it and writes the outcome to the log. Each test starts its relay first, because the
 * endpoint is made from the relay's address.
 */
#include "morvane/device/report_email.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "loopback_fakes.h"
#include "morvane/config/config.h"
#include "morvane/settings.h"
#include "morvane/testing/device/link_fixture.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;
using ::morvane::testing::FakeRelay;
using ::morvane::testing::RelayBehaviour;
using ::morvane::testing::TestPki;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LinkFixture;
using ::testing::StartsWith;

// The limits are short so that a silent relay fails a test quickly, and the test certificate
// authority lets the TLS connection to the fake relay be verified.
util::RelayEndpoint endpointOf(const FakeRelay &relay) {
    util::RelayEndpoint e;
    e.baseUrl = relay.baseUrl();
    e.answerTimeout = 300ms;
    e.connectTimeout = 1000ms;
    e.totalTimeout = 5000ms;
    e.testCaFile = TestPki::instance().ca.string();
    return e;
}

using Call = Status (*)(const EmailReport &, const std::optional<std::string> &,
                        const util::RelayEndpoint &);

// Both calls must send the same request and differ only in the path.
TEST(RelayCalls, PostTheReportAsJsonWithTheSerialNumberInTheQuery) {
    struct Case {
        Call call;
        std::string path;
    } cases[] = {{sendZReportByEmail, "/email/report/z"},
                 {sendZReportSyncStatusByEmail, "/email/report/syncstatus"}};
    EmailReport report{"DT 51/7&8", "Total <b>19.00</b> & \"TVA\"", {"a@firma.ro", "b@firma.ro"}};
    for (const auto &c : cases) {
        FakeRelay relay;
        auto s = c.call(report, std::nullopt, endpointOf(relay));
        ASSERT_TRUE(s.ok()) << c.path << ": " << s.error().text();
        auto reqs = relay.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].path, c.path);
        EXPECT_EQ(reqs[0].query, "device_sn=DT+51%2F7%268");
        EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
        EXPECT_EQ(reqs[0].header("User-Agent"),
                  std::string("morvane driver v") + settings::kVersionWithDate);
        EXPECT_EQ(reqs[0].body,
                  "{\"deviceSerialNumber\":\"DT 51/7\\u00268\",\"reportContent\":\"Total "
                  "\\u003cb\\u003e19.00\\u003c/b\\u003e \\u0026 \\\"TVA\\\"\",\"emails\":"
                  "[\"a@firma.ro\",\"b@firma.ro\"]}");
    }
}

// Only a 400 passes the relay's own body on to the caller; a 500 gives a fixed text and a 200
// succeeds whatever its body says. The cases where no answer arrives in time share one prefix,
// followed by the underlying error.
TEST(RelayCalls, MapEveryRelayOutcomeWithinBoundedTime) {
    const std::string kNoAnswer = "verificati conexiunea la internet: ";
    struct Case {
        const char *name;
        RelayBehaviour relay;
        std::string error; // empty: success; ending in ": " a prefix
    } cases[] = {
        {"200 whatever its body", {.status = 200, .body = "eroare"}, ""},
        {"400 gives its body",
         {.status = 400, .body = "adresa invalida: x@"},
         "adresa invalida: x@"},
        {"500", {.status = 500, .body = "eroare interna"}, "problema la citirea raspunsului"},
        {"answer past the limit", {.delaySeconds = 2.0}, kNoAnswer},
        {"stalled after the request", {.mode = "stall"}, kNoAnswer},
        {"closed without an answer", {.mode = "close"}, kNoAnswer},
        {"TLS never starts", {.mode = "stall-handshake"}, kNoAnswer},
    };
    for (const auto &c : cases) {
        FakeRelay relay(c.relay);
        auto start = std::chrono::steady_clock::now();
        auto s = sendZReportByEmail({"DT1", "x", {"a@b.ro"}}, std::nullopt, endpointOf(relay));
        // The bound lies below the 5 s total limit in endpointOf, so a silent relay has to be
        // dropped by one of the shorter limits.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().text();
        } else if (c.error.ends_with(": ")) {
            ASSERT_FALSE(s.ok()) << c.name;
            EXPECT_THAT(s.error().text(), StartsWith(c.error)) << c.name;
            ASSERT_NE(s.error().cause(), nullptr) << c.name;
            EXPECT_EQ(s.error().text(), c.error + s.error().cause()->text()) << c.name;
        } else {
            ASSERT_FALSE(s.ok()) << c.name;
            EXPECT_EQ(s.error().text(), c.error) << c.name;
        }
    }
}

// The address has no scheme, so the call fails with a different prefix from the one used when a
// relay does not answer.
TEST(RelayCalls, ABadRelayAddressFailsBeforeSending) {
    util::RelayEndpoint e;
    e.baseUrl = "relay fara schema";
    auto s = sendZReportSyncStatusByEmail({"DT1", "x", {"a@b.ro"}}, std::nullopt, e);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().text(), StartsWith("problema intalnita: "));
}

TEST(RelayCalls, GoThroughTheGivenProxy) {
    FakeRelay relay;
    ::morvane::testing::FakeConnectProxy proxy;
    auto s = sendZReportByEmail({"DT1", "x", {"a@b.ro"}}, proxy.url(), endpointOf(relay));
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The proxy is asked for one tunnel to the relay's host and port.
    EXPECT_THAT(proxy.targets(), ElementsAre("CONNECT 127.0.0.1:" + std::to_string(relay.port())));
}

// FirmInformation is held through a shared pointer, so it has to be created before its header
// lines can be set.
DeviceInformation deviceWithFirm(std::string line1, std::string line2, std::string serial) {
    DeviceInformation info;
    info.SerialNumber = std::move(serial);
    info.FirmInformation = std::make_shared<FirmInformation>();
    info.FirmInformation->Headerline1 = std::move(line1);
    info.FirmInformation->Headerline2 = std::move(line2);
    return info;
}

// The firm's lines and the serial number are escaped, while the notice's own tags stay as markup.
// A "<b>" in the address therefore shows as text. The first number is the threshold and the second
// the count of unsent reports.
TEST(SyncStatusNotice, ContentEscapesTheDevicesTexts) {
    auto info = deviceWithFirm("A & B <SRL>", "STR. <b>MARE</b>", "DT<1>&");
    EXPECT_EQ(syncStatusNoticeContent(info, 5, 7),
              "A fost depasit numarul de 5 rapoarte Z nesincronizate cu serverele ANAF.<br>\n\t"
              "Exista in acest moment un numar de <font color='red'><b>7 rapoarte Z "
              "nesincronizate</b></font>.<br>\n\t"
              "Societate: <b>A &amp; B &lt;SRL&gt;</b> <br>\n\t"
              "Punct de lucru: <b>STR. &lt;b&gt;MARE&lt;/b&gt;</b> <br>\n\t"
              "Serie echipament: <b>DT&lt;1&gt;&amp;</b> <br>\n\t");
}

// Nothing assigns FirmInformation here; the notice must still be built, with its labels in place
// and nothing between the tags.
TEST(SyncStatusNotice, UnknownFirmDataLeaveTheirLinesEmpty) {
    DeviceInformation info;
    info.SerialNumber = "DT1";
    auto content = syncStatusNoticeContent(info, 5, 7);
    EXPECT_THAT(content, ::testing::HasSubstr("Societate: <b></b> <br>\n\t"
                                              "Punct de lucru: <b></b> <br>\n\t"));
}

// The relay is initialised with the wanted behaviour before the constructor body reads its
// address. The threshold of 5 is the number that appears in the notice.
struct NoticeFixture {
    explicit NoticeFixture(const RelayBehaviour &b = {}) : relay(b) {
        link.open();
        mail.endpoint = endpointOf(relay);
        mail.unsentZNoticeThreshold = 5;
    }
    FakeRelay relay;
    LinkFixture link;
    ReportMailSettings mail;
};

TEST(SendNotificationOnSyncStatus, SendsTheNoticeToTheRecipients) {
    NoticeFixture f;
    auto info = deviceWithFirm("SC MAGAZIN SRL", "STR. MARE 1", "DT517985");
    SendNotificationOnSyncStatus(*f.link.link, info, 7, {"a@b.ro"}, f.mail);
    auto reqs = f.relay.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/email/report/syncstatus");
    EXPECT_EQ(reqs[0].query, "device_sn=DT517985");
    auto body = nlohmann::json::parse(reqs[0].body);
    // The content is compared with the function's own output for threshold 5 and count 7, since
    // its exact wording is covered by the escaping test.
    EXPECT_EQ(body["reportContent"], syncStatusNoticeContent(info, 5, 7));
    EXPECT_EQ(body["emails"], nlohmann::json::array({"a@b.ro"}));
    EXPECT_EQ(f.link.sink->messages(LogLevel::Info),
              (std::vector<std::string>{
                  "Se incearca trimiterea notificarea nesincronizarii raportului Z cu serverele "
                  "ANAF...",
                  "Notificarea a fost trimis cu succes pe email!"}));
    // The link is passed in, but mailing the notice must not send anything to the device.
    EXPECT_THAT(f.link.device.requests(), IsEmpty()) << "no device command";
}

// The failure is checked through the log: the last record has a fixed message, and the relay's 400
// body stands in its error field.
TEST(SendNotificationOnSyncStatus, AFailureIsLoggedWithItsError) {
    NoticeFixture f({.status = 400, .body = "lista de adrese goala"});
    SendNotificationOnSyncStatus(*f.link.link, DeviceInformation{}, 7, {"a@b.ro"}, f.mail);
    auto records = f.link.sink->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, LogLevel::Error);
    EXPECT_EQ(records.back().msg, "Notificarea nu s-a putut trimite pe email");
    EXPECT_EQ(records.back().error, "lista de adrese goala");
}

TEST(ReportMailSettings, ReadFromTheConfiguration) {
    morvane::testing::TempDir dir;
    auto old = std::filesystem::current_path();
    // Validation runs inside the temporary directory, so relative paths resolve there. The old
    // directory is restored before the assertion, because a failed ASSERT returns at once and
    // would leave later tests in the wrong place.
    std::filesystem::current_path(dir.path());
    Config cfg = DefaultConfig();
    cfg.General->TrimiteRaportZPeEmail = "contabil@firma.ro,sef@firma.ro";
    cfg.General->HttpProxy = "  http://10.0.0.1:3128 ";
    cfg.General->NrMaximRapoarteZNetrimiseNotificare = 4;
    auto valid = cfg.ValidateConfig();
    std::filesystem::current_path(old);
    ASSERT_TRUE(valid.ok()) << valid.error().text();
    // The address list is split at the comma and the proxy loses its surrounding spaces.
    auto s = ReportMailSettingsFrom(cfg);
    EXPECT_EQ(s.reportEmails, (std::vector<std::string>{"contabil@firma.ro", "sef@firma.ro"}));
    EXPECT_EQ(s.proxy, std::optional<std::string>("http://10.0.0.1:3128"));
    EXPECT_EQ(s.unsentZNoticeThreshold, 4u);
    EXPECT_EQ(s.endpoint.baseUrl, settings::kRelayBaseUrl);

    // A proxy of spaces only counts as none, rather than as an empty address.
    cfg.General->HttpProxy = "   ";
    EXPECT_EQ(ReportMailSettingsFrom(cfg).proxy, std::nullopt);
    // A configuration built without the defaults must also be accepted, and yields no recipients.
    EXPECT_THAT(ReportMailSettingsFrom(Config{}).reportEmails, IsEmpty());
}

} // namespace
} // namespace morvane::device
