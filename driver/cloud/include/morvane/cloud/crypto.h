// The cryptography of the cloud connection, on OpenSSL 3: SHA-256, standard Base64, random
// bytes, Ed25519 key pairs and plain Ed25519 signatures (no pre-hash, no context), and the
// PKCS#8 form of a private key.
#pragma once

#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::cloud {

// Sizes of an Ed25519 key: the 32-byte seed followed by the 32-byte public key make the
// 64-byte private key the driver keeps in memory.
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

// OpenSSL's libcrypto is opened at the first use (util/crypto_library.h). The calls that
// return a Result report a library that cannot be opened; the cloud makes or reads its key
// first, so the three that cannot report it (the digest, the check of a signature and the
// comparison of secrets) run with the library open, and without it give an empty digest and
// false.

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Standard Base64 with "=" padding, no line breaks.
std::string Base64Encode(std::string_view data);
// The strict inverse: only the standard alphabet with its padding.
Result<std::string> Base64Decode(std::string_view text);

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

// Whether two texts are equal, in a time that does not depend on where they differ: their
// SHA-256 digests are compared with a constant-time comparison (credentials).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

} // namespace morvane::cloud
