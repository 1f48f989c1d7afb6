// Any text as the desktop application's settings.json: an error (the defaults then stand) or
// settings; read settings are normalised, written in the file's form and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app_settings.h"

using namespace morvane::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto settings = read_settings(text);
    if (!settings.ok())
        return 0;
    AppSettings normal = normalize_settings(*settings);
    if (normal.theme != "light" && normal.theme != "dark" && normal.theme != "system")
        std::abort();
    std::string file = SettingsFileText(normal);
    auto again = read_settings(file);
    if (!again.ok() || !(*again == normal) || file.ends_with('\n'))
        std::abort();
    return 0;
}
