// The files published beside a release archive: its SHA-256 checksum file and its minisign
// signature, checked against the release key (the key text comes from the build settings and
// is read by the same code). A checksum that reads is 32 bytes written as the file's first 64
// characters.
//
// The input is the signature file; with a NUL byte in it, the part before the NUL is the
// public key text instead of the test key. The archive is a small fixed file, which the test
// key signed for the seeds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "morvane/updater/release.h"

using namespace morvane::updater;

namespace {

// The minisign public key of the seeds' signatures.
constexpr std::string_view kTestKey = "RWSzt8QiJJmTNvejXbWCmPjpWlnZ+mHoTgU6ILsZYBFy6aJc6STkuMzI";
constexpr std::string_view kArchive = "morvane release archive for the fuzz target\n";

std::string archive() {
    std::string path = morvane::fuzzing::folder("release") + "/morvane.zip";
    morvane::fuzzing::writeFile(path, kArchive);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = archive();
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (auto digest = parseArchiveChecksumFile(text); digest.ok())
        if (digestHex(*digest) != text.substr(0, 64))
            std::abort();
    std::string_view key = kTestKey;
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
        key = text.substr(0, nul);
        text.remove_prefix(nul + 1);
    }
    (void)verifyArchiveSignature(path, text, key);
    return 0;
}
