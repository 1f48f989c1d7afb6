// The cloud part of the configuration page: the JSON endpoint through which the page enrolls
// the device, restores an enrollment or switches the cloud off and on. It is written as a
// function of the request's parts and the server's configuration, so any HTTP server can carry
// it: the server hands over the method, the headers it reads, the peer address and at most
// 4097 bytes of body, and sends back the status, headers and body it gives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "morvane/cloud/messages.h"
#include "morvane/config/config.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"

namespace morvane::cloud {

// The body of the page's request is read up to this many bytes; a longer one is refused.
inline constexpr size_t kConfigurationBodyLimit = 4096;

struct ConfigurationRequest {
    std::string method;
    // The request's Host header (host and port as sent).
    std::string host;
    std::optional<std::string> origin;        // "Origin"
    std::optional<std::string> configHeader;  // "X-Morvane-Config"
    std::optional<std::string> authorization; // "Authorization"
    // The peer's address with its port ("127.0.0.1:51234", "[::1]:51234").
    std::string remoteAddr;
    std::string body;
    // Ends when the client goes away.
    Context ctx = Context::Background();
};

struct ConfigurationResponse {
    int status = 200;
    // "Content-Type: application/json" and "Cache-Control: no-store".
    std::vector<std::pair<std::string, std::string>> headers;
    // One JSON object and a line feed.
    std::string body;
};

// Saves the configuration; none: SaveTo("config.json").
using SaveFunction = std::function<Status(const Config &)>;
// Reads the device for an enrollment request (context, configuration, with initial cursor).
using DeviceInfoFunction =
    std::function<Result<EnrollmentRequest>(const Context &, const Config &, bool)>;

// Answers one request of the page. The live configuration changes only when the changed copy
// was saved.
ConfigurationResponse Configure(const ConfigurationRequest &request, Config &live,
                                const SaveFunction &save, const DeviceInfoFunction &deviceInfo,
                                const Logger &logger = Logger());

// Whether the request may configure the cloud: a POST with "X-Morvane-Config: 1", an Origin
// (when sent) naming the request's own host and port, and a loopback peer or the HTTP API's
// credentials (both configured; compared in constant time).
bool allowConfiguration(const ConfigurationRequest &request, const Config &cfg);

// The device-information function of the configuration server: waits for the device lock up
// to the connection time-out, opens a device link of its own, reads the device, releases the
// lock and builds the enrollment request (the journal position takes the lock again with one
// try).
Result<EnrollmentRequest> enrollmentDeviceInfo(const Context &ctx, const Config &cfg,
                                               bool initialCursor, const Logger &logger);

} // namespace morvane::cloud
