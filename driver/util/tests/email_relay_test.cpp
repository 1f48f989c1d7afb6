/*
 * Tests the upload of a ZIP archive to an HTTPS relay, using loopback fakes: a relay that records
 * its requests and answers as it is told, and a CONNECT proxy. A typical test writes an archive,
 * sends it to the endpoint of its own relay, then checks the returned status and what the relay
 * recorded. The Romanian error texts are compared exactly, except for the bad address, where the
 * beginning is enough. Short timeouts keep the failing cases quick; the last test puts the real
 * limits back.
 */
#include "morvane/util/email_relay.h"

#include <gtest/gtest.h>

#include "loopback_fakes.h"

namespace morvane::util {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnectProxy;
using testing::FakeRelay;
using testing::RelayBehaviour;
using testing::TempDir;
using testing::TestPki;

const std::vector<std::string> kTwoRecipients = {"contabil@firma.ro", "sef@firma.ro"};

// Points the sender at the fake relay and makes it accept the relay's certificate through the test
// authority. The 300 ms answer limit is far below the 2 s delay used in the outcome table, so that
// answer is surely late.
RelayEndpoint endpointOf(const FakeRelay &relay) {
    RelayEndpoint e;
    e.baseUrl = relay.baseUrl();
    e.answerTimeout = 300ms;
    e.connectTimeout = 1000ms;
    e.totalTimeout = 5000ms;
    e.testCaFile = TestPki::instance().ca.string();
    return e;
}

// An archive of binary bytes in a folder of its own.
class Archive {
public:
    // Members are initialized in the order of their declaration, so `dir_` must stay above
    // `path_`, which is built from it.
    explicit Archive(size_t size = 4096) : path_(dir_.path() / "arhiva_03_26.zip") {
        // As 31 is odd, any 256 bytes in a row hold each value once: 0, 31, 62 and so on, with
        // index 9 giving 279 % 256 = 23. Zero bytes and line ends are thus included, and a body
        // handled as text would differ.
        for (size_t i = 0; i < size; ++i)
            bytes_ += static_cast<char>(i * 31 % 256);
        testing::writeFile(path_, bytes_);
    }
    std::string path() const { return path_.string(); }
    const std::string &bytes() const { return bytes_; }

private:
    TempDir dir_;
    std::filesystem::path path_;
    std::string bytes_;
};

// The archive path does not exist either, so getting the recipients' message shows that they are
// checked before the file is read.
TEST(SendXmlArchiveByEmail, NoRecipientTouchesNeitherArchiveNorNetwork) {
    FakeRelay relay;
    auto s = SendXmlArchiveByEmail({}, "DT123", "/nu/exista.zip", "03-26", "", "", std::nullopt,
                                   endpointOf(relay));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(),
              "nu exista adrese de email specificate pentru trimiterea fisierelor xml");
    EXPECT_TRUE(relay.requests().empty());
}

TEST(SendXmlArchiveByEmail, UnreadableArchiveIsNotSent) {
    FakeRelay relay;
    TempDir dir;
    // A missing file fails when opened, while a folder can be opened on Linux and fails only when
    // read. Both must end in the same message.
    for (const std::string &path : {(dir.path() / "lipsa.zip").string(), dir.path().string()}) {
        auto s = SendXmlArchiveByEmail(kTwoRecipients, "DT123", path, "03-26", "", "", std::nullopt,
                                       endpointOf(relay));
        ASSERT_FALSE(s.ok()) << path;
        EXPECT_EQ(s.error().text(), "nu s-a putut citi arhiva temporara") << path;
    }
    EXPECT_TRUE(relay.requests().empty());
}

// Parameters come in alphabetical order of their names, and an empty tax code or firm name leaves
// its parameter out. Values are form-encoded: a space becomes "+", "@" becomes %40, "," becomes
// %2C and "&" becomes %26, so the firm's "&" cannot start a new parameter.
TEST(SendXmlArchiveByEmail, PostsTheArchiveWithItsQueryAndHeaders) {
    struct Case {
        const char *name;
        std::vector<std::string> emails;
        std::string cif, firm, query;
    } cases[] = {
        {"no tax code nor firm name", kTwoRecipients, "", "",
         "device_sn=DT123456&emails=contabil%40firma.ro%2Csef%40firma.ro&luna=03-26"},
        {"tax code and firm name",
         {"a@b.ro"},
         "RO 123",
         "SC Magazin & Fiu SRL",
         "cif_firma=RO+123&device_sn=DT123456&emails=a%40b.ro&luna=03-26"
         "&nume_firma=SC+Magazin+%26+Fiu+SRL"},
    };
    // 204800 bytes need at least 13 TLS records of 16 KiB, so the body comparison covers an upload
    // sent in many parts.
    Archive archive(200 * 1024);
    for (const auto &c : cases) {
        FakeRelay relay;
        auto s = SendXmlArchiveByEmail(c.emails, "DT123456", archive.path(), "03-26", c.cif, c.firm,
                                       std::nullopt, endpointOf(relay));
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
        auto reqs = relay.requests();
        // Each case has a fresh relay, so a count of one also shows that the archive was not sent
        // twice.
        ASSERT_EQ(reqs.size(), 1u) << c.name;
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].path, "/email/xml/archive");
        EXPECT_EQ(reqs[0].query, c.query) << c.name;
        EXPECT_EQ(reqs[0].header("Content-Type"), "binary/octet-stream");
        EXPECT_EQ(reqs[0].header("User-Agent"),
                  std::string("morvane driver v") + settings::kVersionWithDate);
        EXPECT_EQ(reqs[0].body, archive.bytes()) << c.name;
    }
}

// Status 200 alone is success, whatever its body says. A 400 hands the relay's own text to the
// caller, other statuses share one fixed text, and a missing or late answer is reported as a
// connection problem.
TEST(SendXmlArchiveByEmail, MapsEveryRelayOutcome) {
    const std::string kConn = "verificati conexiunea la internet";
    struct Case {
        const char *name;
        RelayBehaviour relay;
        std::string error; // empty: success
    } cases[] = {
        {"200 with any body", {.status = 200, .body = "{\"eroare\":true}"}, ""},
        {"400 gives its body",
         {.status = 400, .body = "adresa de email invalida: x@"},
         "adresa de email invalida: x@"},
        {"500", {.status = 500, .body = "eroare interna"}, "problema la citirea raspunsului"},
        {"201 is not 200", {.status = 201}, "problema la citirea raspunsului"},
        {"answer past the limit", {.delaySeconds = 2.0}, kConn},
        {"no answer on an open connection", {.mode = "stall"}, kConn},
        {"connection closed without answer", {.mode = "close"}, kConn},
        {"TLS never starts", {.mode = "stall-handshake"}, kConn},
    };
    Archive archive;
    for (const auto &c : cases) {
        FakeRelay relay(c.relay);
        auto start = std::chrono::steady_clock::now();
        auto s = SendXmlArchiveByEmail(kTwoRecipients, "DT1", archive.path(), "03-26", "", "",
                                       std::nullopt, endpointOf(relay));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name; // bounded, not 120 s
        if (c.error.empty()) {
            EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().text();
        } else {
            ASSERT_FALSE(s.ok()) << c.name;
            EXPECT_EQ(s.error().text(), c.error) << c.name;
        }
    }
}

TEST(SendXmlArchiveByEmail, LongErrorBodyIsCut) {
    // The body passes the size limit on purpose. Stopping the read there must still count as a 400
    // answer with a shortened text, not as a lost connection.
    FakeRelay relay({.status = 400, .body = std::string(40000, 'e')});
    Archive archive;
    auto s = SendXmlArchiveByEmail(kTwoRecipients, "DT1", archive.path(), "03-26", "", "",
                                   std::nullopt, endpointOf(relay));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), std::string(kRelayMaxAnswerBody, 'e'));
}

TEST(SendXmlArchiveByEmail, UntrustedRelayIsNoAnswer) {
    FakeRelay relay;
    RelayEndpoint e = endpointOf(relay);
    // The relay's certificate does not come from this authority, so the handshake fails before any
    // request is sent and the relay records nothing.
    e.testCaFile = TestPki::instance().otherCa.string();
    Archive archive;
    auto s = SendXmlArchiveByEmail(kTwoRecipients, "DT1", archive.path(), "03-26", "", "",
                                   std::nullopt, e);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "verificati conexiunea la internet");
    EXPECT_TRUE(relay.requests().empty());
}

TEST(SendXmlArchiveByEmail, GoesThroughTheGivenProxy) {
    FakeRelay relay;
    FakeConnectProxy proxy;
    Archive archive;
    auto s = SendXmlArchiveByEmail(kTwoRecipients, "DT1", archive.path(), "03-26", "", "",
                                   proxy.url(), endpointOf(relay));
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The tunnel is asked for with the relay's own host and port; the single request below then
    // shows that the upload reached the relay through it.
    EXPECT_EQ(proxy.targets(),
              std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(relay.port())});
    EXPECT_EQ(relay.requests().size(), 1u);
}

TEST(SendXmlArchiveByEmail, BadRelayAddressFailsBeforeSending) {
    Archive archive;
    RelayEndpoint e;
    // Spaces and no scheme: the address itself is refused, so this test needs no relay.
    e.baseUrl = "relay fara schema";
    auto s = SendXmlArchiveByEmail(kTwoRecipients, "DT1", archive.path(), "03-26", "", "",
                                   std::nullopt, e);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().text().starts_with("problema intalnita la upload: ")) << s.error().text();
}

// Checks the mapping without a network. A redirect is one more status that is neither 200 nor 400.
TEST(RelayAnswerStatus, ReadsOnlyTheStatus) {
    EXPECT_TRUE(RelayAnswerStatus({.status = 200, .body = "orice"}).ok());
    EXPECT_EQ(RelayAnswerStatus({.status = 400, .body = "motiv"}).error().text(), "motiv");
    EXPECT_EQ(RelayAnswerStatus({.status = 302}).error().text(), "problema la citirea raspunsului");
}

// The real limit: a relay that answers after 6 s is given up on after 5 s.
TEST(SendXmlArchiveByEmail, SlowRealAnswerLimit) {
    FakeRelay relay({.delaySeconds = 6.0});
    RelayEndpoint e = endpointOf(relay);
    e.answerTimeout = kRelayAnswerTimeout;
    e.totalTimeout = kRelayTotalTimeout;
    Archive archive;
    auto start = std::chrono::steady_clock::now();
    auto s = SendXmlArchiveByEmail(kTwoRecipients, "DT1", archive.path(), "03-26", "", "",
                                   std::nullopt, e);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "verificati conexiunea la internet");
    // With the error above, this places the limit between 5 s and 6 s: giving up early fails here,
    // and waiting for the full delay would have brought a successful answer.
    EXPECT_GE(took, 5s);
}

} // namespace
} // namespace morvane::util
