// The small fetch and the streamed download of the updater's answers.
#include "morvane/updater/fetch.h"

#include "morvane/updater/release.h"

namespace morvane::updater {

namespace {

bool accepted(AcceptedStatus statuses, int status) {
    if (statuses == AcceptedStatus::Any2xx)
        return status >= 200 && status <= 299;
    return status == 200;
}

// The caller's context, or a child of it under the request's own time limit.
Context requestContext(const Context &ctx, const FetchRules &rules) {
    return rules.time ? Context::WithTimeout(ctx, *rules.time) : ctx;
}

// A request that failed or was answered with a status the rules refuse. `own` is the request's own
// refusal (or its sink's error), which comes back unchanged.
Status requestOutcome(const Result<util::HttpsResponse> &r, const std::optional<Error> &own,
                      const FetchRules &rules) {
    if (!r.ok()) {
        if (own && r.error().is(*own))
            return *own;
        return Error::wrap(r.error(), rules.texts.failed);
    }
    if (!accepted(rules.statuses, r->status))
        return Error(rules.texts.status + r->statusText());
    return okStatus();
}

} // namespace

std::string FetchRules::tooLargeText() const {
    return texts.tooLarge + std::to_string(limit) + " bytes";
}

Result<std::string> fetchSmall(const Context &ctx, const ReleaseClient &client,
                               const std::string &url, const FetchRules &rules) {
    std::optional<Error> refused;
    util::HeadCheck head = [&](const util::HttpsResponse &h) -> Status {
        if (auto n = h.declaredLength(); rules.checkDeclared && n && *n > rules.limit) {
            refused = Error(rules.tooLargeText());
            return *refused;
        }
        return okStatus();
    };
    Context limited = requestContext(ctx, rules);
    auto r = client.get(limited, url, rules.accept, static_cast<size_t>(rules.limit + 1), head);
    TRY(requestOutcome(r, refused, rules));
    if (r->body.size() > rules.limit || r->bodyTruncated)
        return Error(rules.tooLargeText());
    return std::move(r->body);
}

Status downloadStreamed(const Context &ctx, const ReleaseClient &client, const std::string &url,
                        const FetchRules &rules, const DownloadSink &sink) {
    std::optional<Error> own; // a refusal or an error of the sink, returned unchanged
    uint64_t received = 0;
    util::HeadCheck head = [&](const util::HttpsResponse &h) -> Status {
        if (auto n = h.declaredLength(); n && *n > rules.limit)
            own = Error(rules.tooLargeText());
        else if (sink.open)
            if (auto opened = sink.open(); !opened.ok())
                own = opened.error();
        return own ? *own : okStatus();
    };
    util::BodyWriter writer = [&](std::string_view chunk) -> Status {
        if (received + chunk.size() > rules.limit) {
            own = Error(rules.tooLargeText());
            return *own;
        }
        received += chunk.size();
        if (auto written = sink.write(chunk); !written.ok()) {
            own = written.error();
            return *own;
        }
        return okStatus();
    };
    Context limited = requestContext(ctx, rules);
    return requestOutcome(client.get(limited, url, rules.accept, 0, head, writer), own, rules);
}

} // namespace morvane::updater
