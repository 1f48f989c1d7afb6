/*
 * Builds the journal batches for the cloud and posts them, along with the ANAF state request and
 * the ANAF files. PrepareBatch measures a batch in its encoded form and keeps those bytes, which
 * can go to UploadJournal as they are without a second encoding. The three exchanges encode or
 * take a request body, send it through Client and hand its errors back in a Result, except for one
 * refusal that UploadJournal turns into a success.
 */
#include "morvane/cloud/uploads.h"

namespace morvane::cloud {

Result<PreparedBatch> PrepareBatch(uint64_t previous, std::vector<Receipt> documents,
                                   std::vector<VAT> vats, std::string deviceDateTime) {
    PreparedBatch out;
    out.batch.deviceDateTime = std::move(deviceDateTime);
    // With nothing to send, the result carries just the device time: no batch UUID is drawn and
    // the body stays empty.
    if (documents.empty())
        return out;
    Batch &b = out.batch;
    b.batchUuid = TRY(UUID());
    b.previousCursor.documentNumber = previous;
    b.vatSnapshot = std::move(vats);
    b.receipts = std::move(documents);
    // Each pass returns, drops the last receipt or swaps the lone one for its placeholder, then
    // encodes again. Dropping from the end keeps the receipts contiguous after previousCursor.
    for (;;) {
        auto body = TRY(EncodeRecord(b.toJson()));
        if (body.size() <= kMaxBodyBytes) {
            out.body = std::move(body);
            return out;
        }
        // Later documents wait for the next batch; a lone document too large for any batch
        // goes as its unreadable placeholder without its lines.
        if (b.receipts.size() > 1) {
            b.receipts.pop_back();
            continue;
        }
        Receipt &only = b.receipts.front();
        bool linesEmpty = !only.lines || only.lines->empty();
        // The placeholder itself is over the limit, so there is nothing left to shorten and
        // another pass would change nothing.
        if (only.documentKind == DocumentKind::Unreadable && linesEmpty)
            return Error("un document depaseste limita de 2 MiB");
        only = only.Unreadable("documentul are " + std::to_string(body.size()) +
                               " octeti si depaseste limita lotului de " +
                               std::to_string(kMaxBodyBytes) + " octeti");
        only.lines.emplace();
    }
}

Result<BatchAck> UploadJournal(const Context &ctx, Client &client, std::string_view body) {
    auto answer = client.postBytes(ctx, client.uploadClient(), kSalesBatchesPath, body);
    if (!answer.ok()) {
        const HTTPError *e = AsHTTPError(answer.error());
        // The server already holds this batch, so its stored acknowledgement counts as a normal
        // answer and a resend after a lost reply can succeed.
        if (e && e->Status == 409 && e->Code == "batch_already_received" && e->Acknowledgement)
            return *e->Acknowledgement;
        return answer.error();
    }
    BatchAck ack;
    if (!answer->empty())
        ack = TRY_WRAP(DecodeRecord<BatchAck>(*answer), "decode cloud response");
    return ack;
}

Result<AnafStateResponse> AnafState(const Context &ctx, Client &client,
                                    std::string_view deviceDate) {
    AnafStateRequest request{std::string(deviceDate)};
    AnafStateResponse answer;
    TRY(client.Post(ctx, kAnafStatePath, request.toJson(), &answer));
    return answer;
}

Result<std::string> UploadAnafFile(const Context &ctx, Client &client,
                                   const AnafFileRequest &request) {
    auto body = TRY_WRAP(EncodeRecord(request.toJson()), "encode ANAF file");
    auto answer = TRY(client.postBytes(ctx, client.uploadClient(), kAnafFilesPath, body));
    AnafFileResponse verdict;
    if (!answer.empty())
        verdict = TRY_WRAP(DecodeRecord<AnafFileResponse>(answer), "decode cloud response");
    return verdict.status;
}

// Returns true when the delay has run out and false when the context ended first. A delay of zero
// or less returns true without sleeping, unless the context is already done.
bool wait(const Context &ctx, std::chrono::nanoseconds d) {
    if (ctx.done())
        return false;
    if (d <= std::chrono::nanoseconds::zero())
        return true;
    return !ctx.waitFor(std::chrono::duration_cast<Context::Duration>(d));
}

} // namespace morvane::cloud
