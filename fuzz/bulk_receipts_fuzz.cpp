// The body of a bulk receipt request from outside: reading it must never crash, never give
// more than 50 elements, and every element it gives must be one whole JSON value. Bytes that
// are not UTF-8 inside a text are read as U+FFFD, as by the route's receipt decoder and by
// POST "/receipts" (shop software often writes CP1250), so an element is whole JSON once they
// are; the route then decodes each element as a receipt, which must never crash either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "morvane/core/json_reader.h"
#include "morvane/http/device_routes.h"
#include "morvane/receipt/sale_receipt.h"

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
    for (const auto &raw : elements) {
        if (!morvane::ParseJson(raw, morvane::InvalidUtf8::Replace).ok())
            std::abort();
        auto receipt =
            morvane::receipt::DecodeSaleReceiptStreaming(std::make_shared<const std::string>(raw));
        // The products left in the text read again as the check reads them: never a failure
        // the first reading did not have.
        if (receipt.ok() && *receipt &&
            !morvane::receipt::ForEachProduct(**receipt, [](const morvane::receipt::Product *) {
                 return morvane::okStatus();
             }).ok())
            std::abort();
    }
    return 0;
}
