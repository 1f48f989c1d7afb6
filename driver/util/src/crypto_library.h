// OpenSSL's libcrypto, opened the first time the driver hashes, signs, verifies or draws random
// bytes. Linked in, it would load with every start of the driver, and its relocation alone
// costs the start more page faults than the rest of the driver's libraries together; a shop
// without the cloud, the self-updater or HTTP credentials never needs it. Private to util: the
// rest of the driver calls the narrow functions of morvane/util/crypto.h.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "library_symbols.h"

// The libcrypto functions the driver calls.
#define MORVANE_CRYPTO_FUNCTIONS(X)                                                                \
    X(EVP_sha256)                                                                                  \
    X(EVP_blake2b512)                                                                              \
    X(EVP_Digest)                                                                                  \
    X(EVP_MD_CTX_new)                                                                              \
    X(EVP_MD_CTX_free)                                                                             \
    X(EVP_DigestInit_ex)                                                                           \
    X(EVP_DigestUpdate)                                                                            \
    X(EVP_DigestFinal_ex)                                                                          \
    X(EVP_PKEY_new_raw_private_key)                                                                \
    X(EVP_PKEY_new_raw_public_key)                                                                 \
    X(EVP_PKEY_get_raw_private_key)                                                                \
    X(EVP_PKEY_get_raw_public_key)                                                                 \
    X(EVP_PKEY_get_base_id)                                                                        \
    X(EVP_PKEY_free)                                                                               \
    X(EVP_DigestSignInit)                                                                          \
    X(EVP_DigestSign)                                                                              \
    X(EVP_DigestVerifyInit)                                                                        \
    X(EVP_DigestVerify)                                                                            \
    X(EVP_PKEY2PKCS8)                                                                              \
    X(EVP_PKCS82PKEY)                                                                              \
    X(i2d_PKCS8_PRIV_KEY_INFO)                                                                     \
    X(d2i_PKCS8_PRIV_KEY_INFO)                                                                     \
    X(PKCS8_PRIV_KEY_INFO_free)                                                                    \
    X(RAND_bytes)                                                                                  \
    X(ERR_get_error)                                                                               \
    X(ERR_clear_error)                                                                             \
    X(ERR_error_string_n)                                                                          \
    X(OPENSSL_cleanse)                                                                             \
    X(CRYPTO_clear_free)

namespace morvane::util {

struct CryptoLibrary {
    MORVANE_CRYPTO_FUNCTIONS(MORVANE_LIBRARY_MEMBER)
};

// The library, opened once for the whole process (from any thread); an error says why it cannot
// be used, the same error on every call.
Result<const CryptoLibrary *> OpenCrypto();

// The library under another file name, opened anew: for the checks of what a missing or a
// wrong library reports.
Result<const CryptoLibrary *> OpenCryptoLibrary(const char *soname);

} // namespace morvane::util
