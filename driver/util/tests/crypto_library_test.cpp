/*
 * Checks the libcrypto wrapper against the real library: it is opened once, gives the known
 * SHA-256 and BLAKE2b digests of "abc", and answers with an error that starts with "libcrypto: "
 * when the library is absent or lacks functions. The comparisons of secrets and of byte ranges are
 * checked for differences in the last position and in length.
 */
#include "crypto_library.h"

#include "morvane/core/encoding.h"
#include "morvane/util/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace morvane::util {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Spells the digest high nibble first: byte 0xba gives kHex[11], then kHex[10], so "ba".
// `Sha256Hex` is compared with this conversion, which does not call it.
std::string hex(const Sha256Digest &d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

TEST(CryptoLibrary, OpensAtFirstUseAndDigests) {
    auto lib = OpenCrypto();
    ASSERT_TRUE(lib.ok()) << lib.error().text();
    EXPECT_EQ(*OpenCrypto(), *lib) << "opened once for the process";
    auto d = Sha256("abc");
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(hex(*d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex("abc"), hex(*d));
    // BLAKE2b-512 of "abc" (RFC 7693), whole and in pieces.
    auto b = Blake2b512("abc");
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(HexLower(*b), "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    auto pieces = Hasher::Start(Hasher::Algorithm::Blake2b512);
    ASSERT_TRUE(pieces.ok());
    pieces->Update("a");
    pieces->Update("bc");
    EXPECT_EQ(pieces->Finish(), *b);
}

TEST(CryptoLibrary, ALibraryThatCannotServeSaysWhyAtItsUse) {
    struct Case {
        const char *soname;
        std::string says;
    } cases[] = {
        {"libmorvane-absent-crypto.so.3", "libmorvane-absent-crypto.so.3"},
        // A library that loads but is not libcrypto names the functions it lacks.
        {"libz.so.1", "libz.so.1 lacks EVP_sha256, EVP_blake2b512, EVP_Digest"},
    };
    for (const auto &c : cases) {
        auto lib = OpenCryptoLibrary(c.soname);
        ASSERT_FALSE(lib.ok()) << c.soname;
        EXPECT_THAT(lib.error().text(), StartsWith("libcrypto: ")) << c.soname;
        // Matched as a part of the text, so more missing names may follow EVP_Digest in the
        // message.
        EXPECT_THAT(lib.error().text(), HasSubstr(c.says)) << c.soname;
    }
}

TEST(CryptoLibrary, SecretsAndBytesCompareWhole) {
    EXPECT_TRUE(SameSecret("parola", "parola"));
    EXPECT_FALSE(SameSecret("parola", "parolA"));
    EXPECT_FALSE(SameSecret("parola", "parola1"));
    EXPECT_FALSE(SameSecret("", "x"));
    EXPECT_TRUE(SameSecret("", ""));
    const std::string a = "0123456789", b = "0123456789", c = "0123456788";
    EXPECT_TRUE(ConstantTimeBytesEqual(a.data(), b.data(), a.size()));
    EXPECT_FALSE(ConstantTimeBytesEqual(a.data(), c.data(), a.size()));
    // Nine bytes leave out the last one, where '9' meets '8', so the ranges are equal.
    EXPECT_TRUE(ConstantTimeBytesEqual(a.data(), c.data(), a.size() - 1));
    // With length zero nothing is read, so null pointers are accepted and compare equal.
    EXPECT_TRUE(ConstantTimeBytesEqual(nullptr, nullptr, 0));
}

} // namespace
} // namespace morvane::util
