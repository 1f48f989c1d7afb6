// Any text given to the configuration decoder: an error or a configuration; a decoded one is
// validated and saved back to text, which decodes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvane/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto cfg = morvane::DecodeConfiguration(text);
    if (!cfg.ok())
        return 0;
    auto again = cfg->GetInJSONFormat();
    if (again.ok() && !morvane::DecodeConfiguration(*again).ok())
        std::abort();
    return 0;
}
