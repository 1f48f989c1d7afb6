/*
 * Turns the records exchanged with the cloud into JSON and back. Encoding goes through
 * ObjectWriter and decoding through FieldReader, and nested records use their own toJson and
 * decode, so a batch reaches down to its receipts, VAT groups and cursor. A decoder starts from a
 * default record, reads the fields in one chain and lets finish yield the record or the error.
 * Missing fields keep their defaults, so rules beyond type and range need a check of their own, as
 * the heartbeat answer has for its intervals and cursor. The rest prepares contents: shortened
 * error texts, file hashes and command time windows.
 */
#include "morvane/cloud/messages.h"

#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/device/vat_update_content.h"
#include "morvane/util/crypto.h"
#include "record_fields.h"

namespace morvane::cloud {

using detail::bytesJson;
using detail::bytesListJson;
using detail::FieldReader;
using detail::ObjectWriter;

namespace {

// Counted in bytes, not characters, and shared by unreadable receipts and failed ANAF files.
constexpr size_t kReadErrorLimit = 500;

// An empty vector becomes [] and not null, so the receiver gets a list either way.
template <class T> Json listJson(const std::vector<T> &items) {
    JsonArray out;
    for (const auto &item : items)
        out.push_back(item.toJson());
    return Json(std::move(out));
}

bool validUtf8Prefix(std::string_view s) { return isValidUtf8(s); }

} // namespace

bool IsFiscal(DocumentKind kind) {
    return kind == DocumentKind::FiscalReceipt ||
           kind == DocumentKind::FiscalReceiptWithCustomerTaxId;
}

// Yields valid UTF-8 of at most limit bytes. Invalid input is replaced by question marks and outer
// spaces go before the length is measured, so spaces alone do not cause a cut.
std::string truncateUTF8(std::string_view text, size_t limit) {
    std::string valid = toValidUtf8(text, "?");
    std::string out = trimSpaceCopy(valid);
    if (out.size() <= limit)
        return out;
    // A cut at 500 bytes may keep just the first byte of a two-byte character; dropping bytes
    // until the text is valid leaves 499. As the text was valid before the cut, at most three
    // bytes go.
    out.resize(limit);
    while (!out.empty() && !validUtf8Prefix(out))
        out.pop_back();
    return trimSpaceCopy(out);
}

Result<std::string> EncodeRecord(const Json &value) { return WriteJson(value); }

std::string CommandStatusPath(std::string_view uuid) {
    return "/commands/" + std::string(uuid) + "/status";
}

// --- Cursor ---

int Cursor::Compare(const Cursor &other) const {
    // Compared and not subtracted, because the numbers are unsigned: 3 minus 5 would wrap to a
    // huge positive value.
    if (documentNumber < other.documentNumber)
        return -1;
    return documentNumber > other.documentNumber ? 1 : 0;
}

// Zero is written out too, because the decoder of an active heartbeat refuses a cursor without
// documentNumber.
Json Cursor::toJson() const { return ObjectWriter().put("documentNumber", documentNumber).done(); }

Result<Cursor> Cursor::decode(const JsonNode &node) {
    Cursor c;
    return FieldReader(node, "cloud.Cursor").u64("documentNumber", c.documentNumber).finish(c);
}

// --- Receipt ---

Receipt Receipt::Unreadable(std::string_view reason) const {
    // Works on a copy, so the receipt it is called on keeps its kind and records. Number,
    // timestamps and lines already read carry over.
    Receipt r = *this;
    r.readError = truncateUTF8(reason, kReadErrorLimit);
    // A blank reason gets a fixed text, since toJson would leave out an empty readError and the
    // receipt would carry no cause.
    if (r.readError.empty())
        r.readError = "motiv necunoscut";
    r.documentKind = DocumentKind::Unreadable;
    r.structuredRecords.clear();
    // Lines that were never read become an empty list, sent as [] rather than null.
    if (!r.lines)
        r.lines.emplace();
    return r;
}

Json Receipt::toJson() const {
    ObjectWriter w;
    // put writes a field even when it is zero or empty, while putUnlessEmpty drops it, so a
    // receipt without a Z number has no zNumber key. The enum goes out as its number, so
    // renumbering DocumentKind changes the wire format.
    w.put("documentNumber", documentNumber)
        .put("protocolType", static_cast<int64_t>(protocolType))
        .put("documentKind", static_cast<int64_t>(documentKind))
        .putUnlessEmpty("zNumber", zNumber)
        .put("documentTimestamp", documentTimestamp)
        .putUnlessEmpty("documentTimestampRaw", documentTimestampRaw)
        .put("linesBase64", bytesListJson(lines));
    if (!structuredRecords.empty())
        w.put("structuredRecordsBase64", bytesListJson(structuredRecords));
    return w.put("encoding", encoding).putUnlessEmpty("readError", readError).done();
}

Result<Receipt> Receipt::decode(const JsonNode &node) {
    Receipt r;
    // The kind is read into an integer first because the reader fills an int16_t, not an enum. A
    // number with no matching DocumentKind is not refused here; code that switches on the kind has
    // to expect it.
    int16_t kind = 0;
    std::optional<std::vector<std::string>> records;
    FieldReader f(node, "cloud.Receipt");
    f.u64("documentNumber", r.documentNumber)
        .i16("protocolType", r.protocolType)
        .i16("documentKind", kind)
        .u64("zNumber", r.zNumber)
        .text("documentTimestamp", r.documentTimestamp)
        .text("documentTimestampRaw", r.documentTimestampRaw)
        .bytesList("linesBase64", r.lines)
        .bytesList("structuredRecordsBase64", records)
        .text("encoding", r.encoding)
        .text("readError", r.readError);
    r.documentKind = static_cast<DocumentKind>(kind);
    if (records)
        r.structuredRecords = std::move(*records);
    return f.finish(r);
}

// --- VAT ---

VAT VATFromValue(int64_t index, double rate) {
    device::VatGroup g = device::VatGroupFromValue(index, rate);
    return VAT{std::move(g.group), std::move(g.value), std::move(g.state)};
}

Json VAT::toJson() const {
    return ObjectWriter().put("group", group).put("value", value).put("state", state).done();
}

Result<VAT> VAT::decode(const JsonNode &node) {
    VAT v;
    return FieldReader(node, "cloud.VAT")
        .text("group", v.group)
        .text("value", v.value)
        .text("state", v.state)
        .finish(v);
}

// --- Batch and its acknowledgement ---

Json Batch::toJson() const {
    return ObjectWriter()
        .put("batchUuid", batchUuid)
        .put("previousCursor", previousCursor.toJson())
        .put("deviceDateTime", deviceDateTime)
        .put("vatSnapshot", listJson(vatSnapshot))
        .put("receipts", listJson(receipts))
        .done();
}

Result<Batch> Batch::decode(const JsonNode &node) {
    Batch b;
    return FieldReader(node, "cloud.Batch")
        .text("batchUuid", b.batchUuid)
        .record("previousCursor", b.previousCursor)
        .text("deviceDateTime", b.deviceDateTime)
        .list("vatSnapshot", b.vatSnapshot)
        .list("receipts", b.receipts)
        .finish(b);
}

Json BatchAck::toJson() const {
    return ObjectWriter()
        .put("batchUuid", batchUuid)
        .put("receivedCount", receivedCount)
        .put("insertedCount", insertedCount)
        .put("duplicateCount", duplicateCount)
        .put("lastSyncCursor", lastSyncCursor.toJson())
        .put("lastSyncTimestamp", lastSyncTimestamp)
        .done();
}

Result<BatchAck> BatchAck::decode(const JsonNode &node) {
    BatchAck a;
    // Nothing here ties the answer to the batch sent. The journal upload compares batchUuid and
    // the cursor itself, and uses the inserted and duplicate counts for its log line.
    return FieldReader(node, "cloud.BatchAck")
        .text("batchUuid", a.batchUuid)
        .i64("receivedCount", a.receivedCount)
        .i64("insertedCount", a.insertedCount)
        .i64("duplicateCount", a.duplicateCount)
        .record("lastSyncCursor", a.lastSyncCursor)
        .text("lastSyncTimestamp", a.lastSyncTimestamp)
        .finish(a);
}

// --- Device and ANAF state ---

Json Device::toJson() const {
    return ObjectWriter()
        .put("serialNumber", serialNumber)
        .put("model", model)
        .put("firmware", firmware)
        .put("firmwareDate", firmwareDate)
        .put("currentDateTime", currentDateTime)
        .put("currentDateTimeRaw", currentDateTimeRaw)
        .put("driverVersion", driverVersion)
        .put("osName", osName)
        .put("runMode", runMode)
        .done();
}

Result<Device> Device::decode(const JsonNode &node) {
    Device d;
    return FieldReader(node, "cloud.Device")
        .text("serialNumber", d.serialNumber)
        .text("model", d.model)
        .text("firmware", d.firmware)
        .text("firmwareDate", d.firmwareDate)
        .text("currentDateTime", d.currentDateTime)
        .text("currentDateTimeRaw", d.currentDateTimeRaw)
        .text("driverVersion", d.driverVersion)
        .text("osName", d.osName)
        .text("runMode", d.runMode)
        .finish(d);
}

Json AnafReadFailure::toJson() const {
    return ObjectWriter().put("kind", kind).put("message", message).done();
}

Result<AnafReadFailure> AnafReadFailure::decode(const JsonNode &node) {
    AnafReadFailure f;
    return FieldReader(node, "cloud.AnafReadFailure")
        .text("kind", f.kind)
        .text("message", f.message)
        .finish(f);
}

Json AnafSync::toJson() const {
    ObjectWriter w;
    // Zeros and false are written out, so a currentZ of 0 can be told from one that was not
    // reported. The readFailure key alone is optional.
    w.put("lastSyncAt", lastSyncAt)
        .put("lastSyncZ", lastSyncZ)
        .put("sent", sent)
        .put("errorCode", errorCode)
        .put("currentZ", currentZ)
        .put("ageSeconds", ageSeconds);
    if (readFailure)
        w.put("readFailure", readFailure->toJson());
    return w.done();
}

Result<AnafSync> AnafSync::decode(const JsonNode &node) {
    AnafSync s;
    return FieldReader(node, "cloud.AnafSync")
        .text("lastSyncAt", s.lastSyncAt)
        .i64("lastSyncZ", s.lastSyncZ)
        .flag("sent", s.sent)
        .text("errorCode", s.errorCode)
        .i64("currentZ", s.currentZ)
        .i64("ageSeconds", s.ageSeconds)
        .optionalRecord("readFailure", s.readFailure)
        .finish(s);
}

// --- Heartbeat ---

Json HeartbeatRequest::toJson() const {
    ObjectWriter w;
    w.put("device", device.toJson());
    if (anaf)
        w.put("anaf", anaf->toJson());
    return w.done();
}

Result<HeartbeatRequest> HeartbeatRequest::decode(const JsonNode &node) {
    HeartbeatRequest r;
    return FieldReader(node, "cloud.HeartbeatRequest")
        .record("device", r.device)
        .optionalRecord("anaf", r.anaf)
        .finish(r);
}

// Bounds in seconds, both ends included: 5, 15 and 60 up to 3600, so a fiscal memory interval of
// 59 fails and 60 passes. decode does not apply this test; callers have to run it before they use
// the values as waits.
bool HeartbeatResponse::ValidIntervals() const {
    auto within = [](int64_t v, int64_t lo) { return v >= lo && v <= 3600; };
    return within(heartbeatSynIntervalInseconds, 5) && within(pollingIntervalInSeconds, 15) &&
           within(fiscalMemoryIntervalInSeconds, 60);
}

// The key spellings, uneven capitals included, are the wire format. A key changed here but not in
// decode would be ignored on reading, and its field would keep the default.
Json HeartbeatResponse::toJson() const {
    return ObjectWriter()
        .put("heartbeatSynIntervalInseconds", heartbeatSynIntervalInseconds)
        .put("pollingIntervalInSeconds", pollingIntervalInSeconds)
        .put("fiscalMemoryIntervalInSeconds", fiscalMemoryIntervalInSeconds)
        .put("enrollmentTimestamp", enrollmentTimestamp)
        .put("enrollmentDeviceTimestamp", enrollmentDeviceTimestamp)
        .put("lastSyncTimestamp", lastSyncTimestamp)
        .put("lastSyncCursor", lastSyncCursor.toJson())
        .put("serverTimestamp", serverTimestamp)
        .put("status", status)
        .done();
}

Result<HeartbeatResponse> HeartbeatResponse::decode(const JsonNode &node) {
    HeartbeatResponse h;
    auto decoded = FieldReader(node, "cloud.HeartbeatResponse")
                       .i64("heartbeatSynIntervalInseconds", h.heartbeatSynIntervalInseconds)
                       .i64("pollingIntervalInSeconds", h.pollingIntervalInSeconds)
                       .i64("fiscalMemoryIntervalInSeconds", h.fiscalMemoryIntervalInSeconds)
                       .text("enrollmentTimestamp", h.enrollmentTimestamp)
                       .text("enrollmentDeviceTimestamp", h.enrollmentDeviceTimestamp)
                       .text("lastSyncTimestamp", h.lastSyncTimestamp)
                       .record("lastSyncCursor", h.lastSyncCursor)
                       .text("serverTimestamp", h.serverTimestamp)
                       .text("status", h.status)
                       .finish(h);
    // Any other status passes without the cursor check, so the heartbeat of an inactive device
    // still decodes.
    if (!decoded.ok() || h.status != "active")
        return decoded;
    // An active enrollment syncs by journal document number: a server that still keeps
    // another kind of cursor must be migrated before the driver may upload.
    const JsonNode *cursor =
        node.kind == JsonKind::Object ? node.member("lastSyncCursor") : nullptr;
    // The decoded record cannot answer this, because a missing number leaves a default that reads
    // like a real position. The node itself is searched instead: a documentNumber of 0 is
    // accepted, while an empty cursor object or a null number is refused.
    const JsonNode *number =
        cursor && cursor->kind == JsonKind::Object ? cursor->member("documentNumber") : nullptr;
    if (!number || number->isNull())
        return Error("cloud: server cursor is not TD-based; update the server and migrate its "
                     "sync state");
    return decoded;
}

// --- Enrollment ---

Json EnrollmentRequest::toJson() const {
    // The public key goes out as Base64, or as null when it is not set. The initial cursor is
    // written even at document 0.
    return ObjectWriter()
        .put("code", code)
        .put("publicKey", bytesJson(publicKey))
        .put("device", device.toJson())
        .put("initialCursor", initialCursor.toJson())
        .put("initialDeviceTimestamp", initialDeviceTimestamp)
        .done();
}

Result<EnrollmentRequest> EnrollmentRequest::decode(const JsonNode &node) {
    EnrollmentRequest r;
    return FieldReader(node, "cloud.EnrollmentRequest")
        .text("code", r.code)
        .bytes("publicKey", r.publicKey)
        .record("device", r.device)
        .record("initialCursor", r.initialCursor)
        .text("initialDeviceTimestamp", r.initialDeviceTimestamp)
        .finish(r);
}

Json EnrollmentResponse::toJson() const {
    return ObjectWriter().put("deviceUuid", deviceUuid).done();
}

Result<EnrollmentResponse> EnrollmentResponse::decode(const JsonNode &node) {
    EnrollmentResponse r;
    return FieldReader(node, "cloud.EnrollmentResponse").text("deviceUuid", r.deviceUuid).finish(r);
}

// --- Commands ---

CommandWindow Command::Window() const {
    using std::chrono::minutes;
    // Three rising limits counted from the claim: a command claimed at 10:00 gets 10:13, 10:17 and
    // 10:18. decode does not set ClaimedAt, so it must be filled in before this is called.
    return {ClaimedAt + minutes(13), ClaimedAt + minutes(17), ClaimedAt + minutes(18)};
}

Result<Command> Command::decode(const JsonNode &node) {
    Command c;
    // command_content is kept as compact JSON text for whoever handles the command to parse. An
    // explicit null arrives as the word null, while a missing key leaves the text untouched.
    return FieldReader(node, "cloud.Command")
        .text("uuid", c.uuid)
        .text("attemptUuid", c.attemptUuid)
        .i64("attemptNumber", c.attemptNumber)
        .text("command_type", c.command_type)
        .raw("command_content", c.command_content)
        .i64("contentVersion", c.contentVersion)
        .finish(c);
}

Result<ClaimResponse> ClaimResponse::decode(const JsonNode &node) {
    ClaimResponse r;
    return FieldReader(node, "cloud.ClaimResponse").list("commands", r.commands).finish(r);
}

Json CommandResult::toJson() const {
    // executed and success are both written even when false, so a command that did not run differs
    // from one that ran and failed. An unset response is null, an empty one an empty string.
    return ObjectWriter()
        .put("attemptUuid", attemptUuid)
        .put("executed", executed)
        .put("success", success)
        .putUnlessEmpty("error", error)
        .put("responseBase64", bytesJson(response))
        .done();
}

Result<CommandResult> CommandResult::decode(const JsonNode &node) {
    CommandResult r;
    return FieldReader(node, "cloud.CommandResult")
        .text("attemptUuid", r.attemptUuid)
        .flag("executed", r.executed)
        .flag("success", r.success)
        .text("error", r.error)
        .bytes("responseBase64", r.response)
        .finish(r);
}

Json VATUpdateContent::toJson() const {
    JsonArray items(rates.begin(), rates.end());
    return ObjectWriter().put("rates", Json(std::move(items))).done();
}

// --- ANAF ---

Json AnafStateRequest::toJson() const {
    return ObjectWriter().put("deviceDate", deviceDate).done();
}

Json AnafTask::toJson() const {
    // The optional parts give the span as a month, as from and to, or as a range of Z numbers, and
    // unused ones are left out. Zero counts as unset, so a Z number of 0 cannot be sent.
    return ObjectWriter()
        .put("id", id)
        .put("type", type)
        .putUnlessEmpty("month", month)
        .putUnlessEmpty("from", from)
        .putUnlessEmpty("to", to)
        .putUnlessEmpty("fromZ", fromZ)
        .putUnlessEmpty("toZ", toZ)
        .done();
}

Result<AnafTask> AnafTask::decode(const JsonNode &node) {
    AnafTask t;
    return FieldReader(node, "cloud.AnafTask")
        .text("id", t.id)
        .text("type", t.type)
        .text("month", t.month)
        .text("from", t.from)
        .text("to", t.to)
        .u64("fromZ", t.fromZ)
        .u64("toZ", t.toZ)
        .finish(t);
}

Json AnafStateResponse::toJson() const {
    return ObjectWriter()
        .put("enabled", enabled)
        .put("startMonth", startMonth)
        .put("tasks", listJson(tasks))
        .done();
}

Result<AnafStateResponse> AnafStateResponse::decode(const JsonNode &node) {
    AnafStateResponse r;
    return FieldReader(node, "cloud.AnafStateResponse")
        .flag("enabled", r.enabled)
        .text("startMonth", r.startMonth)
        .list("tasks", r.tasks)
        .finish(r);
}

// Size and hash are taken from the raw bytes, not from the Base64 text: 4 bytes give size 4 and 8
// Base64 characters. The request it is called on stays unchanged and can serve for further files.
// With empty content, toJson leaves out size and contentBase64 but still sends the hash.
AnafFileRequest AnafFileRequest::WithAnafContent(std::string_view content) const {
    AnafFileRequest r = *this;
    r.size = static_cast<int64_t>(content.size());
    r.sha256 = util::Sha256Hex(content);
    r.contentBase64 = Base64Encode(content);
    return r;
}

// Clears what WithAnafContent may have filled, so the request carries a reason and no stale size,
// hash or content; toJson then omits those keys.
AnafFileRequest AnafFileRequest::WithAnafReadError(std::string_view reason) const {
    AnafFileRequest r = *this;
    r.readError = truncateUTF8(reason, kReadErrorLimit);
    r.size = 0;
    r.sha256.clear();
    r.contentBase64.clear();
    return r;
}

Json AnafFileRequest::toJson() const {
    ObjectWriter w;
    w.put("taskId", taskId)
        .put("kind", kind)
        .putUnlessEmpty("zNumber", zNumber)
        .putUnlessEmpty("month", month)
        .putUnlessEmpty("deviceFileName", deviceFileName)
        .putUnlessEmpty("saveAs", saveAs)
        .putUnlessEmpty("closedAt", closedAt)
        .putUnlessEmpty("size", size)
        .putUnlessEmpty("sha256", sha256)
        .putUnlessEmpty("contentBase64", contentBase64)
        .putUnlessEmpty("readError", readError);
    if (!zNumbers.empty())
        w.put("zNumbers", Json(JsonArray(zNumbers.begin(), zNumbers.end())));
    return w.done();
}

Result<AnafFileRequest> AnafFileRequest::decode(const JsonNode &node) {
    AnafFileRequest r;
    // size and sha256 are taken as sent and not compared with contentBase64, which stays Base64
    // text here; whoever uses the content has to decode it first.
    return FieldReader(node, "cloud.AnafFileRequest")
        .text("taskId", r.taskId)
        .text("kind", r.kind)
        .u64("zNumber", r.zNumber)
        .text("month", r.month)
        .text("deviceFileName", r.deviceFileName)
        .text("saveAs", r.saveAs)
        .i64("closedAt", r.closedAt)
        .i64("size", r.size)
        .text("sha256", r.sha256)
        .text("contentBase64", r.contentBase64)
        .text("readError", r.readError)
        .u64List("zNumbers", r.zNumbers)
        .finish(r);
}

Result<AnafFileResponse> AnafFileResponse::decode(const JsonNode &node) {
    AnafFileResponse r;
    return FieldReader(node, "cloud.AnafFileResponse").text("status", r.status).finish(r);
}

// --- errors ---

Json APIError::toJson() const {
    ObjectWriter w;
    w.put("code", code).put("message", message);
    // Written just when it is set, so a reader can tell an error with an acknowledgement from one
    // without.
    if (acknowledgement)
        w.put("acknowledgement", acknowledgement->toJson());
    return w.done();
}

Result<APIError> APIError::decode(const JsonNode &node) {
    APIError e;
    return FieldReader(node, "cloud.APIError")
        .text("code", e.code)
        .text("message", e.message)
        .optionalRecord("acknowledgement", e.acknowledgement)
        .finish(e);
}

} // namespace morvane::cloud
