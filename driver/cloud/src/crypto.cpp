#include "morvane/cloud/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

#include "morvane/device/base64.h"

namespace morvane::cloud {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct P8Deleter {
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

const unsigned char *bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The reason of the last OpenSSL failure, or `fallback`.
std::string opensslReason(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

Pkey privateKeyOf(std::string_view privateKey) {
    if (privateKey.size() != kEd25519PrivateKeySize)
        return nullptr;
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey),
                                             kEd25519SeedSize));
}

} // namespace

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

std::string Base64Encode(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes(data),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Result<std::string> Base64Decode(std::string_view text) { return device::decodeBase64(text); }

Result<std::string> RandomBytes(size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(n)) != 1)
        return Error("crypto/rand: " + opensslReason("the random source failed"));
    return out;
}

Result<std::string> Ed25519KeyFromSeed(std::string_view seed) {
    if (seed.size() != kEd25519SeedSize)
        return Error("ed25519: bad seed length");
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
    if (!key)
        return Error("ed25519: " + opensslReason("cannot make the key"));
    std::string pub(kEd25519PublicKeySize, '\0');
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(pub.data()),
                                    &len) != 1 ||
        len != kEd25519PublicKeySize)
        return Error("ed25519: " + opensslReason("cannot read the public key"));
    return std::string(seed) + pub;
}

Result<std::string> GenerateEd25519Key() {
    auto seed = TRY(RandomBytes(kEd25519SeedSize));
    auto key = Ed25519KeyFromSeed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

std::string_view Ed25519PublicKey(std::string_view privateKey) {
    if (privateKey.size() != kEd25519PrivateKeySize)
        return {};
    return privateKey.substr(kEd25519SeedSize);
}

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
    Pkey key = privateKeyOf(privateKey);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Error("ed25519: " + opensslReason("cannot sign"));
    std::string sig(kEd25519SignatureSize, '\0');
    size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len,
                       bytes(message), message.size()) != 1 ||
        len != kEd25519SignatureSize)
        return Error("ed25519: " + opensslReason("cannot sign"));
    return sig;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
    if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
        return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey),
                                         publicKey.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    bool ok = key && ctx &&
              EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                               message.size()) == 1;
    ERR_clear_error();
    return ok;
}

Result<std::string> Ed25519ToPkcs8(std::string_view privateKey) {
    Pkey key = privateKeyOf(privateKey);
    if (!key)
        return Error(opensslReason("invalid Ed25519 key"));
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> info(EVP_PKEY2PKCS8(key.get()));
    if (!info)
        return Error(opensslReason("cannot build PKCS#8"));
    unsigned char *der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    if (len <= 0)
        return Error(opensslReason("cannot encode PKCS#8"));
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return out;
}

Result<Pkcs8Key> ParsePkcs8(std::string_view der) {
    const unsigned char *p = bytes(der);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info || p != bytes(der) + der.size())
        return Error("x509: " + opensslReason("malformed PKCS#8 private key"));
    Pkey key(EVP_PKCS82PKEY(info.get()));
    if (!key)
        return Error("x509: " + opensslReason("unsupported or malformed PKCS#8 private key"));
    Pkcs8Key out;
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        return out;
    std::string seed(kEd25519SeedSize, '\0');
    size_t len = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char *>(seed.data()),
                                     &len) != 1 ||
        len != kEd25519SeedSize)
        return Error("x509: " + opensslReason("malformed Ed25519 private key"));
    out.ed25519 = true;
    out.privateKey = TRY(Ed25519KeyFromSeed(seed));
    OPENSSL_cleanse(seed.data(), seed.size());
    return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
    unsigned int la = 0, lb = 0;
    EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr);
    EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr);
    return la == lb && CRYPTO_memcmp(da, db, la) == 0;
}

} // namespace morvane::cloud
