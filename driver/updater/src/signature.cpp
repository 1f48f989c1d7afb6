// The minisign signature of a release archive. A signature file has four lines: an untrusted
// comment, Base64 of the algorithm ("ED": Ed25519 over the BLAKE2b-512 digest of the file),
// the key id (8 bytes) and the signature (64 bytes), the trusted comment, and Base64 of the
// global signature over the signature and the trusted comment's text. The public key is
// Base64 of "Ed", the key id and the 32-byte Ed25519 key. The legacy form that signs the
// whole file unhashed is refused: it would need the whole archive in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "morvane/core/text.h"
#include "morvane/updater/release.h"
#include "morvane/util/crypto_library.h"
#include "posix.h"

namespace morvane::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kKeyIdSize = 8;

// Strict Base64 (standard alphabet, padded, no blanks).
std::optional<std::string> decodeBase64(std::string_view s) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    if (s.empty() || s.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); i += 4) {
        bool last = i + 4 == s.size();
        int pad = 0;
        if (last && s[i + 3] == '=')
            pad = s[i + 2] == '=' ? 2 : 1;
        uint32_t bits = 0;
        for (size_t j = 0; j < 4; ++j) {
            int v = j >= 4 - static_cast<size_t>(pad) ? 0 : value(s[i + j]);
            if (v < 0)
                return std::nullopt;
            bits = bits << 6 | static_cast<uint32_t>(v);
        }
        out += static_cast<char>(bits >> 16);
        if (pad < 2)
            out += static_cast<char>(bits >> 8 & 0xff);
        if (pad < 1)
            out += static_cast<char>(bits & 0xff);
    }
    return out;
}

struct PublicKey {
    std::string keyId, key;
};

std::optional<PublicKey> parsePublicKey(std::string_view text) {
    // The setting holds the key line; a whole key file (comment line first) is read too.
    auto lines = split(trimSpace(text), "\n");
    std::string_view line = trimSpace(lines.empty() ? std::string_view{} : lines.back());
    auto raw = decodeBase64(line);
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
    if (lines.size() != 4 || !startsWith(lines[0], kUntrusted) ||
        !startsWith(lines[2], kTrusted))
        return format;
    auto sig = decodeBase64(lines[1]);
    auto global = decodeBase64(lines[3]);
    if (!sig || sig->size() != 2 + kKeyIdSize + 64 || !global || global->size() != 64)
        return format;
    return SignatureFile{sig->substr(0, 2), sig->substr(2, kKeyIdSize),
                         sig->substr(2 + kKeyIdSize), lines[2].substr(kTrusted.size()), *global};
}

Result<std::string> blake2b512OfFile(const util::CryptoLibrary &c, const std::string &path) {
    detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return systemError("open", path, errno);
    std::unique_ptr<EVP_MD_CTX, decltype(c.mdCtxFree)> ctx(c.mdCtxNew(), c.mdCtxFree);
    c.digestInit(ctx.get(), c.blake2b512(), nullptr);
    TRY(detail::readAll(fd.get(), path, [&](std::string_view chunk) {
        c.digestUpdate(ctx.get(), chunk.data(), chunk.size());
        return okStatus();
    }));
    std::string digest(64, '\0');
    unsigned int len = 0;
    c.digestFinal(ctx.get(), reinterpret_cast<unsigned char *>(digest.data()), &len);
    return digest;
}

bool ed25519Verify(const util::CryptoLibrary &c, const std::string &key,
                   const std::string &signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(c.keyFree)> pkey(
        c.newRawPublicKey(EVP_PKEY_ED25519, nullptr,
                          reinterpret_cast<const unsigned char *>(key.data()), key.size()),
        c.keyFree);
    std::unique_ptr<EVP_MD_CTX, decltype(c.mdCtxFree)> ctx(c.mdCtxNew(), c.mdCtxFree);
    if (!pkey || !ctx || c.digestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return c.digestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char *>(message.data()),
                          message.size()) == 1;
}

} // namespace

Status verifyArchiveSignature(const std::string &archivePath, std::string_view signatureFile,
                              std::string_view publicKey) {
    auto key = parsePublicKey(publicKey);
    if (!key)
        return Error("cheia publica pentru semnatura actualizarilor lipseste sau este invalida");
    auto sig = parseSignatureFile(signatureFile);
    if (!sig.ok())
        return Error::wrap(sig.error(), "semnatura arhivei este invalida");
    if (sig->algorithm != "ED")
        return Error("semnatura arhivei foloseste un algoritm nesuportat");
    if (sig->keyId != key->keyId)
        return Error("semnatura arhivei a fost facuta cu alta cheie decat cheia actualizarilor");
    const util::CryptoLibrary &crypto = *TRY(util::OpenCrypto());
    std::string digest = TRY(blake2b512OfFile(crypto, archivePath));
    if (!ed25519Verify(crypto, key->key, sig->signature, digest))
        return Error("semnatura arhivei nu corespunde arhivei descarcate");
    if (!ed25519Verify(crypto, key->key, sig->globalSignature,
                       sig->signature + sig->trustedComment))
        return Error("comentariul de incredere al semnaturii arhivei nu este autentic");
    return okStatus();
}

} // namespace morvane::updater
