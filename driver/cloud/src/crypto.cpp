/*
 * Provides the Cloud client's Ed25519 keys and signatures, their PKCS#8 form, SHA-256 as hex,
 * Base64 and random bytes. The key work goes through the OpenSSL functions that util::OpenCrypto
 * supplies. A private key is held as one string, the seed followed by the public key; signing and
 * export hand OpenSSL only the seed. Functions that return a Result carry OpenSSL's reason on
 * failure, while Sha256Hex gives an empty string and Ed25519Verify gives false.
 */
#include "morvane/cloud/crypto.h"

#include <memory>

#include "morvane/device/base64.h"
#include "morvane/util/crypto_library.h"

namespace morvane::cloud {

namespace {

using util::CryptoLibrary;

// Every key and context here is freed by the library that made it, which stays open.
const CryptoLibrary *openedLibrary() {
    auto lib = util::OpenCrypto();
    return lib.ok() ? *lib : nullptr;
}
// unique_ptr does not call its deleter for a null pointer, so the deleter runs only for an object
// that an opened library made; that is why openedLibrary is used without a null test.
struct PkeyDeleter {
    void operator()(EVP_PKEY *k) const { openedLibrary()->keyFree(k); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *c) const { openedLibrary()->mdCtxFree(c); }
};
struct P8Deleter {
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { openedLibrary()->pkcs8Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

const unsigned char *bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The reason of the last OpenSSL failure, or `fallback`.
std::string opensslReason(const CryptoLibrary &c, std::string_view fallback) {
    // The queue is emptied after the code is read, so leftovers are not reported as the reason of
    // a later failure. A code of 0 means that OpenSSL recorded nothing, as when a key of the wrong
    // size was turned away before any call.
    unsigned long code = c.errorCode();
    c.clearErrors();
    if (code == 0)
        return std::string(fallback);
    char buf[256];
    c.errorText(code, buf, sizeof buf);
    return buf;
}

// A wrong size gives null, which callers must test. Only the leading seed is passed on, because
// OpenSSL derives the public key from it.
Pkey privateKeyOf(const CryptoLibrary &c, std::string_view privateKey) {
    if (privateKey.size() != kEd25519PrivateKeySize)
        return nullptr;
    return Pkey(c.newRawPrivateKey(EVP_PKEY_ED25519, nullptr, bytes(privateKey), kEd25519SeedSize));
}

} // namespace

// A digest gives 64 lowercase characters, two for each byte: 0xaf becomes "af". An empty result
// therefore means that hashing failed.
std::string Sha256Hex(std::string_view data) {
    auto digest = util::Sha256(data);
    if (!digest.ok())
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest->size() * 2);
    for (unsigned char b : *digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

std::string Base64Encode(std::string_view data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes takes four characters: 5 bytes give 4 * (7 / 3) = 8.
    out.reserve(4 * ((data.size() + 2) / 3));
    size_t i = 0;
    auto byte = [&](size_t k) {
        // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into
        // the neighbouring bits.
        return static_cast<uint32_t>(static_cast<unsigned char>(data[k]));
    };
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes make 24 bits, read off as four groups of six: "Man" is 0x4d616e, giving 19,
        // 22, 5 and 46, thus "TWFu".
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kAlphabet[(v >> shift) & 0x3f];
    }
    if (size_t rest = data.size() - i; rest > 0) {
        // One or two bytes are left, and the missing ones count as zero bits. "M" gives 19 and 16,
        // thus "TQ=="; "Ma" gives "TWE=".
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += kAlphabet[(v >> 18) & 0x3f];
        out += kAlphabet[(v >> 12) & 0x3f];
        out += rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> Base64Decode(std::string_view text) { return device::decodeBase64(text); }

Result<std::string> RandomBytes(size_t n) {
    const CryptoLibrary &c = *TRY(util::OpenCrypto());
    std::string out(n, '\0');
    // A request for zero bytes succeeds with an empty string and does not touch the random source.
    if (n > 0 &&
        c.randomBytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(n)) != 1)
        return Error("crypto/rand: " + opensslReason(c, "the random source failed"));
    return out;
}

// Returns the seed with its derived public key appended, 32 + 32 = 64 bytes; Ed25519PublicKey and
// privateKeyOf rely on this layout.
Result<std::string> Ed25519KeyFromSeed(std::string_view seed) {
    if (seed.size() != kEd25519SeedSize)
        return Error("ed25519: bad seed length");
    const CryptoLibrary &c = *TRY(util::OpenCrypto());
    Pkey key(c.newRawPrivateKey(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
    if (!key)
        return Error("ed25519: " + opensslReason(c, "cannot make the key"));
    std::string pub(kEd25519PublicKeySize, '\0');
    // Goes in as the room available and comes back as the bytes written, so the length is checked
    // as well as the return code.
    size_t len = pub.size();
    if (c.rawPublicKey(key.get(), reinterpret_cast<unsigned char *>(pub.data()), &len) != 1 ||
        len != kEd25519PublicKeySize)
        return Error("ed25519: " + opensslReason(c, "cannot read the public key"));
    return std::string(seed) + pub;
}

Result<std::string> GenerateEd25519Key() {
    auto seed = TRY(RandomBytes(kEd25519SeedSize));
    auto key = Ed25519KeyFromSeed(seed);
    // The local seed is wiped whether or not the key was made; a key that was made holds its own
    // copy.
    openedLibrary()->cleanse(seed.data(), seed.size());
    return key;
}

// The result is a view into the caller's key, valid only as long as that string lives; a wrong
// size gives an empty view.
std::string_view Ed25519PublicKey(std::string_view privateKey) {
    if (privateKey.size() != kEd25519PrivateKeySize)
        return {};
    return privateKey.substr(kEd25519SeedSize);
}

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
    const CryptoLibrary &c = *TRY(util::OpenCrypto());
    Pkey key = privateKeyOf(c, privateKey);
    MdCtx ctx(c.mdCtxNew());
    // No digest is named because Ed25519 does its own hashing, and the message must be signed in a
    // single call. The null tests come first, so a failed key or context is not used.
    if (!key || !ctx || c.digestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Error("ed25519: " + opensslReason(c, "cannot sign"));
    std::string sig(kEd25519SignatureSize, '\0');
    size_t len = sig.size();
    if (c.digestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len, bytes(message),
                     message.size()) != 1 ||
        len != kEd25519SignatureSize)
        return Error("ed25519: " + opensslReason(c, "cannot sign"));
    return sig;
}

// Each failure, a library that cannot be opened included, reads as a signature that does not
// match; callers cannot tell the causes apart.
bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
    const CryptoLibrary *c = openedLibrary();
    if (!c || publicKey.size() != kEd25519PublicKeySize ||
        signature.size() != kEd25519SignatureSize)
        return false;
    Pkey key(c->newRawPublicKey(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
    MdCtx ctx(c->mdCtxNew());
    bool ok = key && ctx &&
              c->digestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              c->digestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                              message.size()) == 1;
    // A rejected signature can leave entries in OpenSSL's error queue; without this a later
    // opensslReason could report them.
    c->clearErrors();
    return ok;
}

Result<std::string> Ed25519ToPkcs8(std::string_view privateKey) {
    const CryptoLibrary &c = *TRY(util::OpenCrypto());
    Pkey key = privateKeyOf(c, privateKey);
    if (!key)
        return Error(opensslReason(c, "invalid Ed25519 key"));
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> info(c.keyToPkcs8(key.get()));
    if (!info)
        return Error(opensslReason(c, "cannot build PKCS#8"));
    // A null pointer makes the encoder allocate the buffer itself, so it has to be freed below.
    unsigned char *der = nullptr;
    int len = c.encodePkcs8(info.get(), &der);
    if (len <= 0)
        return Error(opensslReason(c, "cannot encode PKCS#8"));
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    // The buffer holds the private key, so it is wiped as it is freed, after the copy has been
    // taken.
    c.clearFree(der, static_cast<size_t>(len), OPENSSL_FILE, OPENSSL_LINE);
    return out;
}

Result<Pkcs8Key> ParsePkcs8(std::string_view der) {
    const CryptoLibrary &c = *TRY(util::OpenCrypto());
    // The decoder moves this pointer past what it read. It must end exactly at the end of the
    // input: 49 bytes with a 48-byte key inside are refused for the trailing byte.
    const unsigned char *p = bytes(der);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> info(
        c.decodePkcs8(nullptr, &p, static_cast<long>(der.size())));
    if (!info || p != bytes(der) + der.size())
        return Error("x509: " + opensslReason(c, "malformed PKCS#8 private key"));
    Pkey key(c.pkcs8ToKey(info.get()));
    if (!key)
        return Error("x509: " + opensslReason(c, "unsupported or malformed PKCS#8 private key"));
    Pkcs8Key out;
    // A valid key of another type is not an error: it comes back with ed25519 unset and no key, so
    // callers must check the flag.
    if (c.keyBaseId(key.get()) != EVP_PKEY_ED25519)
        return out;
    std::string seed(kEd25519SeedSize, '\0');
    size_t len = seed.size();
    if (c.rawPrivateKey(key.get(), reinterpret_cast<unsigned char *>(seed.data()), &len) != 1 ||
        len != kEd25519SeedSize)
        return Error("x509: " + opensslReason(c, "malformed Ed25519 private key"));
    out.ed25519 = true;
    // Building the key from the seed again gives it the same seed-and-public layout as a generated
    // one.
    out.privateKey = TRY(Ed25519KeyFromSeed(seed));
    c.cleanse(seed.data(), seed.size());
    return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) { return util::SameSecret(a, b); }

} // namespace morvane::cloud
