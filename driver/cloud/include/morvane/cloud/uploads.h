// The cloud calls that carry the device's data: a batch of electronic-journal documents, the
// question which ANAF archive tasks the server wants done, and the upload of one ANAF file or of
// the reason it could not be read. A batch is cut to the service's 2 MiB request limit before
// it is signed, and a document too large for any batch goes as an unreadable one, so the
// journal never blocks on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/cloud/client.h"
#include "morvane/cloud/messages.h"
#include "morvane/core/context.h"
#include "morvane/core/result.h"

namespace morvane::cloud {

// The encoded body and the batch it encodes: a prefix of the documents given (possibly
// shorter, the last one possibly made unreadable). No documents: no body, and a batch that
// holds only the device time.
struct PreparedBatch {
    std::optional<std::string> body;
    Batch batch;
};
Result<PreparedBatch> PrepareBatch(uint64_t previous, std::vector<Receipt> documents,
                                   std::vector<VAT> vats, std::string deviceDateTime);

// Uploads an encoded batch on the upload client. A 409 "batch_already_received" that carries
// the earlier acknowledgement counts as delivered.
Result<BatchAck> UploadJournal(const Context &ctx, Client &client, std::string_view body);

// Which ANAF archive tasks the server wants done now.
Result<AnafStateResponse> AnafState(const Context &ctx, Client &client,
                                    std::string_view deviceDate);

// Uploads one ANAF file (or its read error) on the upload client; gives the server's status.
Result<std::string> UploadAnafFile(const Context &ctx, Client &client,
                                   const AnafFileRequest &request);

// Pauses for `d`; false when the context ended first.
bool wait(const Context &ctx, std::chrono::nanoseconds d);

} // namespace morvane::cloud
