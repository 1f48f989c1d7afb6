// The device's cloud key file as it may be found beside config.json (left by an older driver,
// damaged, or edited by hand): its PEM block and the PKCS#8 structure inside. A key that loads
// is a 64-byte Ed25519 key whose public half matches its seed, and saving it gives a file that
// loads the same key again. The DER reader is also given the bytes themselves.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "morvane/cloud/keys.h"
#include "morvane/util/crypto.h"

using namespace morvane::cloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = morvane::fuzzing::folder("key");
    static const std::string path = dir + "/cloud-private.pem", saved = dir + "/saved.pem";
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    morvane::fuzzing::writeFile(path, bytes);
    if (auto key = LoadKey(path); key.ok()) {
        if (key->size() != morvane::util::kEd25519PrivateKeySize)
            std::abort();
        auto again =
            morvane::util::Ed25519KeyFromSeed(key->substr(0, morvane::util::kEd25519SeedSize));
        if (!again.ok() || *again != *key)
            std::abort();
        if (!SaveKey(saved, *key).ok())
            std::abort();
        auto reloaded = LoadKey(saved);
        if (!reloaded.ok() || *reloaded != *key)
            std::abort();
    }
    if (auto parsed = morvane::util::ParsePkcs8(bytes);
        parsed.ok() && parsed->ed25519 &&
        parsed->privateKey.size() != morvane::util::kEd25519PrivateKeySize)
        std::abort();
    return 0;
}
