// The client of the driver's application API: the operations the page may ask for, the request it
// sends and the one blocking call that sends it to 127.0.0.1 on the port the driver announced,
// with the application token. Any HTTP status is an answer; only a call that got no reply head, or
// whose body could not be read, fails.
//
// Each call has a client of its own (nothing is shared between calls). It never goes through a
// proxy, whatever the environment's proxy variables say, and follows no redirect (a 3xx is an
// answer): the token only ever reaches 127.0.0.1. It speaks only http and raises no signal.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/app/page_args.h"
#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/result.h"

namespace morvane::app {

// The paths the page may reach, in this order.
inline constexpr std::array<std::string_view, 19> DRIVER_API_PATHS = {
    "/status",
    "/status/network",
    "/status/lastsync",
    "/vats",
    "/reports/x",
    "/reports/z",
    "/reports/departments",
    "/reports/plu",
    "/reports/operators",
    "/reports/detailed/z",
    "/reports/summary/z",
    "/reports/detailed/date",
    "/reports/summary/date",
    "/money/deposit",
    "/money/withdraw",
    "/drawer/open",
    "/datetime/sync",
    "/cloud/vat",
    "/anaf/xml",
};

// What the page asks of the device.
struct DeviceRequest {
    std::string method;
    std::string path;
    // Key and value, in the order given.
    std::vector<std::pair<std::string, std::string>> query;
    // None when absent or null; as the page wrote it (numbers keep their text).
    std::optional<JsonNode> body;
};

// The argument `key` of a command as a DeviceRequest: "method" and "path" texts, "query" an array
// of two-text arrays (none when absent; null is refused), "body" any value (null is none); other
// keys ignored. The error names the argument and what is wrong.
Result<DeviceRequest> DecodeDeviceRequest(const PageArgs &args, std::string_view key);

// The driver's reply: its status and its body (the parsed JSON when the whole body is JSON, else
// the body's text as a JSON text).
struct DriverApiResponse {
    uint16_t status = 0;
    Json body;
};
// {"status": status, "body": body}.
Json DriverApiResponseJson(const DriverApiResponse &response);

// Success, or "Operația nu este permisă." for a method other than "GET" and "POST" (tested
// first), or "Operația {} nu este cunoscută." for a path outside DRIVER_API_PATHS.
Status check_driver_operation(const DeviceRequest &request);

// The most bytes of a reply body that are read.
inline constexpr std::size_t kDriverApiBodyLimit = 10485760;

struct DriverApiOptions {
    // From the start of the call to the end of the body.
    std::chrono::milliseconds limit{900000};
};

// Sends the request to http://127.0.0.1:{port}{path}, the query pairs percent-encoded in their
// order, with "X-Morvane-App-Token" (and, for POST, "Content-Type: application/json" and the
// compact body, or an empty one). Errors: the texts of check_driver_operation; "Driverul nu a
// răspuns: {}" before a reply head; "Răspunsul driverului nu poate fi citit: {}" after it.
Result<DriverApiResponse> send_driver_api_request(uint64_t port, const std::string &token,
                                                  const DeviceRequest &request,
                                                  const DriverApiOptions &options = {});

// Sets up the HTTP client library once for the process; the application calls it before it
// starts any thread (AppCore's construction calls it too, and later calls do nothing).
void InitDriverApiClient();

// The compact JSON text of a parsed value: no blanks, numbers as written, of a repeated key the
// last value (where the key first stood, or with the keys in ascending byte order at every level).
std::string CompactJson(const JsonNode &node, bool sortKeys);

} // namespace morvane::app
