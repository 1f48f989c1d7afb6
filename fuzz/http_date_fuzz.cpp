// The Date header of a cloud answer, read before its signature is checked: any text either
// reads as a time or is refused, in each of the three HTTP date forms.
#include <cstdint>
#include <string_view>

#include "morvane/cloud/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)morvane::cloud::ParseHttpDate(text);
    return 0;
}
