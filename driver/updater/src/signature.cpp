// The minisign signature of a release archive. A signature file has four lines: an untrusted
// comment, Base64 of the algorithm ("ED": Ed25519 over the BLAKE2b-512 digest of the file),
// the key id (8 bytes) and the signature (64 bytes), the trusted comment, and Base64 of the
// global signature over the signature and the trusted comment's text. The public key is
// Base64 of "Ed", the key id and the 32-byte Ed25519 key. The legacy form that signs the
// whole file unhashed is refused: it would need the whole archive in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/updater/release.h"
#include "morvane/util/crypto.h"
#include "posix.h"

namespace morvane::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kKeyIdSize = 8;

struct PublicKey {
    std::string keyId, key;
};

std::optional<PublicKey> parsePublicKey(std::string_view text) {
    // The setting holds the key line; a whole key file (comment line first) is read too.
    auto lines = split(trimSpace(text), "\n");
    std::string_view line = trimSpace(lines.empty() ? std::string_view{} : lines.back());
    auto raw = Base64Decode(line);
    if (!raw || raw->size() != 2 + kKeyIdSize + 32 || raw->compare(0, 2, "Ed") != 0)
        return std::nullopt;
    return PublicKey{raw->substr(2, kKeyIdSize), raw->substr(2 + kKeyIdSize)};
}

struct SignatureFile {
    std::string algorithm, keyId, signature, trustedComment, globalSignature;
};

Result<SignatureFile> parseSignatureFile(std::string_view text) {
    std::vector<std::string> lines;
    for (auto &l : split(text, "\n"))
        lines.push_back(endsWith(l, "\r") ? l.substr(0, l.size() - 1) : l);
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    Error format("formatul minisign nu este recunoscut");
    if (lines.size() != 4 || !startsWith(lines[0], kUntrusted) || !startsWith(lines[2], kTrusted))
        return format;
    auto sig = Base64Decode(lines[1]);
    auto global = Base64Decode(lines[3]);
    if (!sig || sig->size() != 2 + kKeyIdSize + 64 || !global || global->size() != 64)
        return format;
    return SignatureFile{sig->substr(0, 2), sig->substr(2, kKeyIdSize), sig->substr(2 + kKeyIdSize),
                         lines[2].substr(kTrusted.size()), *global};
}

Result<std::string> blake2b512OfFile(const std::string &path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return systemError("open", path, errno);
    util::Hasher hasher = TRY(util::Hasher::Start(util::Hasher::Algorithm::Blake2b512));
    TRY(util::ReadAll(fd.get(), path, [&](std::string_view chunk) {
        hasher.Update(chunk);
        return okStatus();
    }));
    return hasher.Finish();
}

} // namespace

namespace {

// The checks of one signature over the BLAKE2b-512 digest that `digest` gives; the trusted
// comment when every check passed.
Result<std::string> verifyMinisign(const std::function<Result<std::string>()> &digest,
                                   std::string_view signatureFile, std::string_view publicKey,
                                   std::string_view what, std::string_view content) {
    const std::string of(what);
    auto key = parsePublicKey(publicKey);
    if (!key)
        return Error("cheia publica pentru semnatura actualizarilor lipseste sau este invalida");
    auto sig = parseSignatureFile(signatureFile);
    if (!sig.ok())
        return Error::wrap(sig.error(), "semnatura " + of + " este invalida");
    if (sig->algorithm != "ED")
        return Error("semnatura " + of + " foloseste un algoritm nesuportat");
    if (sig->keyId != key->keyId)
        return Error("semnatura " + of + " a fost facuta cu alta cheie decat cheia actualizarilor");
    TRY(util::CryptoAvailable());
    std::string hashed = TRY(digest());
    if (!util::Ed25519Verify(key->key, hashed, sig->signature))
        return Error("semnatura " + of + " nu corespunde " + std::string(content));
    if (!util::Ed25519Verify(key->key, sig->signature + sig->trustedComment, sig->globalSignature))
        return Error("comentariul de incredere al semnaturii " + of + " nu este autentic");
    return sig->trustedComment;
}

} // namespace

Result<std::string> verifyMinisignFile(const std::string &path, std::string_view signatureFile,
                                       std::string_view publicKey, std::string_view what,
                                       std::string_view content) {
    return verifyMinisign([&] { return blake2b512OfFile(path); }, signatureFile, publicKey, what,
                          content);
}

Result<std::string> verifyMinisignData(std::string_view data, std::string_view signatureFile,
                                       std::string_view publicKey, std::string_view what,
                                       std::string_view content) {
    return verifyMinisign([&] { return util::Blake2b512(data); }, signatureFile, publicKey, what,
                          content);
}

Status verifyArchiveSignature(const std::string &archivePath, std::string_view signatureFile,
                              std::string_view publicKey) {
    TRY(verifyMinisignFile(archivePath, signatureFile, publicKey, "arhivei", "arhivei descarcate"));
    return okStatus();
}

} // namespace morvane::updater
