// Versions, release targets, the release endpoint, the HTTPS client with its redirect rule and
// the proxy read from config.json.
#include "morvane/updater/release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/settings.h"
#include "posix.h"

namespace morvane::updater {

namespace {

// Decides where releases are fetched from and performs the requests. Version and releaseTarget
// together produce archive addresses on the shared endpoint's host, while a ReleaseClient uses its
// own endpoint if it was given one and the shared one otherwise. newHTTPClient reads the proxy
// from the configuration and hands it to the client. ReleaseClient::get then follows redirects
// itself, so that each new address is checked before it is requested.
constexpr auto kConnectLimit = std::chrono::seconds(30);

// The first two columns are matched by resolveTarget, and the next two become folders in the
// archive address. The address word "arm" is not one architecture: it serves arm64 on darwin and
// windows, but arm on linux, where arm64 has its own folder.
constexpr releaseTarget kTargets[] = {
    {"darwin", "amd64", "mac", "64", "morvane"},
    {"darwin", "arm64", "mac", "arm", "morvane"},
    {"linux", "386", "linux", "32", "morvane"},
    {"linux", "amd64", "linux", "64", "morvane"},
    {"linux", "arm", "linux", "arm", "morvane"},
    {"linux", "arm64", "linux", "arm64", "morvane"},
    {"windows", "386", "windows", "32", "morvane.exe"},
    {"windows", "amd64", "windows", "64", "morvane.exe"},
    {"windows", "arm64", "windows", "arm", "morvane.exe"},
};

std::mutex gEndpointMu;
// A static inside the function is built on first use, so the endpoint is ready even when other
// static objects ask for it during start-up. Callers hold gEndpointMu.
ReleaseEndpoint &endpointSlot() {
    static ReleaseEndpoint endpoint{
        settings::kReleaseHost, settings::kReleaseDomain, settings::kReleasePublicKey, {}, {}};
    return endpoint;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute target of a Location header, read against the URL that answered.
struct RedirectTarget {
    std::string url, scheme, host;
};
// When the address cannot be resolved or parsed, scheme and host stay empty, which makes get
// refuse the redirect at its https test.
RedirectTarget resolveLocation(const std::string &base, const std::string &location) {
    RedirectTarget t{location, {}, {}};
    // Without libcurl the target stays unread, and the request fails with the reason.
    auto resolved = util::ResolveUrl(base, location);
    if (!resolved.ok())
        return t;
    t.url = *resolved;
    if (auto parts = util::ParseUrl(t.url); parts.ok()) {
        t.scheme = parts->scheme;
        t.host = parts->host;
    }
    return t;
}

// Trailing dots are removed because a fully qualified name may end in one: "Host.Invalid." is
// reserved. The suffix includes its dot, so "notinvalid" is not.
bool reservedHostName(std::string host) {
    host = toLowerAscii(host);
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    return host == "invalid" || endsWith(host, ".invalid");
}

// A build whose release names are still the reserved .invalid ones has no release server: no
// name of that domain is ever looked up. The updater's own URLs name the release host right
// after the scheme, so the daily check of such a build needs no URL parser (nor libcurl).
bool reservedHost(const ReleaseEndpoint &endpoint, const std::string &url) {
    const std::string &own = endpoint.host;
    if (!own.empty() && startsWith(url, "https://" + own + "/"))
        return reservedHostName(own);
    auto parts = util::ParseUrl(url);
    return parts.ok() && reservedHostName(parts->host);
}

// Stops an exchange at the head of an answer that is not the one the caller reads.
const Error ErrHeadOnly("answer head only");

} // namespace

std::string Version::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Accepts exactly three decimal numbers with no leading zeros, so that each version has one
// spelling: "0.10.2" passes, while "1.2", "1.02.3" and "1..3" are refused.
Result<Version> parseVersion(std::string_view text) {
    auto parts = split(text, ".");
    std::string q = quote(text);
    if (parts.size() != 3)
        return Error("versiunea " + q + " nu are formatul MAJOR.MINOR.PATCH");
    uint64_t values[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        const std::string &p = parts[i];
        if (p.empty() || (p.size() > 1 && p[0] == '0'))
            return Error("versiunea " + q + " nu este canonica");
        for (char c : p)
            if (c < '0' || c > '9')
                return Error("versiunea " + q + " contine caractere nepermise");
        uint64_t v = 0;
        for (char c : p) {
            auto digit = static_cast<uint64_t>(c - '0');
            // Tests for overflow before multiplying, because unsigned arithmetic would wrap
            // silently. With v at 1844674407370955161, the digit 5 still fits and gives
            // UINT64_MAX; for 6 the bound drops to 1844674407370955160 and the number is refused.
            if (v > (UINT64_MAX - digit) / 10) {
                Error range("strconv.ParseUint: parsing " + quote(p) + ": value out of range");
                return Error("versiunea " + q + " nu poate fi interpretata: " + range.text(),
                             range);
            }
            v = v * 10 + digit;
        }
        values[i] = v;
    }
    return Version{values[0], values[1], values[2]};
}

// The three numbers are joined without dots: 1.2.3 for linux/amd64 ends in
// "/downloads/history/v123/linux/64/morvane.zip".
std::string releaseTarget::archiveURL(const Version &v) const {
    return "https://" + releaseEndpoint().host + "/downloads/history/v" + std::to_string(v.major) +
           std::to_string(v.minor) + std::to_string(v.patch) + "/" + std::string(urlOS) + "/" +
           std::string(urlArch) + "/morvane.zip";
}

Result<releaseTarget> resolveTarget(std::string_view os, std::string_view arch) {
    for (const auto &t : kTargets)
        if (t.os == os && t.arch == arch)
            return t;
    return Error("actualizarea nu este disponibila pentru " + std::string(os) + "/" +
                 std::string(arch));
}

std::string_view BuildOS() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "windows";
#else
    // Any platform that is neither Apple's nor Windows is treated as linux.
    return "linux";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__i386__)
    return "386";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__arm__)
    return "arm";
#else
    // No row of kTargets has this name, so resolveTarget answers with its error for such a build.
    return "unknown";
#endif
}

const ReleaseEndpoint &releaseEndpoint() {
    std::lock_guard lock(gEndpointMu);
    return endpointSlot();
}

void setReleaseEndpoint(ReleaseEndpoint endpoint) {
    std::lock_guard lock(gEndpointMu);
    endpointSlot() = std::move(endpoint);
}

std::string catalogueURL() { return "https://" + releaseEndpoint().host + "/version.json"; }

// Only the two exact names pass, without regard to case; another subdomain of the domain does not.
bool allowedHost(std::string_view host) {
    const ReleaseEndpoint &e = releaseEndpoint();
    return equalFold(host, e.domain) || equalFold(host, e.host);
}

ReleaseClient::ReleaseClient(util::HttpsProxy proxy) : proxy_(std::move(proxy)) {}

ReleaseClient::ReleaseClient(util::HttpsProxy proxy, ReleaseEndpoint endpoint)
    : proxy_(std::move(proxy)), endpoint_(std::move(endpoint)) {}

// A client built without an endpoint looks up the shared one at each call, so it follows a later
// setReleaseEndpoint.
const ReleaseEndpoint &ReleaseClient::endpoint() const {
    return endpoint_ ? *endpoint_ : releaseEndpoint();
}

bool ReleaseClient::allows(std::string_view host) const {
    const ReleaseEndpoint &e = endpoint();
    return equalFold(host, e.domain) || equalFold(host, e.host);
}

// Returns the final answer whatever its status, so a 404 is a successful result here and callers
// must check the status themselves. The caller's head check is run only for 2xx answers, not for
// redirects.
Result<util::HttpsResponse> ReleaseClient::get(const Context &ctx, const std::string &url,
                                               std::string_view accept, size_t maxBody,
                                               const util::HeadCheck &head,
                                               const util::BodyWriter &writer) const {
    const ReleaseEndpoint &e = endpoint();
    util::HttpsClientOptions o;
    o.proxy = proxy_;
    o.connectTimeout = kConnectLimit;
    o.maxBodyBytes = maxBody;
    o.testCaFile = e.testCaFile;
    o.testConnectTo = e.testConnectTo;
    util::HttpsClient client(o);
    // Checked before anything is sent, so a build without a release server fails here with a clear
    // message.
    if (reservedHost(e, url))
        return Error("serverul de actualizari nu este configurat in aceasta versiune");
    // One time limit spans the whole chain; a redirect does not start it again.
    Context limited = Context::WithTimeout(ctx, kRequestLimit);
    std::string current = url;
    for (int followed = 0;; ++followed) {
        util::HttpsRequest req;
        req.url = current;
        req.headers = {{"Accept", std::string(accept)}};
        std::optional<util::HttpsResponse> stoppedAt;
        // Only a success carries a body worth reading; every other answer stops at its head.
        req.onHead = [&](const util::HttpsResponse &h) -> Status {
            if (h.status < 200 || h.status > 299) {
                // The head is kept because the error returned next makes send fail, and the loop
                // still needs the status and Location.
                stoppedAt = h;
                return ErrHeadOnly;
            }
            return head ? head(h) : okStatus();
        };
        req.bodyWriter = writer;
        auto r = client.send(req, &limited);
        // ErrHeadOnly is this function's own stop signal and counts as an answer only when a head
        // was kept; other errors go to the caller.
        if (!r.ok() && !(stoppedAt && r.error().is(ErrHeadOnly)))
            return r.error();
        util::HttpsResponse answer = r.ok() ? std::move(*r) : std::move(*stoppedAt);
        auto location = answer.header("Location");
        // A redirect status without a Location header cannot be followed, so it is returned like a
        // final answer.
        if (!isRedirect(answer.status) || !location)
            return answer;
        // Exactly kMaxRedirects redirects are followed; the next one is an error.
        if (followed == kMaxRedirects)
            return Error("prea multe redirecturi");
        // A relative Location is read against the address that sent it, not the first one
        // requested.
        RedirectTarget target = resolveLocation(current, *location);
        // Applied at every hop, so the chain cannot drop to plain http or leave the endpoint's two
        // hosts.
        if (target.scheme != "https" || !allows(target.host))
            return Error("redirect nepermis catre " + target.url);
        current = target.url;
    }
}

// An empty result means that no proxy is configured: the file is absent, or the root, "general" or
// "httpProxy" is null or missing. A file that exists but cannot be read or has the wrong shape is
// an error, so a damaged setting is not silently ignored.
Result<std::string> readConfiguredProxy(const std::string &configPath) {
    const std::string unreadable = "config.json nu a putut fi citit pentru configurarea proxy-ului";
    util::UniqueFd fd(::open(configPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return std::string();
        return Error::wrap(systemError("open", configPath, errno), unreadable);
    }
    const Error tooLarge("config.json depaseste limita de " + std::to_string(kProxyConfigLimit) +
                         " bytes pentru citirea proxy-ului");
    std::string content;
    auto read = util::ReadAll(fd.get(), configPath, [&](std::string_view chunk) -> Status {
        content.append(chunk);
        // The size is checked while reading, so an oversized file stops at the first chunk past
        // the limit instead of being loaded whole.
        return content.size() > kProxyConfigLimit ? Status(tooLarge) : okStatus();
    });
    // The size error already explains itself and is returned as it is; other read errors get the
    // general prefix.
    if (!read.ok())
        return read.error().sameAs(tooLarge) ? read.error() : Error::wrap(read.error(), unreadable);
    const std::string invalid = "config.json este invalid pentru configurarea proxy-ului";
    auto first = ParseFirstJson(content);
    if (!first.ok())
        return Error::wrap(first.error(), invalid);
    const JsonNode &root = first->value;
    if (root.isNull())
        return std::string();
    if (root.kind != JsonKind::Object)
        return Error::wrap(Error(std::string("json: cannot unmarshal ") + JsonKindName(root.kind) +
                                 " into Go value of type config"),
                           invalid);
    const JsonNode *general = root.member("general");
    if (!general || general->isNull())
        return std::string();
    if (general->kind != JsonKind::Object)
        return Error::wrap(Error(std::string("json: cannot unmarshal ") +
                                 JsonKindName(general->kind) +
                                 " into Go struct field .general of type general"),
                           invalid);
    const JsonNode *proxy = general->member("httpProxy");
    if (!proxy || proxy->isNull())
        return std::string();
    auto text = JsonToString(*proxy);
    if (!text.ok())
        return Error::wrap(text.error(), invalid);
    // A value of spaces alone becomes empty, which newHTTPClient treats as no proxy.
    return trimSpaceCopy(*text);
}

Result<ReleaseClient> newHTTPClient(const std::string &workingFolder) {
    auto proxy = TRY(readConfiguredProxy(workingFolder + "/config.json"));
    // Without a configured proxy, the one from the environment applies.
    if (proxy.empty())
        return ReleaseClient(util::HttpsProxy::environment());
    // Comes before the URL is parsed, so an unavailable HTTPS library is reported as such and not
    // as an invalid proxy address.
    TRY(util::HttpsAvailable());
    auto parts = util::ParseUrl(proxy);
    if (!parts.ok() || parts->scheme.empty() || parts->host.empty())
        return Error("general.httpProxy nu este un URL valid");
    return ReleaseClient(util::HttpsProxy::fixed(proxy));
}

} // namespace morvane::updater
