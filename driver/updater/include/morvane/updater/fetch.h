// The two ways the updater reads an answer of the maker's servers: a small answer read whole,
// and a body streamed to a sink under a size limit. The driver's release downloads and the
// desktop application's feed and package go through them; what differs between those users
// (the texts, which statuses count as success, the limits, a time limit of their own) is a
// parameter, so the checks themselves are written once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/context.h"
#include "morvane/core/result.h"

namespace morvane::updater {

class ReleaseClient;

// The texts of one fetch's failures, each naming the fetched thing.
struct FetchTexts {
    // Wraps a transport failure: "version.json nu a putut fi descarcat: <cause>".
    std::string failed;
    // Followed by the status code and its reason: "version.json a raspuns cu statusul ".
    std::string status;
    // Followed by the limit and " bytes": "version.json depaseste limita de ".
    std::string tooLarge;
};

// Which final statuses are success.
enum class AcceptedStatus {
    OnlyOk, // 200 alone
    Any2xx, // 200 to 299
};

struct FetchRules {
    FetchTexts texts;
    std::string_view accept; // the "Accept" header
    uint64_t limit = 0;      // the most bytes of the body
    AcceptedStatus statuses = AcceptedStatus::OnlyOk;
    // Refuse a declared length over the limit before anything of the body is read.
    bool checkDeclared = false;
    // A time limit of this request's own within the caller's context (else the client's).
    std::optional<std::chrono::milliseconds> time;

    // tooLarge followed by the limit: "arhiva depaseste limita de 134217728 bytes".
    std::string tooLargeText() const;
};

// A small answer read whole: a transport failure wrapped in `failed`, a status outside the
// accepted ones, a body (or a declared length, when asked) over the limit are refused.
Result<std::string> fetchSmall(const Context &ctx, const ReleaseClient &client,
                               const std::string &url, const FetchRules &rules);

// Where a streamed body goes. `open` runs once the final answer's head passed the declared
// length check, before the first chunk (it may be empty: the sink was ready before the request);
// `write` takes each chunk within the limit, in order. An error of either ends the download and
// is its error, unchanged.
struct DownloadSink {
    std::function<Status()> open;
    std::function<Status(std::string_view chunk)> write;
};

// A body streamed into `sink`: bytes beyond the limit never reach it (one more than allowed is
// enough to refuse), the declared length is checked before `open`, then the status. The sink
// owns what it wrote; on an error it is the caller's to drop.
Status downloadStreamed(const Context &ctx, const ReleaseClient &client, const std::string &url,
                        const FetchRules &rules, const DownloadSink &sink);

} // namespace morvane::updater
