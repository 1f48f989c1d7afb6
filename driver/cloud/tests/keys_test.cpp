// The cloud key files: the PKCS#8 PEM form written with mode 0600, and every way a key file is
// refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "morvane/cloud/keys.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/testing/temp_dir.h"
#include "morvane/util/crypto.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
namespace fs = std::filesystem;

class KeyFiles : public ::testing::Test {
protected:
    std::string path(const char *name) const { return (dir_ / name).string(); }
    std::string read(const std::string &p) const {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string &p, const std::string &text, mode_t mode = 0600) const {
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
    }

    morvane::testing::TempDir dir_{"morvane-keys"};
};

TEST_F(KeyFiles, PathsLieBesideTheConfiguration) {
    EXPECT_EQ(KeyPath("config.json"), "cloud-private.pem");
    EXPECT_EQ(PendingKeyPath("config.json"), "cloud-private.pending.pem");
    EXPECT_EQ(KeyPath("/srv/shop/config.json"), "/srv/shop/cloud-private.pem");
}

TEST_F(KeyFiles, ASavedKeyIsOnePkcs8BlockWithMode0600AndLoadsBack) {
    auto key = *morvane::util::GenerateEd25519Key();
    ASSERT_TRUE(SaveKey(path("k.pem"), key).ok());
    struct stat st = {};
    ASSERT_EQ(::stat(path("k.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = read(path("k.pem"));
    EXPECT_TRUE(startsWith(text, "-----BEGIN PRIVATE KEY-----\n")) << text;
    EXPECT_TRUE(endsWith(text, "\n-----END PRIVATE KEY-----\n")) << text;
    auto loaded = LoadKey(path("k.pem"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(*loaded, key);

    // OpenSSL reads the file as an Ed25519 key with the same public half.
    FILE *f = fopen(path("k.pem").c_str(), "r");
    EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pkey), EVP_PKEY_ED25519);
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(pkey, pub, &len);
    EVP_PKEY_free(pkey);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pub), len),
              std::string(morvane::util::Ed25519PublicKey(key)));

    EXPECT_EQ(SaveKey(path("short.pem"), key.substr(1)).error().text(),
              "invalid cloud private key");
    EXPECT_FALSE(fs::exists(path("short.pem")));
}

// A PEM text of another key type, made by OpenSSL.
std::string p256KeyPem() {
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(k);
    return text;
}

TEST_F(KeyFiles, EveryMalformedKeyFileIsRefusedWithItsReason) {
    auto key = *morvane::util::GenerateEd25519Key();
    ASSERT_TRUE(SaveKey(path("good.pem"), key).ok());
    std::string good = read(path("good.pem"));
    std::string body = good.substr(good.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    const std::string invalid = "invalid cloud private key PEM";
    struct Case {
        const char *name;
        std::string text;
        std::string error; // empty: loads
    } cases[] = {
        {"text before the block", "comment line\n" + good, ""},
        {"no final line feed", good.substr(0, good.size() - 1), ""},
        {"CRLF line ends",
         [&] {
             std::string t;
             for (char c : good)
                 t += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return t;
         }(),
         ""},
        {"a blank line after the block", good + "\n", invalid},
        {"a second block", good + good, invalid},
        {"no block", "hello\n", invalid},
        {"another block type",
         "-----BEGIN RSA PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----\n", invalid},
        {"body that is not Base64", "-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----\n",
         invalid},
        {"no end line", "-----BEGIN PRIVATE KEY-----\n" + body, invalid},
        {"not PKCS#8", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "parse cloud private key: "},
        {"a P-256 key", p256KeyPem(), "cloud key must be Ed25519"},
    };
    for (const auto &c : cases) {
        write(path("k.pem"), c.text);
        auto loaded = LoadKey(path("k.pem"));
        if (c.error.empty()) {
            ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().text();
            EXPECT_EQ(*loaded, key) << c.name;
        } else {
            ASSERT_FALSE(loaded.ok()) << c.name;
            EXPECT_TRUE(startsWith(loaded.error().text(), c.error))
                << c.name << ": " << loaded.error().text();
        }
    }
    auto missing = LoadKey(path("missing.pem"));
    EXPECT_EQ(missing.error().text(), "read cloud private key: open " + path("missing.pem") +
                                          ": no such file or directory");
}

TEST_F(KeyFiles, AKeyFileOthersMayReadIsRefused) {
    auto key = *morvane::util::GenerateEd25519Key();
    ASSERT_TRUE(SaveKey(path("k.pem"), key).ok());
    for (mode_t mode : {0640, 0604, 0644}) {
        ::chmod(path("k.pem").c_str(), mode);
        auto loaded = LoadKey(path("k.pem"));
        ASSERT_FALSE(loaded.ok()) << mode;
        char m[8];
        snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(loaded.error().text(),
                  "cloud private key " + path("k.pem") + " has mode " + m +
                      " and may be read by other users; its mode must be 0600");
    }
    ::chmod(path("k.pem").c_str(), 0400);
    EXPECT_TRUE(LoadKey(path("k.pem")).ok());
}

} // namespace
