/*
 * Makes a fresh P-256 key with a self-signed certificate and uses the pair to sign XML into
 * DER-encoded PKCS#7 messages. The pair lives as long as the signer, and signing only reads it.
 * Failed steps are reported with the text OpenSSL queued for them.
 */
#include "devsim/store/anaf_signer.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace devsim::store {

using morvane::errorf;

namespace {

// Reports the oldest queued error and clears the rest, so leftovers do not show up under a later
// failure. Without a queued code the text names just the step.
morvane::Error opensslError(std::string_view what) {
    unsigned long code = ERR_get_error();
    char buf[256] = {};
    if (code != 0)
        ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return errorf(std::string("anaf signer: ") + std::string(what) + (code ? ": " : "") + buf);
}

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct Pkcs7Free {
    void operator()(PKCS7 *p) const { PKCS7_free(p); }
};

} // namespace

// Owns both handles. OpenSSL's free functions accept null, so create() can return early with the
// pair half filled.
struct AnafSigner::Keys {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ~Keys() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

AnafSigner::AnafSigner(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
AnafSigner::~AnafSigner() = default;

morvane::Result<std::shared_ptr<AnafSigner>> AnafSigner::create(std::string_view serialNumber) {
    auto keys = std::make_unique<Keys>();
    keys->key = EVP_EC_gen("P-256");
    if (!keys->key)
        return opensslError("key generation");
    keys->cert = X509_new();
    if (!keys->cert)
        return opensslError("certificate");
    X509 *cert = keys->cert;
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), kCertificateSerial);
    // Starting a day back keeps the certificate valid for a reader whose clock runs up to 24 hours
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(cert);
    std::string cn = "AMEF " + std::string(serialNumber);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("morvane devsim"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    // Issuer equals subject, which makes it self-signed. The name is copied, so its entries must
    // be added before.
    X509_set_issuer_name(cert, name);
    // The signature covers names, dates and public key, so it comes last. X509_sign returns the
    // signature length, hence the test against zero.
    if (X509_set_pubkey(cert, keys->key) != 1 || X509_sign(cert, keys->key, EVP_sha256()) <= 0)
        return opensslError("certificate signing");
    return std::shared_ptr<AnafSigner>(new AnafSigner(std::move(keys)));
}

morvane::Result<std::string> AnafSigner::sign(std::string_view xml) const {
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(xml.data(), static_cast<int>(xml.size())));
    if (!in)
        return opensslError("buffer");
    // PKCS7_BINARY keeps the line endings as they are. Without the detached flag the XML travels
    // inside the message.
    std::unique_ptr<PKCS7, Pkcs7Free> p7(
        PKCS7_sign(keys_->cert, keys_->key, nullptr, in.get(), PKCS7_BINARY | PKCS7_NOSMIMECAP));
    if (!p7)
        return opensslError("signing");
    // Given a null pointer, i2d_PKCS7 allocates the buffer itself; it is copied and then freed.
    unsigned char *der = nullptr;
    int n = i2d_PKCS7(p7.get(), &der);
    if (n <= 0)
        return opensslError("encoding");
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

std::string AnafSigner::certificateDer() const {
    unsigned char *der = nullptr;
    int n = i2d_X509(keys_->cert, &der);
    // An empty string stands for a failed encoding.
    if (n <= 0)
        return {};
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

} // namespace devsim::store
