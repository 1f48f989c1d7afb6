// The body of a bulk receipt request from outside: reading it must never crash, never give
// more than 50 elements, and every element it gives must be one whole JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "morvane/core/json_reader.h"
#include "morvane/http/device_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    morvane::http::Request r;
    r.Method = "POST";
    r.Body.assign(reinterpret_cast<const char *>(data), size);
    auto decoded = morvane::http::decodeBulkReceipts(r);
    if (auto *refused = std::get_if<morvane::http::bulkDecodeError>(&decoded)) {
        if (refused->status != 400 && refused->status != 413)
            std::abort();
        if (refused->message.empty())
            std::abort();
        return 0;
    }
    const auto &elements = std::get<std::vector<std::string>>(decoded);
    if (elements.size() > 50)
        std::abort();
    for (const auto &raw : elements)
        if (!morvane::ParseJson(raw).ok())
            std::abort();
    return 0;
}
