// The signed HTTPS client of the cloud service. Every request is a POST of one JSON body to
// "/driver_api/v1" plus an endpoint path, signed with the device's Ed25519 key over a canonical
// text that binds method, host, path, device identity, a fresh request UUID, a timestamp and
// the body's digest. Every answer must carry the service's Ed25519 signature over a second
// canonical text that binds it to that very request; nothing of an answer is read before that
// signature, its key id and its timestamp window have been checked, and only a verified answer
// moves the client's estimate of the server clock.
//
// One Client serves all cloud tasks of a driver run at once: everything but the clock offset is
// fixed when it is made, and the offset is read and replaced atomically.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/cloud/messages.h"
#include "morvane/cloud/service.h"
#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/util/https_client.h"

namespace morvane::cloud {

// Every request and answer body is at most this long.
inline constexpr size_t kMaxBodyBytes = 2097152;
// The time limits of a short exchange and of an upload, answer included.
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr std::chrono::seconds kUploadTimeout{240};
// An answer's timestamp may lie this far before and after the reference time.
inline constexpr int64_t kResponseWindowBefore = 300;
inline constexpr int64_t kResponseWindowAfter = 60;

extern const Error ErrClockSkew;
extern const Error ErrTooManyRequests;
extern const Error ErrRequestTooLarge;
extern const Error ErrResponseOutsideWindow;
extern const Error ErrUnsignedResponse;

// A verified answer whose status is not 2xx. Carried as the detail of an Error whose text is
// Text(); the error unwraps to ErrClockSkew for the code "clock_skew".
struct HTTPError {
    int Status = 0;
    std::string Code;
    std::string Message;
    std::optional<BatchAck> Acknowledgement;

    // "cloud HTTP <status> (<code>): <text>", the text being the trimmed message or, when that
    // is empty or equals the code, the Romanian text of the code; without any text
    // "cloud HTTP <status> (<code>)".
    std::string Text() const;
    Error toError() const;
};
// The HTTPError in the chain of causes, if any.
const HTTPError *AsHTTPError(const Error &err);

// The Romanian text of a server error code, or an empty text.
std::string friendlyHTTPErrorMessage(std::string_view code);
// An HTTPError of the status and an APIError body; "invalid_error_response" when the body is
// not one.
Error decodeHTTPError(int status, std::string_view body);

// The warning shown when the computer's clock differs from the server's by 60 s or more;
// empty otherwise. `offset` is server time minus local time.
std::string ClockSkewMessage(std::chrono::nanoseconds offset);

// A random version-4 UUID in lower-case hexadecimal.
Result<std::string> UUID();

// Sets the device and request headers of a POST and its signature.
Status Sign(util::HttpsRequest &request, std::string_view host, std::string_view enrollmentUuid,
            std::string_view serial, std::string_view body, std::string_view privateKey,
            SysTime time);
// The nine-line text a request signature covers.
Result<std::string> SignatureBase(const util::HttpsRequest &request, std::string_view host,
                                  std::string_view body);
// The eight-line text an answer signature covers.
std::string responseSignatureBase(int status, std::string_view host, std::string_view path,
                                  std::string_view requestUuid, std::string_view timestamp,
                                  std::string_view body);
// Checks the key id, timestamp window and signature of an answer.
Status verifyResponse(int status, std::string_view host, std::string_view path,
                      std::string_view requestUuid, const util::HttpHeaders &headers,
                      std::string_view body, std::string_view publicKey, SysTime reference);

// An HTTP date in the fixed form, the RFC 850 form or the asctime form; none for any other text
// and for a date the clock cannot hold (before 1677 or after 2262).
std::optional<SysTime> ParseHttpDate(std::string_view text);

// The request client of a configuration: a 20 s limit for the whole exchange, through the
// configured proxy. A proxy text that does not parse leaves the client without a proxy; it is
// logged once per text (a warning), not at every request.
util::HttpsClient HTTPClient(const Config &cfg, const Logger &logger = Logger());

class Client {
public:
    struct Options {
        // The service; its base URL is checked here.
        CloudService service = CloudServiceInUse();
        std::string enrollmentUuid;
        std::string serial;
        // The device's 64-byte private key.
        std::string privateKey;
        // The request client; none: one with the 20 s limit.
        std::optional<util::HttpsClient> http;
        // Verifies the answers instead of the service's key.
        std::optional<std::string> responseKey;
        // The local clock of the estimate (the real one when null).
        Clock *clock = nullptr;
    };

    // NewClient: "cloud URL: <cause>", "invalid cloud URL", "cloud requires HTTPS".
    static Result<std::shared_ptr<Client>> NewClient(Options options);

    // Encodes the request and posts it on the request client; decodes a non-empty 2xx answer
    // into `target` when one is given.
    template <class T>
    Status Post(const Context &ctx, std::string_view path, const Json &request, T *target) {
        auto body = TRY(postJson(ctx, path, request));
        if (target && !body.empty())
            *target = TRY_WRAP(DecodeRecord<T>(body), "decode cloud response");
        return okStatus();
    }
    Status Post(const Context &ctx, std::string_view path, const Json &request) {
        auto body = postJson(ctx, path, request);
        if (!body.ok())
            return body.error();
        return okStatus();
    }

    // Posts bytes on the given client and gives the verified 2xx body; one repetition after a
    // "clock_skew" refusal while the context lives.
    Result<std::string> postBytes(const Context &ctx, const util::HttpsClient &http,
                                  std::string_view path, std::string_view body);

    const util::HttpsClient &requestClient() const { return http_; }
    const util::HttpsClient &uploadClient() const { return upload_; }

    // Local time plus the estimated offset.
    SysTime serverNow() const;
    std::chrono::nanoseconds ClockOffset() const;

    const std::string &enrollmentUuid() const { return device_; }
    const std::string &serial() const { return serial_; }

private:
    Client() = default;
    Result<std::string> postJson(const Context &ctx, std::string_view path, const Json &request);
    Result<std::string> post(const Context &ctx, const util::HttpsClient &http,
                             std::string_view path, std::string_view body);
    void updateClock(const util::HttpsResponse &response);

    std::string scheme_, hostPort_;
    std::string signedHost_;
    util::HttpsClient http_, upload_;
    std::string key_;
    std::string device_;
    std::string serial_;
    std::string responseKey_;
    Clock *clock_ = nullptr;
    std::atomic<int64_t> clockOffset_{0};
};

} // namespace morvane::cloud
