// The driver's cryptography, on OpenSSL 3's libcrypto opened at its first use: SHA-256 and
// BLAKE2b-512 digests, random bytes, Ed25519 key pairs and plain Ed25519 signatures (no
// pre-hash, no context), the PKCS#8 form of a private key, and the comparison of secrets.
// The calls that return a Result report a library that cannot be opened; the ones that cannot
// (the check of a signature, the comparison of secrets, the digest as hexadecimal) give false
// or an empty text without it.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::util {

// Sizes of an Ed25519 key: the 32-byte seed followed by the 32-byte public key make the
// 64-byte private key the driver keeps in memory.
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

// Whether libcrypto can be used; the error says why not ("libcrypto: ...").
Status CryptoAvailable();

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of `data`.
Result<Sha256Digest> Sha256(std::string_view data);
// The same as 64 lower-case hexadecimal digits (empty without the library).
std::string Sha256Hex(std::string_view data);
// The 64-byte BLAKE2b-512 digest of `data`.
Result<std::string> Blake2b512(std::string_view data);

// A digest taken over pieces, for content that is read or received in chunks.
class Hasher {
public:
    enum class Algorithm { Sha256, Blake2b512 };
    static Result<Hasher> Start(Algorithm algorithm);
    Hasher(Hasher &&) noexcept;
    Hasher &operator=(Hasher &&) noexcept;
    ~Hasher();
    void Update(std::string_view piece);
    // The digest of every piece given (32 or 64 bytes); the hasher is spent.
    std::string Finish();

private:
    struct State;
    explicit Hasher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// `n` bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// A new key pair from the cryptographic random source: the 64-byte private key.
Result<std::string> GenerateEd25519Key();
// The 64-byte private key of a 32-byte seed.
Result<std::string> Ed25519KeyFromSeed(std::string_view seed);
// The public half of a 64-byte private key.
std::string_view Ed25519PublicKey(std::string_view privateKey);
// The signature of `message` under a 64-byte private key.
Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message);
// Whether `signature` signs `message` under a 32-byte public key; false for malformed input.
bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// The PKCS#8 DER form of a 64-byte private key, and back (any key type the DER holds is
// reported: the caller checks for Ed25519).
Result<std::string> Ed25519ToPkcs8(std::string_view privateKey);
struct Pkcs8Key {
    bool ed25519 = false;
    // The 64-byte private key when `ed25519`.
    std::string privateKey;
};
Result<Pkcs8Key> ParsePkcs8(std::string_view der);

// Whether two byte runs of `n` bytes are equal, visiting every byte whatever they hold.
bool ConstantTimeBytesEqual(const void *a, const void *b, size_t n);

// Whether a secret given from outside equals the expected one, in a time that depends on
// neither text's content nor length: their SHA-256 digests are compared. False when the
// library cannot be opened (a credential that cannot be checked is refused).
bool SameSecret(std::string_view given, std::string_view expected);

} // namespace morvane::util
