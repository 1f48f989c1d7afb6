#include "morvane/util/crypto_library.h"

#include <string>

#include "library_symbols.h"

namespace morvane::util {

Result<const CryptoLibrary *> OpenCryptoLibrary(const char *soname) {
    // Kept open for the life of the process: keys and digest contexts may outlive any caller.
    return detail::OpenSymbolTable<CryptoLibrary>(
        soname, "libcrypto", [](CryptoLibrary &lib, auto bind) {
            bind(lib.sha256, "EVP_sha256");
            bind(lib.blake2b512, "EVP_blake2b512");
            bind(lib.digest, "EVP_Digest");
            bind(lib.mdCtxNew, "EVP_MD_CTX_new");
            bind(lib.mdCtxFree, "EVP_MD_CTX_free");
            bind(lib.digestInit, "EVP_DigestInit_ex");
            bind(lib.digestUpdate, "EVP_DigestUpdate");
            bind(lib.digestFinal, "EVP_DigestFinal_ex");
            bind(lib.newRawPrivateKey, "EVP_PKEY_new_raw_private_key");
            bind(lib.newRawPublicKey, "EVP_PKEY_new_raw_public_key");
            bind(lib.rawPrivateKey, "EVP_PKEY_get_raw_private_key");
            bind(lib.rawPublicKey, "EVP_PKEY_get_raw_public_key");
            bind(lib.keyBaseId, "EVP_PKEY_get_base_id");
            bind(lib.keyFree, "EVP_PKEY_free");
            bind(lib.digestSignInit, "EVP_DigestSignInit");
            bind(lib.digestSign, "EVP_DigestSign");
            bind(lib.digestVerifyInit, "EVP_DigestVerifyInit");
            bind(lib.digestVerify, "EVP_DigestVerify");
            bind(lib.keyToPkcs8, "EVP_PKEY2PKCS8");
            bind(lib.pkcs8ToKey, "EVP_PKCS82PKEY");
            bind(lib.encodePkcs8, "i2d_PKCS8_PRIV_KEY_INFO");
            bind(lib.decodePkcs8, "d2i_PKCS8_PRIV_KEY_INFO");
            bind(lib.pkcs8Free, "PKCS8_PRIV_KEY_INFO_free");
            bind(lib.randomBytes, "RAND_bytes");
            bind(lib.errorCode, "ERR_get_error");
            bind(lib.clearErrors, "ERR_clear_error");
            bind(lib.errorText, "ERR_error_string_n");
            bind(lib.cleanse, "OPENSSL_cleanse");
            bind(lib.clearFree, "CRYPTO_clear_free");
        });
}

Result<const CryptoLibrary *> OpenCrypto() {
    static const Result<const CryptoLibrary *> opened = OpenCryptoLibrary(MORVANE_CRYPTO_SONAME);
    return opened;
}

Result<Sha256Digest> Sha256(std::string_view data) {
    const CryptoLibrary *crypto = TRY(OpenCrypto());
    Sha256Digest d{};
    unsigned int n = 0;
    if (crypto->digest(data.data(), data.size(), d.data(), &n, crypto->sha256(), nullptr) != 1 ||
        n != d.size())
        return Error("libcrypto: SHA-256 failed");
    return d;
}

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

bool SameSecret(std::string_view given, std::string_view expected) {
    auto a = Sha256(given);
    auto b = Sha256(expected);
    return a.ok() && b.ok() && ConstantTimeBytesEqual(a->data(), b->data(), a->size());
}

} // namespace morvane::util
