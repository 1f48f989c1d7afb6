// The release host's side of an update: the strict version rules, the table of release targets,
// the HTTPS client with its redirect rule and proxy, the catalogue, and the download of the
// release archive with its SHA-256 checksum and its detached minisign signature. Nothing here
// logs or prints: every routine gives its result or an error text to its caller.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/context.h"
#include "morvane/core/result.h"
#include "morvane/util/https_client.h"

namespace morvane::updater {

// MAJOR.MINOR.PATCH, compared number by number.
struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version &) const = default;
    // "%d.%d.%d".
    std::string text() const;
};

Result<Version> parseVersion(std::string_view text);

// Where the release host publishes one build, and its executable's file name.
struct releaseTarget {
    std::string_view os, arch, urlOS, urlArch, executable;

    // https://<host>/downloads/history/v<MAJOR><MINOR><PATCH>/<urlOS>/<urlArch>/morvane.zip
    std::string archiveURL(const Version &v) const;
};

Result<releaseTarget> resolveTarget(std::string_view os, std::string_view arch);

// The operating-system and architecture names of this build ("linux", "amd64").
std::string_view BuildOS();
std::string_view BuildArch();

// The release server of this build. The defaults come from the build settings; tests point a
// test build at a loopback fake.
struct ReleaseEndpoint {
    std::string host;      // every URL of the updater names it
    std::string domain;    // the host without its first label; redirects may go there
    std::string publicKey; // minisign public key: Base64 of "Ed", key id (8 bytes), key (32)
    // Test builds only: the CA that issued the fake's certificate and where its connections go.
    std::string testCaFile;
    std::vector<std::string> testConnectTo;
};

const ReleaseEndpoint &releaseEndpoint();
void setReleaseEndpoint(ReleaseEndpoint endpoint);

// "https://<host>/version.json".
std::string catalogueURL();

bool allowedHost(std::string_view host);

// Limits of the release server's answers.
inline constexpr uint64_t kCatalogueLimit = 65536;
inline constexpr uint64_t kChecksumLimit = 66;
inline constexpr uint64_t kArchiveLimit = 134217728;
inline constexpr uint64_t kSignatureLimit = 4096;
inline constexpr uint64_t kProxyConfigLimit = 4194304;
inline constexpr auto kRequestLimit = std::chrono::seconds(300);
inline constexpr int kMaxRedirects = 4;

// The client of one update run or one daily check: the proxy of config.json or else the
// environment's, each request limited to 300 s with its body, redirects followed only to
// https on the release host or domain (at most four).
class ReleaseClient {
public:
    explicit ReleaseClient(util::HttpsProxy proxy);
    // A client of another server of the maker (the desktop application's update feed): its own
    // names and test settings stand in for the build's release server, under the same rules.
    ReleaseClient(util::HttpsProxy proxy, ReleaseEndpoint endpoint);

    // One GET with its redirects. `head` and `writer` work as in util::HttpsRequest, and see
    // only the final answer's head and body; `maxBody` bounds the body kept in the answer.
    Result<util::HttpsResponse> get(const Context &ctx, const std::string &url,
                                    std::string_view accept, size_t maxBody,
                                    const util::HeadCheck &head = {},
                                    const util::BodyWriter &writer = {}) const;

    const util::HttpsProxy &proxy() const { return proxy_; }
    // The server this client talks to.
    const ReleaseEndpoint &endpoint() const;
    // Whether a host is the server's host or domain, ignoring letter case.
    bool allows(std::string_view host) const;

private:
    util::HttpsProxy proxy_;
    std::optional<ReleaseEndpoint> endpoint_;
};

Result<std::string> readConfiguredProxy(const std::string &configPath);
Result<ReleaseClient> newHTTPClient(const std::string &workingFolder);

Result<Version> fetchLatestVersion(const Context &ctx, const ReleaseClient &client,
                                   const std::string &url);
// The catalogue's body: one JSON object whose "driverVersion" is the published version.
Result<Version> parseVersionCatalogue(std::string_view body);

using Digest = std::array<unsigned char, 32>;
std::string digestHex(const Digest &d);

Result<Digest> parseArchiveChecksum(std::string_view text);
Result<Digest> parseArchiveChecksumFile(std::string_view bytes);
Status ensureArchiveChecksumMatches(const Digest &actual, const Digest &published);

// `limit` is the archive limit (a parameter so that its boundary can be tested on small files).
Result<Digest> downloadArchive(const Context &ctx, const ReleaseClient &client,
                               const std::string &url, const std::string &destination,
                               uint64_t limit = kArchiveLimit);
Result<Digest> fetchArchiveChecksum(const Context &ctx, const ReleaseClient &client,
                                    const std::string &url);

// The detached signature published beside the archive (its URL followed by ".minisig"),
// checked against the build's release key.
Result<std::string> fetchArchiveSignature(const Context &ctx, const ReleaseClient &client,
                                          const std::string &url);
// Checks a minisign signature (the prehashed form: Ed25519 over the BLAKE2b-512 digest of the
// file, and the global signature over the signature and its trusted comment).
Status verifyArchiveSignature(const std::string &archivePath, std::string_view signatureFile,
                              std::string_view publicKey);
// The same check over a file read as a stream, or over bytes held in memory; `what` names the
// signed thing in the texts ("arhivei": "semnatura arhivei este invalida"), `content` what a
// signature that does not fit failed to match ("arhivei descarcate"). Gives the signature's
// trusted comment, which the global signature vouches for.
Result<std::string> verifyMinisignFile(const std::string &path, std::string_view signatureFile,
                                       std::string_view publicKey, std::string_view what,
                                       std::string_view content);
Result<std::string> verifyMinisignData(std::string_view data, std::string_view signatureFile,
                                       std::string_view publicKey, std::string_view what,
                                       std::string_view content);

// Archive, checksum, signature, in this order; the first error stops it.
Status downloadAndVerifyArchive(const Context &ctx, const ReleaseClient &client,
                                const std::string &archiveUrl, const std::string &checksumUrl,
                                const std::string &destination);

} // namespace morvane::updater
