// The catalogue, the archive download under its size limit with its SHA-256 digest in the same
// pass, the published checksum and the detached signature.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "morvane/core/encoding.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/updater/fetch.h"
#include "morvane/updater/release.h"
#include "morvane/util/crypto.h"
#include "posix.h"

namespace morvane::updater {

namespace {

// The URL must name the release host itself over https (redirects are judged by the client).
bool releaseHostURL(const std::string &url) {
    // The whole host must match, ignoring case. With a release host of example.org, "EXAMPLE.org"
    // passes and "files.example.org" does not.
    auto parts = util::ParseUrl(url);
    return parts.ok() && parts->scheme == "https" && !parts->host.empty() &&
           equalFold(parts->host, releaseEndpoint().host);
}

// The driver's texts of one fetched file, named by `what`.
FetchTexts driverTexts(std::string_view what, std::string_view failed = "descarcat") {
    std::string name(what);
    // The last text is completed by FetchRules::tooLargeText, for example "arhiva depaseste limita
    // de 1000 bytes", so its trailing space matters.
    return {name + " nu a putut fi " + std::string(failed), name + " a raspuns cu statusul ",
            name + " depaseste limita de "};
}

// A small file of the release host: only 200, within `limit` bytes (declared too, when asked).
FetchRules smallFile(std::string_view what, std::string_view accept, uint64_t limit,
                     bool checkDeclared) {
    // With checkDeclared off, an oversized declared length is not refused up front, but fetchSmall
    // still measures the body it received.
    return {.texts = driverTexts(what),
            .accept = accept,
            .limit = limit,
            .statuses = AcceptedStatus::OnlyOk,
            .checkDeclared = checkDeclared};
}

// The temporary download file: removed unless it was renamed to its destination.
class TempDownload {
public:
    // Covers every early return of downloadArchive. An empty path_ means that there is nothing to
    // remove: either no file was created or finish has renamed it.
    ~TempDownload() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    Status create(const std::string &destination) {
        // The file is created in the destination's own folder so that the final rename stays
        // within one file system; across two, rename fails.
        std::string tmpl = util::DirName(destination) + "/.morvane-download-XXXXXX.tmp";
        // The 4 is the length of ".tmp", which mkstemps must leave alone while it replaces the X's
        // in place. tmpl holds the real name only after this call, so path_ is set afterwards.
        fd_ = ::mkstemps(tmpl.data(), 4);
        if (fd_ < 0)
            return systemError("open", tmpl, errno);
        path_ = tmpl;
        return okStatus();
    }
    Status write(std::string_view data) { return util::WriteAll(fd_, data, path_); }
    Status finish(const std::string &destination) {
        // Data is flushed before the rename, so the destination name does not appear ahead of its
        // content. Any failure here leaves path_ set, and the destructor removes the temporary
        // file.
        if (::fsync(fd_) != 0)
            return systemError("sync", path_, errno);
        int fd = fd_;
        // Cleared before close is called, because the descriptor must not be closed a second time
        // by the destructor, even if close reports an error.
        fd_ = -1;
        if (::close(fd) != 0)
            return systemError("close", path_, errno);
        if (::rename(path_.c_str(), destination.c_str()) != 0)
            return systemError("rename", path_ + " " + destination, errno);
        path_.clear();
        return okStatus();
    }

private:
    int fd_ = -1;
    std::string path_;
};

} // namespace

std::string digestHex(const Digest &d) {
    return HexLower(std::string_view(reinterpret_cast<const char *>(d.data()), d.size()));
}

Result<Version> fetchLatestVersion(const Context &ctx, const ReleaseClient &client,
                                   const std::string &url) {
    auto body = TRY(fetchSmall(
        ctx, client, url, smallFile("version.json", "application/json", kCatalogueLimit, false)));
    return parseVersionCatalogue(body);
}

// Accepts exactly one JSON value, with nothing but white space after it. A null document, a
// missing driverVersion and a null one all end in the same error about the absent field.
Result<Version> parseVersionCatalogue(std::string_view body) {
    auto first = ParseFirstJson(body);
    if (!first.ok())
        return Error::wrap(first.error(), "version.json este invalid");
    const JsonNode &root = first->value;
    std::string driverVersion;
    if (!root.isNull()) {
        if (root.kind != JsonKind::Object)
            return Error::wrap(Error(std::string("json: cannot unmarshal ") +
                                     JsonKindName(root.kind) +
                                     " into Go value of type updater.versionResponse"),
                               "version.json este invalid");
        if (const JsonNode *v = root.member("driverVersion"); v && !v->isNull()) {
            auto text = JsonToString(*v);
            if (!text.ok())
                return Error::wrap(text.error(), "version.json este invalid");
            driverVersion = *text;
        }
    }
    std::string_view rest = first->rest;
    if (!trimSpace(rest).empty()) {
        // Either outcome is a refusal; the second parse only picks the message. After a valid
        // object, a trailing "{}" is reported as several values and a trailing "x" as invalid
        // extra data.
        auto second = ParseFirstJson(rest);
        if (!second.ok())
            return Error::wrap(second.error(), "version.json contine date suplimentare invalide");
        return Error("version.json contine mai multe valori JSON");
    }
    if (driverVersion.empty())
        return Error("version.json nu contine driverVersion");
    return parseVersion(driverVersion);
}

Result<Digest> parseArchiveChecksum(std::string_view text) {
    Digest d{};
    // The exact length keeps the index 2 * i + 1 below within the text, as its highest value is
    // 63.
    if (text.size() != 64)
        return Error("SHA-256 trebuie sa foloseasca doar caractere hexazecimale lowercase");
    // Lower case only: a digest written in capitals is refused.
    auto value = [](char c) { return c >= 'A' && c <= 'F' ? -1 : HexValue(c); };
    for (size_t i = 0; i < 32; ++i) {
        int hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return Error("SHA-256 trebuie sa foloseasca doar caractere hexazecimale lowercase");
        // Two digits form one byte, the first being the high half: "a7" gives 10 << 4 | 7, which
        // is 167.
        d[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return d;
}

// Allows the bare 64 digits with at most one line ending, "\n" or "\r\n". A digest followed by a
// file name is refused.
Result<Digest> parseArchiveChecksumFile(std::string_view bytes) {
    bool ok = bytes.size() == 64 || (bytes.size() == 65 && bytes[64] == '\n') ||
              (bytes.size() == 66 && bytes[64] == '\r' && bytes[65] == '\n');
    if (!ok)
        return Error("fisierul SHA-256 are un format invalid");
    return parseArchiveChecksum(bytes.substr(0, 64));
}

Status ensureArchiveChecksumMatches(const Digest &actual, const Digest &published) {
    if (actual == published)
        return okStatus();
    return Error("SHA-256 al arhivei este " + digestHex(actual) + ", asteptat " +
                 digestHex(published));
}

// Streams the archive into a temporary file and renames it once the transfer has succeeded, so a
// broken download never takes the destination's name. The returned digest still has to be compared
// by the caller.
Result<Digest> downloadArchive(const Context &ctx, const ReleaseClient &client,
                               const std::string &url, const std::string &destination,
                               uint64_t limit) {
    if (!releaseHostURL(url))
        return Error("adresa arhivei nu este permisa");
    TempDownload file;
    util::Hasher sha = TRY(util::Hasher::Start(util::Hasher::Algorithm::Sha256));
    DownloadSink sink{
        .open = [&] { return file.create(destination); },
        .write =
            [&](std::string_view chunk) {
                // Hashes the same chunks that are written, in the same order, which avoids reading
                // the file again for its digest. A failed write aborts the download, so a digest
                // of unwritten data is not returned.
                sha.Update(chunk);
                return file.write(chunk);
            },
    };
    FetchRules rules{.texts = driverTexts("arhiva", "descarcata"),
                     .accept = "application/zip",
                     .limit = limit,
                     .statuses = AcceptedStatus::OnlyOk,
                     .checkDeclared = true};
    TRY(downloadStreamed(ctx, client, url, rules, sink));
    Digest digest{};
    std::string sum = sha.Finish();
    std::copy_n(sum.begin(), std::min(sum.size(), digest.size()), digest.begin());
    TRY(file.finish(destination));
    return digest;
}

Result<Digest> fetchArchiveChecksum(const Context &ctx, const ReleaseClient &client,
                                    const std::string &url) {
    if (!releaseHostURL(url))
        return Error("adresa fisierului SHA-256 nu este permisa");
    auto body = TRY(fetchSmall(ctx, client, url,
                               smallFile("fisierul SHA-256", "text/plain", kChecksumLimit, true)));
    auto digest = parseArchiveChecksumFile(body);
    if (!digest.ok())
        return Error::wrap(digest.error(), "fisierul SHA-256 este invalid");
    return digest;
}

// Returns the text as received; it is checked only in downloadAndVerifyArchive.
Result<std::string> fetchArchiveSignature(const Context &ctx, const ReleaseClient &client,
                                          const std::string &url) {
    if (!releaseHostURL(url))
        return Error("adresa semnaturii arhivei nu este permisa");
    return fetchSmall(ctx, client, url,
                      smallFile("semnatura arhivei", "text/plain", kSignatureLimit, true));
}

// Succeeds only if both the digest and the signature match. The archive already sits at
// destination when these checks run and is not removed if one fails, so callers must go by the
// returned status and not by the file's presence.
Status downloadAndVerifyArchive(const Context &ctx, const ReleaseClient &client,
                                const std::string &archiveUrl, const std::string &checksumUrl,
                                const std::string &destination) {
    Digest actual = TRY(downloadArchive(ctx, client, archiveUrl, destination));
    Digest published = TRY(fetchArchiveChecksum(ctx, client, checksumUrl));
    // Compared before the signature is requested, so a damaged download ends here without another
    // fetch.
    TRY(ensureArchiveChecksumMatches(actual, published));
    // The signature's address is derived from the archive's: "tool.zip" is paired with
    // "tool.zip.minisig".
    std::string signature = TRY(fetchArchiveSignature(ctx, client, archiveUrl + ".minisig"));
    return verifyArchiveSignature(destination, signature, releaseEndpoint().publicKey);
}

} // namespace morvane::updater
