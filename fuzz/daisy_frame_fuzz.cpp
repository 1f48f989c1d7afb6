// Any bytes given to the Daisy answer decoder: an error or a frame, never a crash.
#include <cstdint>
#include <string_view>

#include "morvane/device/daisy_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view frame(reinterpret_cast<const char *>(data), size);
    auto r = morvane::device::decodeDaisy(frame);
    if (r.ok()) {
        (void)morvane::device::parseResponseDataDaisy(r->GetContentByte());
        (void)morvane::device::getErrorCodeFromResponseDaisy(r->GetContentByte());
    }
    (void)morvane::device::checkStatusForErrorsInDaisy(frame.substr(0, 6));
    return 0;
}
