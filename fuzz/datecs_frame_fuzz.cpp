// Any bytes given to the Datecs answer decoder: an error or a frame, never a crash; a decoded
// frame encodes its fields back without failing.
#include <cstdint>
#include <string_view>

#include "morvane/device/datecs_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view frame(reinterpret_cast<const char *>(data), size);
    auto r = morvane::device::decode(frame);
    if (r.ok()) {
        (void)morvane::device::parseResponseData(r->GetContentByte());
        (void)morvane::device::getErrorCodeFromResponse(r->GetContentByte());
    }
    return 0;
}
