// The one HTTPS client of the driver, on libcurl, for every call to the maker's services (the
// e-mail relay, the cloud, the release server). TLS verification is always on; a request goes
// either through the configured fixed proxy or straight to the host (environment proxies only
// when the caller asks for them); redirects are never followed, so a 3xx comes back as the
// answer. Each request runs on a connection of its own that is closed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/core/context.h"
#include "morvane/core/result.h"

namespace morvane::util {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Where a request goes: straight to the host, through one fixed proxy, or through the proxy
// that the process environment names (https_proxy, HTTPS_PROXY, no_proxy, ...).
struct HttpsProxy {
    enum class Kind { None, Fixed, Environment };
    Kind kind = Kind::None;
    std::string url; // for Fixed: "http://host:port", "https://host:port" or "host:port"

    static HttpsProxy none() { return {}; }
    static HttpsProxy fixed(std::string proxyUrl) { return {Kind::Fixed, std::move(proxyUrl)}; }
    static HttpsProxy environment() { return {Kind::Environment, {}}; }
    // Fixed when a URL is given, else none.
    static HttpsProxy fixedOrNone(const std::optional<std::string> &proxyUrl) {
        return proxyUrl ? fixed(*proxyUrl) : none();
    }
};

struct HttpsClientOptions {
    using Duration = std::chrono::milliseconds;

    HttpsProxy proxy;
    // Limit for TCP connect, proxy tunnel and TLS handshake; zero: none.
    Duration connectTimeout{0};
    // Limit from the moment the whole request was handed over to the first byte of the answer's
    // headers; zero: none.
    Duration answerTimeout{0};
    // Limit for the whole exchange, from the start to the end of the answer body; zero: none.
    Duration totalTimeout{0};
    // At most this many body bytes are kept; the transfer stops after them and the response
    // says so (bodyTruncated).
    size_t maxBodyBytes = SIZE_MAX;
    // Sends "Accept-Encoding" and hands over the body decompressed.
    bool acceptCompressed = false;
    // For tests against loopback fakes only: trust the certificates issued by this CA file
    // (PEM) instead of the system's store. Verification stays on.
    std::string testCaFile;
    // For tests against loopback fakes only: "host:port:address" entries that send a named
    // host to a loopback address while TLS still checks the certificate for the name.
    std::vector<std::string> testResolve;
    // For tests against loopback fakes only: "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries that
    // send a connection for HOST:PORT to another address (the URL, the Host header and the
    // name the certificate is checked against stay those of HOST).
    std::vector<std::string> testConnectTo;
};

// Supplies the request body while it is sent: fills `buf` with up to `len` bytes and gives
// how many (0 only at the end), or an error that stops the request.
using BodyReader = std::function<Result<size_t>(char *buf, size_t len)>;

struct HttpsResponse;

// Looks at the status and headers of the answer before its body; an error ends the exchange
// with that error (the body is not read).
using HeadCheck = std::function<Status(const HttpsResponse &head)>;
// Takes the answer body as it arrives, in place of `body`; an error ends the exchange with it.
using BodyWriter = std::function<Status(std::string_view chunk)>;

struct HttpsRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    // The body, unless `bodyReader` is set; then `bodySize` bytes are pulled from it.
    std::string body;
    BodyReader bodyReader;
    uint64_t bodySize = 0;
    HeadCheck onHead;
    BodyWriter bodyWriter;
};

struct HttpsResponse {
    int status = 0;
    // The reason phrase of the status line as the server sent it (may be empty).
    std::string reason;
    HttpHeaders headers;
    std::string body;
    // True when the body was longer than maxBodyBytes; `body` holds its first bytes.
    bool bodyTruncated = false;

    // The first value of a header, names compared without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
    // The declared Content-Length, when the answer has a readable one.
    std::optional<uint64_t> declaredLength() const;
    // "404 Not Found": the status with the server's reason phrase, or the standard one.
    std::string statusText() const;
};

// Marks an error of a request that got no answer; curlCode is libcurl's code (0 for the
// answer time-out and for a stopped context).
struct HttpsTransportDetail {
    int curlCode = 0;
};

// The answer did not begin within answerTimeout after the request was sent.
extern const Error ErrAnswerTimeout;

class HttpsClient {
public:
    HttpsClient() = default;
    explicit HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

    const HttpsClientOptions &options() const { return options_; }

    // Sends one request and gives its answer, whatever its status. An error means no usable
    // answer (no connection, TLS or proxy failure, a time-out, the body reader's error, the
    // context ended); it carries HttpsTransportDetail.
    Result<HttpsResponse> send(const HttpsRequest &request, const Context *ctx = nullptr) const;

private:
    HttpsClientOptions options_;
};

// Whether libcurl (opened at its first use) can be used; the error says why not.
Status HttpsAvailable();

// Checks that a URL parses as an absolute http or https URL with a host.
Status CheckRequestUrl(const std::string &url);

// The absolute URL that `reference` (a Location header, absolute or relative) names when read
// against the absolute URL `base`, in libcurl's normal form. An error names the URL that does
// not parse: "parse \"<url>\": <reason>".
Result<std::string> ResolveUrl(const std::string &base, const std::string &reference);

// The pieces of an absolute URL of any scheme, as written (the path in its escaped form, "/"
// when the URL has none). An error names the URL: "parse \"<url>\": <reason>".
struct UrlParts {
    std::string scheme; // lower-cased
    std::string host;   // without the port; an IPv6 address in brackets
    std::string port;   // empty when the URL names none
    std::string path;
    bool hasUserInfo = false;
    bool hasQuery = false;
    bool hasFragment = false;
};
Result<UrlParts> ParseUrl(const std::string &url);

// The standard reason phrase of a status ("Not Found"), or an empty text.
std::string_view StatusReasonPhrase(int status);

// Form encoding of one value: blank as "+", letters, digits and "-_.~" kept, every other byte
// as "%" and two upper-case hexadecimal digits.
std::string FormEscape(std::string_view value);
// "k1=v1&k2=v2" with the keys in ascending byte order (pairs of one key keep their order).
std::string EncodeForm(HttpHeaders pairs);

} // namespace morvane::util
