// The messages of the cloud service protocol: every record with its JSON keys in their order,
// the omission of empty keys, the reading rules (unknown keys ignored, missing keys and nulls
// leave the zero value, key names match without regard to letter case), and the small rules
// that belong to the records.
//
// A field that holds bytes is one standard Base64 text; a byte list or byte field that is
// absent (std::nullopt) is written as null.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/result.h"
#include "morvane/device/cloud_files.h"

namespace morvane::cloud {

using SysTime = std::chrono::system_clock::time_point;
using device::DocumentKind;

// Fiscal receipts, with or without the customer's tax id.
bool IsFiscal(DocumentKind kind);

// A position in the device's electronic journal.
struct Cursor {
    uint64_t documentNumber = 0;

    // -1, 0 or 1 as this number is lower than, equal to or higher than the other.
    int Compare(const Cursor &other) const;
    Json toJson() const;
    static Result<Cursor> decode(const JsonNode &node);
    bool operator==(const Cursor &) const = default;
};

// One electronic-journal document of a sales batch; its cursor stands at the top level.
struct Receipt {
    uint64_t documentNumber = 0;
    int16_t protocolType = 0;
    DocumentKind documentKind = DocumentKind::Unknown;
    uint64_t zNumber = 0; // omitted when 0
    std::string documentTimestamp;
    std::string documentTimestampRaw;              // omitted when empty
    std::optional<std::vector<std::string>> lines; // "linesBase64", null when absent
    std::vector<std::string> structuredRecords;    // "structuredRecordsBase64", omitted when empty
    std::string encoding;
    std::string readError; // omitted when empty

    Cursor cursor() const { return {documentNumber}; }
    int Compare(const Cursor &other) const { return cursor().Compare(other); }
    // The placeholder of a document that cannot be read: kind 8, the reason (cut to 500 bytes,
    // "motiv necunoscut" when nothing is left), no structured records, the lines kept (an
    // absent list becomes an empty one).
    Receipt Unreadable(std::string_view reason) const;
    Json toJson() const;
    static Result<Receipt> decode(const JsonNode &node);
    bool operator==(const Receipt &) const = default;
};

// One VAT group as the cloud sees it.
struct VAT {
    std::string group;
    std::string value;
    std::string state; // "taxable", "exempt", "non_taxable" or "disabled"

    Json toJson() const;
    static Result<VAT> decode(const JsonNode &node);
    bool operator==(const VAT &) const = default;
};
// The group letter of the index (1 is "A"), the rate in its shortest decimal form without an
// exponent, the state from the marks 100, 100.01 and 100.02.
VAT VATFromValue(int64_t index, double rate);

// The body of an upload of journal documents.
struct Batch {
    std::string batchUuid;
    Cursor previousCursor;
    std::string deviceDateTime;
    std::vector<VAT> vatSnapshot;
    std::vector<Receipt> receipts;

    Json toJson() const;
    static Result<Batch> decode(const JsonNode &node);
};

// The server's acknowledgement of a batch.
struct BatchAck {
    std::string batchUuid;
    int64_t receivedCount = 0;
    int64_t insertedCount = 0;
    int64_t duplicateCount = 0;
    Cursor lastSyncCursor;
    std::string lastSyncTimestamp;

    Json toJson() const;
    static Result<BatchAck> decode(const JsonNode &node);
    bool operator==(const BatchAck &) const = default;
};

// The description of the fiscal device and the driver.
struct Device {
    std::string serialNumber;
    std::string model;
    std::string firmware;
    std::string firmwareDate;
    std::string currentDateTime;
    std::string currentDateTimeRaw;
    std::string driverVersion;
    std::string osName; // OSName
    std::string runMode;

    Json toJson() const;
    static Result<Device> decode(const JsonNode &node);
    bool operator==(const Device &) const = default;
};

struct AnafReadFailure {
    std::string kind; // "unsupported" or "failed"
    std::string message;

    Json toJson() const;
    static Result<AnafReadFailure> decode(const JsonNode &node);
    bool operator==(const AnafReadFailure &) const = default;
};

// The device's ANAF transmission state.
struct AnafSync {
    std::string lastSyncAt;
    int64_t lastSyncZ = 0;
    bool sent = false;
    std::string errorCode;
    int64_t currentZ = 0;
    int64_t ageSeconds = 0;
    std::optional<AnafReadFailure> readFailure; // omitted when absent

    Json toJson() const;
    static Result<AnafSync> decode(const JsonNode &node);
    bool operator==(const AnafSync &) const = default;
};

// The body of POST "/heartbeat".
struct HeartbeatRequest {
    Device device;
    std::optional<AnafSync> anaf; // omitted when absent

    Json toJson() const;
    static Result<HeartbeatRequest> decode(const JsonNode &node);
};

// The answer to a heartbeat.
struct HeartbeatResponse {
    int64_t heartbeatSynIntervalInseconds = 0;
    int64_t pollingIntervalInSeconds = 0;
    int64_t fiscalMemoryIntervalInSeconds = 0;
    std::string enrollmentTimestamp;
    std::string enrollmentDeviceTimestamp;
    std::string lastSyncTimestamp;
    Cursor lastSyncCursor;
    std::string serverTimestamp;
    std::string status;

    // Heartbeats 5..3600 s apart, polls 15..3600 s, journal uploads 60..3600 s.
    bool ValidIntervals() const;
    Json toJson() const;
    // An "active" answer must carry a journal cursor with a document number.
    static Result<HeartbeatResponse> decode(const JsonNode &node);
};

// The body of POST "/enrollments".
struct EnrollmentRequest {
    std::string code;
    std::optional<std::string> publicKey; // the 32-byte public key; null when absent
    Device device;
    Cursor initialCursor;
    std::string initialDeviceTimestamp;

    Json toJson() const;
    static Result<EnrollmentRequest> decode(const JsonNode &node);
};

struct EnrollmentResponse {
    std::string deviceUuid;

    Json toJson() const;
    static Result<EnrollmentResponse> decode(const JsonNode &node);
};

// The times by which a claimed command must start, answer and have its result delivered.
struct CommandWindow {
    SysTime StartBy;
    SysTime ResponseBy;
    SysTime ResultBy;
};

// One claimed command. Only read from the server: its content stays raw JSON text.
struct Command {
    std::string uuid;
    std::string attemptUuid;
    int64_t attemptNumber = 0;
    std::string command_type;
    std::string command_content; // raw JSON text; empty when absent
    int64_t contentVersion = 0;
    // When the driver claimed it; never serialised.
    SysTime ClaimedAt{};

    // Claimed + 13, + 17 and + 18 minutes.
    CommandWindow Window() const;
    static Result<Command> decode(const JsonNode &node);
};

struct ClaimResponse {
    std::vector<Command> commands;

    static Result<ClaimResponse> decode(const JsonNode &node);
};

// The body of POST "/commands/<uuid>/status".
struct CommandResult {
    std::string attemptUuid;
    bool executed = false;
    bool success = false;
    std::string error;                   // omitted when empty
    std::optional<std::string> response; // "responseBase64", null when absent

    Json toJson() const;
    static Result<CommandResult> decode(const JsonNode &node);
    bool operator==(const CommandResult &) const = default;
};

// The content of a VAT change command.
struct VATUpdateContent {
    std::vector<std::string> rates;

    Json toJson() const;
};

// The body of POST "/anaf/state": the device's year-month-day.
struct AnafStateRequest {
    std::string deviceDate;

    Json toJson() const;
};

struct AnafTask {
    std::string id;
    std::string type; // "z", "period" or "backfill"
    std::string month;
    std::string from;
    std::string to;
    uint64_t fromZ = 0;
    uint64_t toZ = 0;

    Json toJson() const;
    static Result<AnafTask> decode(const JsonNode &node);
    bool operator==(const AnafTask &) const = default;
};

struct AnafStateResponse {
    bool enabled = false;
    std::string startMonth;
    std::vector<AnafTask> tasks;

    Json toJson() const;
    static Result<AnafStateResponse> decode(const JsonNode &node);
};

// The body of POST "/anaf/files": one ANAF file, or why it could not be read, for one task.
struct AnafFileRequest {
    std::string taskId;
    std::string kind;
    uint64_t zNumber = 0;
    std::string month;
    std::string deviceFileName;
    std::string saveAs;
    int64_t closedAt = 0;
    int64_t size = 0;
    std::string sha256;
    std::string contentBase64;
    std::string readError;
    std::vector<uint64_t> zNumbers;

    // A copy carrying the file: its size, SHA-256 and Base64; the rest, the read error
    // included, unchanged.
    AnafFileRequest WithAnafContent(std::string_view content) const;
    // A copy carrying why the file could not be read (cut to 500 bytes), without content.
    AnafFileRequest WithAnafReadError(std::string_view reason) const;
    Json toJson() const;
    static Result<AnafFileRequest> decode(const JsonNode &node);
    bool operator==(const AnafFileRequest &) const = default;
};

struct AnafFileResponse {
    std::string status;

    static Result<AnafFileResponse> decode(const JsonNode &node);
};

// The body of every error answer.
struct APIError {
    std::string code;
    std::string message;
    std::optional<BatchAck> acknowledgement; // omitted when absent

    Json toJson() const;
    static Result<APIError> decode(const JsonNode &node);
};

// The endpoint paths, appended to "/driver_api/v1".
inline constexpr const char *kEnrollmentsPath = "/enrollments";
inline constexpr const char *kHeartbeatPath = "/heartbeat";
inline constexpr const char *kClaimPath = "/commands/claim";
inline constexpr const char *kSalesBatchesPath = "/sales/batches";
inline constexpr const char *kAnafStatePath = "/anaf/state";
inline constexpr const char *kAnafFilesPath = "/anaf/files";
// "/commands/<uuid>/status".
std::string CommandStatusPath(std::string_view uuid);

// Decodes one record from a JSON text (what a JSON decoder does with a whole answer body).
template <class T> Result<T> DecodeRecord(std::string_view text) {
    auto node = TRY(ParseJson(text));
    return T::decode(node);
}

// The compact JSON text of a record.
Result<std::string> EncodeRecord(const Json &value);

// Valid UTF-8 (each run of bad bytes one "?"), trimmed, cut to at most `limit` bytes at a
// character boundary and trimmed again.
std::string truncateUTF8(std::string_view text, size_t limit);

} // namespace morvane::cloud
