// The cryptography of the cloud connection is the driver's toolkit (morvane/util/crypto.h):
// SHA-256, random bytes, Ed25519 key pairs and signatures, and the PKCS#8 form of a private
// key, under the names the cloud's code and tests use. Base64 is morvane/core/encoding.h.
#pragma once

#include "morvane/core/encoding.h"
#include "morvane/util/crypto.h"

namespace morvane::cloud {

using util::kEd25519PrivateKeySize;
using util::kEd25519PublicKeySize;
using util::kEd25519SeedSize;
using util::kEd25519SignatureSize;

using util::Ed25519KeyFromSeed;
using util::Ed25519PublicKey;
using util::Ed25519Sign;
using util::Ed25519ToPkcs8;
using util::Ed25519Verify;
using util::GenerateEd25519Key;
using util::ParsePkcs8;
using util::Pkcs8Key;
using util::RandomBytes;
using util::Sha256Hex;

} // namespace morvane::cloud
