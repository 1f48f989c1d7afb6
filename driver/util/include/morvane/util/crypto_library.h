// OpenSSL's libcrypto, opened the first time the driver hashes, signs, verifies or draws random
// bytes. Linked in, it would load with every start of the driver, and its relocation alone
// costs the start more page faults than the rest of the driver's libraries together; a shop
// without the cloud, the self-updater or HTTP credentials never needs it.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::util {

// The libcrypto functions the driver calls, with the signatures of OpenSSL's own headers.
struct CryptoLibrary {
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_blake2b512) blake2b512;
    decltype(&::EVP_Digest) digest;
    decltype(&::EVP_MD_CTX_new) mdCtxNew;
    decltype(&::EVP_MD_CTX_free) mdCtxFree;
    decltype(&::EVP_DigestInit_ex) digestInit;
    decltype(&::EVP_DigestUpdate) digestUpdate;
    decltype(&::EVP_DigestFinal_ex) digestFinal;
    decltype(&::EVP_PKEY_new_raw_private_key) newRawPrivateKey;
    decltype(&::EVP_PKEY_new_raw_public_key) newRawPublicKey;
    decltype(&::EVP_PKEY_get_raw_private_key) rawPrivateKey;
    decltype(&::EVP_PKEY_get_raw_public_key) rawPublicKey;
    decltype(&::EVP_PKEY_get_base_id) keyBaseId;
    decltype(&::EVP_PKEY_free) keyFree;
    decltype(&::EVP_DigestSignInit) digestSignInit;
    decltype(&::EVP_DigestSign) digestSign;
    decltype(&::EVP_DigestVerifyInit) digestVerifyInit;
    decltype(&::EVP_DigestVerify) digestVerify;
    decltype(&::EVP_PKEY2PKCS8) keyToPkcs8;
    decltype(&::EVP_PKCS82PKEY) pkcs8ToKey;
    decltype(&::i2d_PKCS8_PRIV_KEY_INFO) encodePkcs8;
    decltype(&::d2i_PKCS8_PRIV_KEY_INFO) decodePkcs8;
    decltype(&::PKCS8_PRIV_KEY_INFO_free) pkcs8Free;
    decltype(&::RAND_bytes) randomBytes;
    decltype(&::ERR_get_error) errorCode;
    decltype(&::ERR_clear_error) clearErrors;
    decltype(&::ERR_error_string_n) errorText;
    decltype(&::OPENSSL_cleanse) cleanse;
    decltype(&::CRYPTO_clear_free) clearFree;
};

// The library, opened once for the whole process (from any thread); an error says why it cannot
// be used, the same error on every call.
Result<const CryptoLibrary *> OpenCrypto();

// The library under another file name, opened anew: for the checks of what a missing or a
// wrong library reports.
Result<const CryptoLibrary *> OpenCryptoLibrary(const char *soname);

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of `data`.
Result<Sha256Digest> Sha256(std::string_view data);

// Whether two byte runs of `n` bytes are equal, visiting every byte whatever they hold.
bool ConstantTimeBytesEqual(const void *a, const void *b, size_t n);

// Whether a secret given from outside equals the expected one, in a time that depends on
// neither text's content nor length: their SHA-256 digests are compared. False when the
// library cannot be opened (a credential that cannot be checked is refused).
bool SameSecret(std::string_view given, std::string_view expected);

} // namespace morvane::util
