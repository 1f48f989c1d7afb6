// The release server's version.json and the version texts in it: a version or a refusal; a
// version read back from its canonical text is the same version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvane/updater/release.h"

using namespace morvane::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    for (auto version : {parseVersionCatalogue(text), parseVersion(text)}) {
        if (!version.ok())
            continue;
        auto again = parseVersion(version->text());
        if (!again.ok() || *again != *version)
            std::abort();
    }
    return 0;
}
