// Calls to the maker's e-mail relay: the monthly XML archive upload, and what every relay call
// shares (the address, the User-Agent, the time limits, the reading of the relay's answer).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/settings.h"
#include "morvane/util/https_client.h"

namespace morvane::util {

// The relay must begin its answer this long after the request was sent.
inline constexpr std::chrono::milliseconds kRelayAnswerTimeout{5000};
// A stalled relay never holds the caller for ever: connect limit and overall limit.
inline constexpr std::chrono::milliseconds kRelayConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kRelayTotalTimeout{60000};
// An archive upload gets one more second of overall limit per this many bytes.
inline constexpr uint64_t kArchiveBytesPerExtraSecond = 16 * 1024;
// Bytes of an answer body kept for the error text of a 400 answer.
inline constexpr size_t kRelayMaxAnswerBody = 16 * 1024;

// Where the relay calls go and how long they may take. Production uses the defaults; tests
// point the calls at a loopback fake, with shorter limits and the fake's CA.
struct RelayEndpoint {
    std::string baseUrl = settings::kRelayBaseUrl;
    std::chrono::milliseconds answerTimeout = kRelayAnswerTimeout;
    std::chrono::milliseconds connectTimeout = kRelayConnectTimeout;
    std::chrono::milliseconds totalTimeout = kRelayTotalTimeout;
    std::string testCaFile;
};

// "morvane driver v2.0.1/07.11.2026".
std::string RelayUserAgent();

// A client for one relay call: a connection of its own, the endpoint's limits (the overall one
// as given), through the proxy when one is given, else direct.
HttpsClient RelayClient(const RelayEndpoint &endpoint, const std::optional<std::string> &proxy,
                        std::chrono::milliseconds totalTimeout);

// The relay's verdict: 200 is success, 400 gives the answer body as the error text, any other
// status "problema la citirea raspunsului".
Status RelayAnswerStatus(const HttpsResponse &response);

// Has the relay mail the XML archive at `archivePath` to `emails`. `cifFirma` and `numeFirma`
// may be empty; `proxy` is the configured proxy URL, if any. Logs nothing.
Status SendXmlArchiveByEmail(const std::vector<std::string> &emails, std::string_view deviceSerial,
                             const std::string &archivePath, std::string_view luna,
                             std::string_view cifFirma, std::string_view numeFirma,
                             const std::optional<std::string> &proxy,
                             const RelayEndpoint &endpoint = {});

} // namespace morvane::util
