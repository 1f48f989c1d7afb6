/*
 * Hashing, random bytes, Ed25519 keys and signatures, PKCS#8 conversion and secret comparison,
 * done with the libcrypto that OpenCrypto supplies at run time. Each operation obtains the library
 * first, and failure to get it becomes an error, an empty text or false, according to the return
 * type. Ed25519 private keys travel as one string, the seed followed by the public key; OpenSSL is
 * handed the seed alone. Key and context objects are released through the same library on every
 * path out.
 */
#include "morvane/util/crypto.h"

#include "crypto_library.h"
#include "morvane/core/encoding.h"

namespace morvane::util {

namespace {

// Every key and context here is freed by the library that made it, which stays open.
const CryptoLibrary *openedLibrary() {
    // Null when libcrypto cannot be opened. The deleters below use the result unchecked: an object
    // they free can exist only after a successful open.
    auto lib = OpenCrypto();
    return lib.ok() ? *lib : nullptr;
}
struct PkeyDeleter {
    void operator()(EVP_PKEY *k) const { openedLibrary()->EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *c) const { openedLibrary()->EVP_MD_CTX_free(c); }
};
struct P8Deleter {
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { openedLibrary()->PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

const unsigned char *bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}
unsigned char *bytes(std::string &s) { return reinterpret_cast<unsigned char *>(s.data()); }

// The reason of the last OpenSSL failure, or `fallback`.
std::string opensslReason(const CryptoLibrary &c, std::string_view fallback) {
    // Takes one queued code and clears the rest, so that a later failure is not explained by a
    // leftover of this one. `fallback` serves when OpenSSL queued nothing, for example when a
    // length check failed before any call.
    unsigned long code = c.ERR_get_error();
    c.ERR_clear_error();
    if (code == 0)
        return std::string(fallback);
    char buf[256];
    c.ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Null for a wrong length. Only the leading seed is read; the public half that follows it is not
// compared with the one the seed gives.
Pkey privateKeyOf(const CryptoLibrary &c, std::string_view privateKey) {
    if (privateKey.size() != kEd25519PrivateKeySize)
        return nullptr;
    return Pkey(c.EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey),
                                               kEd25519SeedSize));
}

} // namespace

Status CryptoAvailable() {
    TRY(OpenCrypto());
    return okStatus();
}

Result<Sha256Digest> Sha256(std::string_view data) {
    const CryptoLibrary *crypto = TRY(OpenCrypto());
    Sha256Digest d{};
    unsigned int n = 0;
    if (crypto->EVP_Digest(data.data(), data.size(), d.data(), &n, crypto->EVP_sha256(), nullptr) !=
            1 ||
        n != d.size())
        return Error("libcrypto: SHA-256 failed");
    return d;
}

// Gives 64 hex digits, or an empty text when hashing failed, which no real digest equals.
std::string Sha256Hex(std::string_view data) {
    auto digest = Sha256(data);
    if (!digest.ok())
        return {};
    return HexLower(
        std::string_view(reinterpret_cast<const char *>(digest->data()), digest->size()));
}

Result<std::string> Blake2b512(std::string_view data) {
    Hasher h = TRY(Hasher::Start(Hasher::Algorithm::Blake2b512));
    h.Update(data);
    return h.Finish();
}

// Owns the context from the moment it is created, so an early return from Start frees it too.
struct Hasher::State {
    const CryptoLibrary *c = nullptr;
    EVP_MD_CTX *ctx = nullptr;
    ~State() {
        if (ctx)
            c->EVP_MD_CTX_free(ctx);
    }
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hasher::Hasher(Hasher &&) noexcept = default;
Hasher &Hasher::operator=(Hasher &&) noexcept = default;
Hasher::~Hasher() = default;

Result<Hasher> Hasher::Start(Algorithm algorithm) {
    const CryptoLibrary *c = TRY(OpenCrypto());
    auto state = std::make_unique<State>();
    state->c = c;
    state->ctx = c->EVP_MD_CTX_new();
    const EVP_MD *md = algorithm == Algorithm::Sha256 ? c->EVP_sha256() : c->EVP_blake2b512();
    if (!state->ctx || c->EVP_DigestInit_ex(state->ctx, md, nullptr) != 1)
        return Error("libcrypto: " + opensslReason(*c, "the digest cannot start"));
    return Hasher(std::move(state));
}

void Hasher::Update(std::string_view piece) {
    state_->c->EVP_DigestUpdate(state_->ctx, piece.data(), piece.size());
}

// Ends the hash: the buffer starts at the largest digest size and is cut to what was written, 32
// bytes for SHA-256 and 64 for BLAKE2b-512. The context is not started again, so Update and Finish
// must not follow.
std::string Hasher::Finish() {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int len = 0;
    state_->c->EVP_DigestFinal_ex(state_->ctx, bytes(digest), &len);
    digest.resize(len);
    return digest;
}

Result<std::string> RandomBytes(size_t n) {
    const CryptoLibrary &c = *TRY(OpenCrypto());
    std::string out(n, '\0');
    if (n > 0 && c.RAND_bytes(bytes(out), static_cast<int>(n)) != 1)
        return Error("crypto/rand: " + opensslReason(c, "the random source failed"));
    return out;
}

// Derives the public key and appends it: a 32-byte seed and its 32-byte public key make the
// 64-byte private key that Ed25519Sign and Ed25519ToPkcs8 expect.
Result<std::string> Ed25519KeyFromSeed(std::string_view seed) {
    if (seed.size() != kEd25519SeedSize)
        return Error("ed25519: bad seed length");
    const CryptoLibrary &c = *TRY(OpenCrypto());
    Pkey key(c.EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
    if (!key)
        return Error("ed25519: " + opensslReason(c, "cannot make the key"));
    std::string pub(kEd25519PublicKeySize, '\0');
    size_t len = pub.size();
    if (c.EVP_PKEY_get_raw_public_key(key.get(), bytes(pub), &len) != 1 ||
        len != kEd25519PublicKeySize)
        return Error("ed25519: " + opensslReason(c, "cannot read the public key"));
    return std::string(seed) + pub;
}

Result<std::string> GenerateEd25519Key() {
    auto seed = TRY(RandomBytes(kEd25519SeedSize));
    auto key = Ed25519KeyFromSeed(seed);
    // The seed is wiped whether or not the key was made; a successful result holds its own copy.
    openedLibrary()->OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

// The result is a view into `privateKey`, valid only as long as that text is. A wrong length gives
// an empty view.
std::string_view Ed25519PublicKey(std::string_view privateKey) {
    if (privateKey.size() != kEd25519PrivateKeySize)
        return {};
    return privateKey.substr(kEd25519SeedSize);
}

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
    const CryptoLibrary &c = *TRY(OpenCrypto());
    Pkey key = privateKeyOf(c, privateKey);
    MdCtx ctx(c.EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
    // one call, hence EVP_DigestSign without update steps.
    if (!key || !ctx || c.EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Error("ed25519: " + opensslReason(c, "cannot sign"));
    std::string sig(kEd25519SignatureSize, '\0');
    // Goes in as the room available and comes back as the bytes written, which is why it is
    // checked again after the call.
    size_t len = sig.size();
    if (c.EVP_DigestSign(ctx.get(), bytes(sig), &len, bytes(message), message.size()) != 1 ||
        len != kEd25519SignatureSize)
        return Error("ed25519: " + opensslReason(c, "cannot sign"));
    return sig;
}

// A missing library, a wrong length, a rejected key and a signature that does not match all give
// false, with no way to tell them apart.
bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
    const CryptoLibrary *c = openedLibrary();
    if (!c || publicKey.size() != kEd25519PublicKeySize ||
        signature.size() != kEd25519SignatureSize)
        return false;
    Pkey key(c->EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey),
                                            publicKey.size()));
    MdCtx ctx(c->EVP_MD_CTX_new());
    bool ok = key && ctx &&
              c->EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              c->EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                                  message.size()) == 1;
    // A refused signature can leave entries in the thread's error queue; left there, they would
    // show up as the reason of some later, unrelated failure.
    c->ERR_clear_error();
    return ok;
}

Result<std::string> Ed25519ToPkcs8(std::string_view privateKey) {
    const CryptoLibrary &c = *TRY(OpenCrypto());
    Pkey key = privateKeyOf(c, privateKey);
    if (!key)
        return Error(opensslReason(c, "invalid Ed25519 key"));
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> info(c.EVP_PKEY2PKCS8(key.get()));
    if (!info)
        return Error(opensslReason(c, "cannot build PKCS#8"));
    // A null pointer makes the encoder allocate the buffer itself, so it must be freed here.
    unsigned char *der = nullptr;
    int len = c.i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    if (len <= 0)
        return Error(opensslReason(c, "cannot encode PKCS#8"));
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    // The encoding contains the private key, so it is wiped as it is freed; `out` already has its
    // copy.
    c.CRYPTO_clear_free(der, static_cast<size_t>(len), OPENSSL_FILE, OPENSSL_LINE);
    return out;
}

Result<Pkcs8Key> ParsePkcs8(std::string_view der) {
    const CryptoLibrary &c = *TRY(OpenCrypto());
    const unsigned char *p = bytes(der);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> info(
        c.d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    // The decoder moves `p` past what it consumed, and anything left over is refused: a 48-byte
    // structure in a 49-byte input leaves `p` one byte short of the end.
    if (!info || p != bytes(der) + der.size())
        return Error("x509: " + opensslReason(c, "malformed PKCS#8 private key"));
    Pkey key(c.EVP_PKCS82PKEY(info.get()));
    if (!key)
        return Error("x509: " + opensslReason(c, "unsupported or malformed PKCS#8 private key"));
    Pkcs8Key out;
    // A well-formed key of another type is no error: the result goes back with neither `ed25519`
    // nor `privateKey` filled in.
    if (c.EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        return out;
    std::string seed(kEd25519SeedSize, '\0');
    size_t len = seed.size();
    if (c.EVP_PKEY_get_raw_private_key(key.get(), bytes(seed), &len) != 1 ||
        len != kEd25519SeedSize)
        return Error("x509: " + opensslReason(c, "malformed Ed25519 private key"));
    out.ed25519 = true;
    // PKCS#8 yields only the seed here, so the public half is derived again to get the usual
    // seed-and-public form.
    out.privateKey = TRY(Ed25519KeyFromSeed(seed));
    c.OPENSSL_cleanse(seed.data(), seed.size());
    return out;
}

// Collects the differing bits of all `n` bytes: 0x41 against 0x43 adds 0x02, which later equal
// bytes cannot clear. Both buffers must hold `n` bytes; with `n` 0 the answer is true.
bool ConstantTimeBytesEqual(const void *a, const void *b, size_t n) {
    // Through volatile reads the compiler can neither stop at the first difference nor skip
    // the bytes after it.
    const volatile unsigned char *x = static_cast<const volatile unsigned char *>(a);
    const volatile unsigned char *y = static_cast<const volatile unsigned char *>(b);
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
    return diff == 0;
}

// Comparing digests gives both sides the same 32 bytes whatever the lengths of the texts, so the
// comparison loop does not depend on them. If either hash fails the answer is false, even for
// equal texts.
bool SameSecret(std::string_view given, std::string_view expected) {
    auto a = Sha256(given);
    auto b = Sha256(expected);
    return a.ok() && b.ok() && ConstantTimeBytesEqual(a->data(), b->data(), a->size());
}

} // namespace morvane::util
