// Any text as the arguments of a page command, read by every argument of the page's commands:
// each read gives its value or an error naming the command and the argument, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_settings.h"
#include "morvane/app/driver_api.h"
#include "morvane/app/page_args.h"

using namespace morvane;
using namespace morvane::app;

namespace {

// A refusal names the command and the argument.
template <typename T> void check(const Result<T> &r, std::string_view key) {
    if (!r.ok() && (r.error().text().find("driver_detect") == std::string::npos ||
                    r.error().text().find(key) == std::string::npos))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto args = PageArgs::Parse("driver_detect", text);
    if (!args.ok())
        return 0;
    for (std::string_view key : {"connection", "port", "equipmentType", "code"})
        check(args->text(key), key);
    for (std::string_view key : {"network", "uuid", "start"})
        check(args->optionalText(key), key);
    check(args->boolean("enabled"), "enabled");
    check(args->unsignedNumber("baudRate", UINT32_MAX, "u32"), "baudRate");
    check(args->optionalUnsigned("tcpPort", 65535, "u16"), "tcpPort");
    if (auto port = args->optionalUnsigned("tcpPort", 65535, "u16");
        port.ok() && *port && **port > 65535)
        std::abort();
    check(args->value("config"), "config");
    check(DecodeDeviceRequest(*args, "request"), "request");
    if (auto settings = args->value("settings"); settings.ok())
        (void)read_settings_node(**settings);
    return 0;
}
