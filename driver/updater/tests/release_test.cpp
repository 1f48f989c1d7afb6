// Versions, targets, the checksum and proxy rules, and the catalogue, archive, checksum and
// signature fetches against the fake release server on loopback.
#include <gmock/gmock.h>
#include <openssl/sha.h>

#include "updater_support.h"

namespace morvane::updater {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Both overloads turn an outcome into one string, so a table row can state success as "ok" and
// failure as its exact message.
std::string errorText(const Status &s) { return s.ok() ? "ok" : s.error().text(); }
template <class T> std::string errorText(const Result<T> &r) {
    return r.ok() ? "ok" : r.error().text();
}

// The rules fail with different messages: a foreign character, a wrong number of parts, and a part
// that is empty or has a leading zero. "2..1" has three parts, so it is called non-canonical
// rather than badly formatted. Spaces are not trimmed, and each number must fit 64 bits:
// 18446744073709551615 parses and the next value does not.
TEST(Version, ParsesOnlyCanonicalTriples) {
    struct Case {
        std::string text, error; // empty error: parses
    } cases[] = {
        {"2.0.1", ""},
        {"18446744073709551615.0.0", ""},
        {"02.0.1", "versiunea \"02.0.1\" nu este canonica"},
        {"2..1", "versiunea \"2..1\" nu este canonica"},
        {"2.0.01", "versiunea \"2.0.01\" nu este canonica"},
        {"2.0", "versiunea \"2.0\" nu are formatul MAJOR.MINOR.PATCH"},
        {"2.0.1.0", "versiunea \"2.0.1.0\" nu are formatul MAJOR.MINOR.PATCH"},
        {"v2.0.1", "versiunea \"v2.0.1\" contine caractere nepermise"},
        {"2.0.1-beta", "versiunea \"2.0.1-beta\" contine caractere nepermise"},
        {"-1.0.0", "versiunea \"-1.0.0\" contine caractere nepermise"},
        {" 2.0.1", "versiunea \" 2.0.1\" contine caractere nepermise"},
        {"18446744073709551616.0.0",
         "versiunea \"18446744073709551616.0.0\" nu poate fi interpretata: strconv.ParseUint: "
         "parsing \"18446744073709551616\": value out of range"},
    };
    for (const auto &c : cases) {
        auto v = parseVersion(c.text);
        EXPECT_EQ(errorText(v), c.error.empty() ? "ok" : c.error) << c.text;
        if (v.ok()) {
            // Since only canonical text parses, printing the version must give back the input
            // exactly.
            EXPECT_EQ(v->text(), c.text);
        }
    }
    EXPECT_EQ(parseVersion("2.0.1")->patch, 1u);
    EXPECT_EQ(parseVersion("18446744073709551615.0.0")->major, UINT64_MAX);
}

TEST(Version, OrdersNumberByNumberAndNamesTheArchivePath) {
    // Compared as text, "2.10.0" would sort before "2.9.9"; the numeric comparison puts 10 above
    // 9.
    EXPECT_GT(*parseVersion("2.10.0"), *parseVersion("2.9.9"));
    EXPECT_LT(*parseVersion("1.99.99"), *parseVersion("2.0.0"));
    auto target = resolveTarget("linux", "amd64");
    ASSERT_TRUE(target.ok());
    // archiveURL takes only the version and gets the host from this process-wide endpoint, so it
    // has to be set before the URLs are built.
    setReleaseEndpoint({"releases.example.test", "example.test", "", {}, {}});
    // The path joins the three numbers without separators: 1.10.0 gives 1, 10, 0 and so v1100. The
    // next check gets the same path from 11, 0, 0, so the path alone does not tell which version
    // an archive is.
    EXPECT_EQ(target->archiveURL(*parseVersion("1.10.0")),
              "https://releases.example.test/downloads/history/v1100/linux/64/morvane.zip");
    EXPECT_EQ(target->archiveURL(*parseVersion("11.0.0")),
              "https://releases.example.test/downloads/history/v1100/linux/64/morvane.zip");
}

// The name used in the URL depends on the system as well as the processor: arm64 stays "arm64" for
// Linux but becomes "arm" for mac and Windows. Only the Windows targets have the .exe name.
TEST(Version, ResolvesTheReleaseTargets) {
    struct Case {
        std::string os, arch, urlOS, urlArch, executable;
    } cases[] = {
        {"linux", "amd64", "linux", "64", "morvane"},
        {"linux", "arm64", "linux", "arm64", "morvane"},
        {"darwin", "arm64", "mac", "arm", "morvane"},
        {"windows", "arm64", "windows", "arm", "morvane.exe"},
        {"windows", "386", "windows", "32", "morvane.exe"},
    };
    for (const auto &c : cases) {
        auto t = resolveTarget(c.os, c.arch);
        ASSERT_TRUE(t.ok()) << c.os << "/" << c.arch;
        EXPECT_EQ(std::string(t->urlOS) + "/" + std::string(t->urlArch) + "/" +
                      std::string(t->executable),
                  c.urlOS + "/" + c.urlArch + "/" + c.executable);
    }
    // An unknown pair is an error that names both parts, not a fallback to some other target.
    EXPECT_EQ(errorText(resolveTarget("freebsd", "amd64")),
              "actualizarea nu este disponibila pentru freebsd/amd64");
    // Holds only when the tests themselves are built for Linux.
    EXPECT_EQ(BuildOS(), "linux");
}

// Accepted input is 64 lowercase digits plus at most one line end, so 64 to 66 bytes. Length alone
// does not decide: two newlines also make 66 bytes and are refused. The "g\n" row gets the message
// about digits, which shows that the line end is taken off before the digits are checked.
TEST(Checksum, AcceptsTheDigestBareOrWithOneLineEnd) {
    const std::string hex(64, 'a');
    struct Case {
        std::string bytes, error;
    } cases[] = {
        {hex, ""},
        {hex + "\n", ""},
        {hex + "\r\n", ""},
        {hex + "  morvane.zip", "fisierul SHA-256 are un format invalid"},
        {hex + "\n\n", "fisierul SHA-256 are un format invalid"},
        {hex.substr(1), "fisierul SHA-256 are un format invalid"},
        {std::string(64, 'A'),
         "SHA-256 trebuie sa foloseasca doar caractere hexazecimale lowercase"},
        {std::string(63, '0') + "g\n",
         "SHA-256 trebuie sa foloseasca doar caractere hexazecimale lowercase"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorText(parseArchiveChecksumFile(c.bytes)), c.error.empty() ? "ok" : c.error)
            << c.bytes;
    // Each pair of digits becomes one byte in reading order, so "00ff" fills the first two.
    Digest d = *parseArchiveChecksum("00ff" + std::string(60, '1'));
    EXPECT_EQ(d[0], 0x00);
    EXPECT_EQ(d[1], 0xff);
    Digest other = d;
    // Flips a single bit of the last byte, so a comparison that stopped early would miss it.
    other[31] ^= 1;
    // The computed digest comes first in the message and the expected one second.
    EXPECT_EQ(errorText(ensureArchiveChecksumMatches(d, other)),
              "SHA-256 al arhivei este " + digestHex(d) + ", asteptat " + digestHex(other));
}

// A missing file, a missing key and a blank value all leave the choice to the environment, while a
// malformed value is an error and not a silent fallback. Keys match in any letter case, the value
// is trimmed, and text after the first JSON value is ignored. Such text still counts towards the
// size: the last row is 14 bytes of JSON plus 4194304 spaces, 14 over the limit.
TEST(Proxy, ConfigJsonChoosesTheProxyOrLeavesTheEnvironmentsOne) {
    TempDir dir;
    struct Case {
        std::string name;
        std::optional<std::string> config; // nullopt: no config.json
        // Kind::None marks the rows where creating the client has to fail.
        util::HttpsProxy::Kind kind;
        // The proxy address for rows that succeed, or the beginning of the error for rows that
        // fail.
        std::string proxyOrError;
    } cases[] = {
        {"no file", std::nullopt, util::HttpsProxy::Kind::Environment, ""},
        {"no proxy key", R"({"general":{"other":1}})", util::HttpsProxy::Kind::Environment, ""},
        {"blank proxy", R"({"general":{"httpProxy":"  "}})", util::HttpsProxy::Kind::Environment,
         ""},
        {"trimmed", R"({"general":{"httpProxy":"  http://127.0.0.1:3128 "}} trailing)",
         util::HttpsProxy::Kind::Fixed, "http://127.0.0.1:3128"},
        {"letter case of keys", R"({"General":{"HTTPPROXY":"http://p.test:8080"}})",
         util::HttpsProxy::Kind::Fixed, "http://p.test:8080"},
        {"no scheme", R"({"general":{"httpProxy":"127.0.0.1:3128"}})", util::HttpsProxy::Kind::None,
         "general.httpProxy nu este un URL valid"},
        {"not a text", R"({"general":{"httpProxy":5}})", util::HttpsProxy::Kind::None,
         "config.json este invalid pentru configurarea proxy-ului: "},
        {"not json", "{", util::HttpsProxy::Kind::None,
         "config.json este invalid pentru configurarea proxy-ului: "},
        {"over 4 MiB", "{\"general\":{}}" + std::string(4194304, ' '), util::HttpsProxy::Kind::None,
         "config.json depaseste limita de 4194304 bytes pentru citirea proxy-ului"},
    };
    for (const auto &c : cases) {
        // Without this the file of the previous row would still be there for a row that wants
        // none. Removing a file that does not exist is no error.
        fs::remove(dir.path() / "config.json");
        if (c.config)
            writeFile(dir.path() / "config.json", *c.config);
        auto client = newHTTPClient(dir.path().string());
        if (c.kind == util::HttpsProxy::Kind::None) {
            ASSERT_FALSE(client.ok()) << c.name;
            // Only the beginning is compared, because some messages go on with details of the
            // parse error.
            EXPECT_THAT(client.error().text(), StartsWith(c.proxyOrError)) << c.name;
            continue;
        }
        ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().text();
        EXPECT_EQ(client->proxy().kind, c.kind) << c.name;
        EXPECT_EQ(client->proxy().url, c.proxyOrError) << c.name;
    }
}

// Sets up the fake server before each test and shares a client and an unlimited context with it;
// the client asks for no proxy, so one set in the environment cannot come between the tests and
// loopback.
class ReleaseServer : public ::testing::Test {
protected:
    void SetUp() override { useFakeReleaseServer(); }
    ReleaseClient client_{util::HttpsProxy::none()};
    Context ctx_ = Context::Background();
};

// Extra fields are allowed, but a second JSON value or stray text after the first is refused,
// unlike in the proxy configuration. The size limit includes trailing spaces: the object is 25
// bytes, so 65536 - 25 spaces reach the limit exactly and one more exceeds it.
TEST_F(ReleaseServer, ReadsTheCatalogueByItsStrictRules) {
    struct Case {
        std::string body, result; // the version, or the error's beginning
    } cases[] = {
        {"{\"driverVersion\":\"2.0.2\"}\n", "2.0.2"},
        {"{\"driverVersion\":\"2.0.2\",\"notes\":[1]}", "2.0.2"},
        {"{\"driverVersion\":\"2.0.2\"}{\"driverVersion\":\"2.0.3\"}",
         "version.json contine mai multe valori JSON"},
        {"{\"driverVersion\":\"2.0.2\"} x", "version.json contine date suplimentare invalide: "},
        {"null", "version.json nu contine driverVersion"},
        {"{\"driverVersion\":\"\"}", "version.json nu contine driverVersion"},
        {"[]", "version.json este invalid: "},
        {"{\"driverVersion\":5}", "version.json este invalid: "},
        {"{\"driverVersion\":\"v2.0.2\"}", "versiunea \"v2.0.2\" contine caractere nepermise"},
        {"{\"driverVersion\":\"2.0.2\"}" + std::string(65536 - 25, ' '), "2.0.2"},
        {"{\"driverVersion\":\"2.0.2\"}" + std::string(65536 - 24, ' '),
         "version.json depaseste limita de 65536 bytes"},
    };
    for (const auto &c : cases) {
        // Each row replaces the same path, so the body served is that of the current row.
        releaseServer().put("version.json", c.body);
        auto v = fetchLatestVersion(ctx_, client_, releaseURL("/version.json"));
        EXPECT_THAT(v.ok() ? v->text() : v.error().text(), StartsWith(c.result))
            << c.body.substr(0, 60);
    }
    // Has to be read before the 404 check below, which sends a request of its own.
    auto last = releaseServer().requests().back();
    bool acceptJson = false;
    for (const auto &h : last["headers"])
        acceptJson = acceptJson || (h[0] == "Accept" && h[1] == "application/json");
    EXPECT_TRUE(acceptJson);
    // The path still has a stored body from the last row, but the fault takes precedence and the
    // answer is 404.
    releaseServer().setFaults({{"/version.json", {{"mode", "status"}, {"status", 404}}}});
    EXPECT_EQ(errorText(fetchLatestVersion(ctx_, client_, releaseURL("/version.json"))),
              "version.json a raspuns cu statusul 404 Not Found");
}

// A redirect may lead to the release host or its domain, and only over https. A relative location
// is accepted too.
TEST_F(ReleaseServer, FollowsRedirectsOnlyToTheReleaseNamesOverHttps) {
    releaseServer().put("r5", "{\"driverVersion\":\"3.1.4\"}");
    json faults = {
        {"/to-domain", {{"mode", "redirect"}, {"location", "https://morvane.test/r5"}}},
        {"/relative", {{"mode", "redirect"}, {"location", "/r5"}, {"status", 308}}},
        {"/to-http", {{"mode", "redirect"}, {"location", "http://releases.morvane.test/r5"}}},
        {"/to-other", {{"mode", "redirect"}, {"location", "https://other.test/r5"}}},
    };
    // Builds the chain /r0 to /r5, where /r5 holds the catalogue. Starting at /r1 takes four
    // redirects and succeeds; starting at /r0 takes five and is refused.
    for (int i = 0; i < 5; ++i)
        faults["/r" + std::to_string(i)] = {{"mode", "redirect"},
                                            {"location", "/r" + std::to_string(i + 1)}};
    releaseServer().setFaults(faults);
    struct Case {
        std::string path, result;
    } cases[] = {
        {"/to-domain", "3.1.4"},
        {"/relative", "3.1.4"},
        {"/r1", "3.1.4"}, // four redirects
        {"/r0", "version.json nu a putut fi descarcat: prea multe redirecturi"},
        {"/to-http", "version.json nu a putut fi descarcat: redirect nepermis catre "
                     "http://releases.morvane.test/r5"},
        {"/to-other",
         "version.json nu a putut fi descarcat: redirect nepermis catre https://other.test/r5"},
    };
    for (const auto &c : cases) {
        auto v = fetchLatestVersion(ctx_, client_, releaseURL(c.path));
        EXPECT_EQ(v.ok() ? v->text() : v.error().text(), c.result) << c.path;
    }
    // The version alone would not show which host answered, so the request log has to contain /r5
    // asked under the domain name.
    bool domainAsked = false;
    for (const auto &r : releaseServer().requests())
        domainAsked = domainAsked || (r["host"] == "morvane.test" && r["path"] == "/r5");
    EXPECT_TRUE(domainAsked);
}

// Computes the expected digest directly with OpenSSL, so it does not depend on the download code
// under test. SHA256 writes 32 bytes, which Digest must have room for.
std::string sha256Hex(const std::string &data) {
    Digest d{};
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d.data());
    return digestHex(d);
}

// Nothing but the expected files is left in a folder.
std::vector<std::string> folderNames(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
}

// The limit is inclusive: 1000 bytes pass and 1001 fail. A failed download must leave the folder
// empty, and a successful one just the archive, with no temporary file beside it.
TEST_F(ReleaseServer, DownloadsUnderTheSizeLimitAndLeavesNoTemporaryFile) {
    TempDir dest;
    const uint64_t limit = 1000;
    releaseServer().put("fits", std::string(limit, 'f'));
    releaseServer().put("over", std::string(limit + 1, 'o'));
    // The response without a length gives no warning of its size, so the limit has to be applied
    // to the bytes as they arrive. The cut one ends after 300 of its 1000 bytes and must not pass
    // as a complete archive.
    releaseServer().setFaults({
        {"/over-nolength", {{"mode", "nolength"}}},
        {"/cut", {{"mode", "close"}, {"after", 300}}},
        {"/missing", {{"mode", "status"}, {"status", 404}}},
        {"/other-2xx", {{"mode", "status"}, {"status", 203}}},
    });
    releaseServer().put("over-nolength", std::string(limit + 1, 'n'));
    releaseServer().put("cut", std::string(limit, 'c'));
    struct Case {
        // The last two rows use existing content but a forbidden address. A download must start at
        // the release host over https, although the redirect test shows that the domain is
        // accepted as a redirect target.
        std::string url, error; // empty: succeeds
    } cases[] = {
        {releaseURL("/fits"), ""},
        {releaseURL("/over"), "arhiva depaseste limita de 1000 bytes"},
        {releaseURL("/over-nolength"), "arhiva depaseste limita de 1000 bytes"},
        {releaseURL("/cut"), "arhiva nu a putut fi descarcata: "},
        {releaseURL("/missing"), "arhiva a raspuns cu statusul 404 Not Found"},
        // Only 200 is the archive (the application's package takes any 2xx).
        {releaseURL("/other-2xx"),
         "arhiva a raspuns cu statusul 203 Non-Authoritative Information"},
        {"https://morvane.test/fits", "adresa arhivei nu este permisa"},
        {"http://releases.morvane.test/fits", "adresa arhivei nu este permisa"},
    };
    for (const auto &c : cases) {
        fs::path target = dest.path() / "morvane.zip";
        // Removes the archive of an earlier successful row, so that an empty folder after a
        // failure says something about this row.
        fs::remove(target);
        auto digest = downloadArchive(ctx_, client_, c.url, target.string(), limit);
        if (c.error.empty()) {
            ASSERT_TRUE(digest.ok()) << c.url << ": " << digest.error().text();
            EXPECT_EQ(digestHex(*digest), sha256Hex(std::string(limit, 'f')));
            EXPECT_EQ(readFile(target), std::string(limit, 'f'));
            // The archive is readable and writable by its owner alone.
            EXPECT_EQ(fileMode(target), 0600u);
            EXPECT_EQ(folderNames(dest.path()), std::vector<std::string>{"morvane.zip"});
        } else {
            EXPECT_THAT(errorText(digest), StartsWith(c.error)) << c.url;
            EXPECT_TRUE(folderNames(dest.path()).empty()) << c.url;
        }
    }
}

// Data keeps arriving in tiny pieces, so a limit on silence between reads would not stop the
// transfer. The caller's deadline of 400 ms has to end it, and the partial file has to go as well.
TEST_F(ReleaseServer, ADrippingArchiveEndsWithTheCallersDeadline) {
    TempDir dest;
    releaseServer().put("drip", std::string(200, 'd'));
    releaseServer().setFaults({{"/drip", {{"mode", "drip"}, {"chunk", 1}, {"interval", 0.05}}}});
    Context limited = Context::WithTimeout(ctx_, std::chrono::milliseconds(400));
    // No size is passed, so the default limit applies; 200 bytes are meant to run into the
    // deadline and not into a limit.
    auto digest = downloadArchive(limited, client_, releaseURL("/drip"),
                                  (dest.path() / "morvane.zip").string());
    EXPECT_EQ(errorText(digest), "arhiva nu a putut fi descarcata: context deadline exceeded");
    EXPECT_TRUE(folderNames(dest.path()).empty());
}

// The limit of 66 bytes is 64 digits plus "\r\n", which the valid file fills exactly. The long
// file has 64 + 14 = 78 bytes and is refused for its size with or without a length in the
// response. The one with two newlines has 66 bytes, passes the size check and fails in the parser,
// whose message is then wrapped.
TEST_F(ReleaseServer, RefusesAnOversizedChecksumFileBeforeReadingIt) {
    const std::string hex(64, 'b');
    releaseServer().put("ok.sha256", hex + "\r\n");
    releaseServer().put("long.sha256", hex + "  morvane.zip\n");
    releaseServer().put("twolines.sha256", hex + "\n\n");
    releaseServer().put("nolength.sha256", hex + "  morvane.zip\n");
    releaseServer().setFaults({{"/nolength.sha256", {{"mode", "nolength"}}}});
    struct Case {
        std::string path, result;
    } cases[] = {
        {"/ok.sha256", hex},
        {"/long.sha256", "fisierul SHA-256 depaseste limita de 66 bytes"},
        {"/nolength.sha256", "fisierul SHA-256 depaseste limita de 66 bytes"},
        {"/twolines.sha256",
         "fisierul SHA-256 este invalid: fisierul SHA-256 are un format invalid"},
        {"/absent.sha256", "fisierul SHA-256 a raspuns cu statusul 404 Not Found"},
    };
    for (const auto &c : cases) {
        auto d = fetchArchiveChecksum(ctx_, client_, releaseURL(c.path));
        EXPECT_EQ(d.ok() ? digestHex(*d) : d.error().text(), c.result) << c.path;
    }
    // As for the archive, the domain name is refused as a starting address.
    EXPECT_EQ(errorText(fetchArchiveChecksum(ctx_, client_, "https://morvane.test/ok.sha256")),
              "adresa fisierului SHA-256 nu este permisa");
}

// Each row spoils one thing, and each kind of failure has its own message: a wrong key is told
// apart from a changed file, and a changed comment from both.
TEST(Signature, OnlyTheReleaseKeysPrehashedSignatureOfTheSameFilePasses) {
    TempDir dir;
    fs::path archive = dir.path() / "morvane.zip";
    writeFile(archive, "archive bytes");
    const ReleaseKey &key = releaseKey();
    // A second key, separate from the shared release key, signs the same bytes, so only the key
    // differs in that row.
    ReleaseKey otherKey;
    key.sign(archive, dir.path() / "good.minisig");
    otherKey.sign(archive, dir.path() / "other.minisig");
    // The last argument asks for the older minisign form, which signs the file itself and not its
    // hash. Verification refuses it even though the key is right.
    key.sign(archive, dir.path() / "legacy.minisig", true);
    std::string good = readFile(dir.path() / "good.minisig");
    std::string forgedComment = good;
    // The search starts with the newline so that it does not stop inside the "untrusted comment: "
    // line at the top. The searched text is 18 characters long, so the "x" lands at the start of
    // the comment's own text. The archive's signature stays intact, and only the second signature,
    // which covers the comment, fails.
    forgedComment.insert(forgedComment.find("\ntrusted comment: ") + 18, "x");
    fs::path tampered = dir.path() / "tampered.zip";
    writeFile(tampered, "archive bytes!");
    struct Case {
        std::string name, file, signature, publicKey, error;
    } cases[] = {
        {"good", archive.string(), good, key.publicKey(), ""},
        {"another key", archive.string(), readFile(dir.path() / "other.minisig"), key.publicKey(),
         "semnatura arhivei a fost facuta cu alta cheie decat cheia actualizarilor"},
        {"another file", tampered.string(), good, key.publicKey(),
         "semnatura arhivei nu corespunde arhivei descarcate"},
        {"trusted comment changed", archive.string(), forgedComment, key.publicKey(),
         "comentariul de incredere al semnaturii arhivei nu este autentic"},
        {"legacy form", archive.string(), readFile(dir.path() / "legacy.minisig"), key.publicKey(),
         "semnatura arhivei foloseste un algoritm nesuportat"},
        {"not minisign", archive.string(), "hello\n", key.publicKey(),
         "semnatura arhivei este invalida: formatul minisign nu este recunoscut"},
        {"no key in the build", archive.string(), good, "",
         "cheia publica pentru semnatura actualizarilor lipseste sau este invalida"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorText(verifyArchiveSignature(c.file, c.signature, c.publicKey)),
                  c.error.empty() ? "ok" : c.error)
            << c.name;
    // A key file as minisign writes it (comment line first) is read too.
    EXPECT_TRUE(
        verifyArchiveSignature(archive.string(), good,
                               "untrusted comment: minisign public key\n" + key.publicKey() + "\n")
            .ok());
}

// Verification goes by checksum first and signature second. Folder v has everything, w lacks the
// signature, and x has a checksum for other content.
TEST_F(ReleaseServer, VerifiesTheArchiveByChecksumAndSignature) {
    TempDir dest;
    fs::path archive = releaseServer().put("v/morvane.zip", "release archive");
    releaseServer().put("v/morvane.zip.sha256", sha256Hex("release archive") + "\n");
    // Signs the file in the served folder, so that the server can answer for the .minisig path.
    releaseKey().sign(archive);
    releaseServer().put("w/morvane.zip", "release archive");
    releaseServer().put("w/morvane.zip.sha256", sha256Hex("release archive") + "\n");
    releaseServer().put("x/morvane.zip", "release archive");
    releaseServer().put("x/morvane.zip.sha256", sha256Hex("another archive") + "\n");
    std::string dst = (dest.path() / "morvane.zip").string();
    // The signature address is not passed in; it follows from the archive's own address with
    // ".minisig" added, as the request log below confirms. The target is removed first so that no
    // call finds the archive of the one before.
    auto verify = [&](const std::string &dir) {
        fs::remove(dst);
        std::string url = releaseURL("/" + dir + "/morvane.zip");
        return errorText(downloadAndVerifyArchive(ctx_, client_, url, url + ".sha256", dst));
    };
    EXPECT_EQ(verify("v"), "ok");
    // A matching checksum is not enough, and a missing signature is an error.
    EXPECT_EQ(verify("w"), "semnatura arhivei a raspuns cu statusul 404 Not Found");
    EXPECT_THAT(verify("x"), StartsWith("SHA-256 al arhivei este "));
    auto paths = releaseServer().requestedPaths();
    EXPECT_THAT(paths, Contains("/v/morvane.zip.minisig"));
    // x has no signature either, yet it failed on the checksum and its signature was not
    // requested, so the checksum is settled before the signature is fetched.
    EXPECT_THAT(paths, Not(Contains("/x/morvane.zip.minisig")));
}

} // namespace
} // namespace morvane::updater
