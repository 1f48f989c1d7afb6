// The header fields a request carries to the guards in front of the handlers: basic
// authentication (its Base64 and its user:password pair), the cross-site refusals of the main
// server, and the configuration server's request guard (Host, Origin, fetch metadata, media
// type, the peer's address, the API credentials of a server open to the network).
//
// The input is the fields one after another, each ended by a NUL byte: Authorization, Host,
// Origin, Sec-Fetch-Site, Content-Type, the method, the peer's "host:port"; a first byte picks
// the switches (CORS, a public configuration server). A missing field is absent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "morvane/config/config.h"
#include "morvane/core/encoding.h"
#include "morvane/http/middleware.h"
#include "morvane/setup/config_guard.h"

using namespace morvane;
using namespace morvane::http;

namespace {

constexpr const char *kUser = "ana";
constexpr const char *kPassword = "p:q";

Config *baseConfig() {
    static Config *cfg = [] {
        auto text = GenerateDefaultConfig();
        if (!text.ok())
            std::abort();
        auto decoded = DecodeConfiguration(*text);
        if (!decoded.ok())
            std::abort();
        auto *c = new Config(std::move(*decoded));
        c->Rulare->HTTPUsername = kUser;
        c->Rulare->HTTPPassword = kPassword;
        return c;
    }();
    return cfg;
}

// Whether `h` let the request through to the handler behind it.
bool admitted(const Handler &h, Request r, bool &reached) {
    reached = false;
    RecordingWriter w;
    h(w, r);
    return reached;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto input = morvane::fuzzing::splitFields(data, size, 7);
    if (!input)
        return 0;
    uint8_t switches = input->switches;
    const std::vector<std::string> &fields = input->texts;
    const std::string &authorization = fields[0];

    // The Basic scheme's pair, and its Base64.
    auto pair = BasicCredentials(authorization);
    (void)Base64DecodePrefix(authorization);
    bool rightPair = pair && pair->first == kUser && pair->second == kPassword;

    Request r;
    r.Method = fields[5].empty() ? "GET" : fields[5];
    r.Path = "/status";
    r.LocalAddr = "127.0.0.1:8080";
    r.RemoteAddr = fields[6];
    static const char *kNames[] = {"Authorization", "Host", "Origin", "Sec-Fetch-Site",
                                   "Content-Type"};
    for (size_t i = 0; i < 5; ++i)
        if (!fields[i].empty())
            r.Header.Add(kNames[i], fields[i]);

    Config &cfg = *baseConfig();
    cfg.Rulare->CorsEnabled = switches & 1;
    bool reached = false;
    Handler behind = [&reached](ResponseWriter &, Request &) { reached = true; };

    Env env;
    env.cfg = &cfg;
    // Only the configured pair passes authentication (OPTIONS is answered before it).
    if (admitted(basicAuth(env, behind), r, reached) && r.Method != "OPTIONS" && !rightPair)
        std::abort();
    LocalIdentity identity;
    identity.interfaceAddresses = [] {
        return Result<std::vector<std::string>>(
            std::vector<std::string>{"127.0.0.1", "192.168.1.20", "::1", "fe80::1%eth0"});
    };
    identity.hostName = [] { return Result<std::string>(std::string("casa-1")); };
    (void)admitted(crossSiteGuard(cfg, identity, behind), r, reached);

    setup::configRequestGuard guard;
    guard.next = behind;
    guard.port = 8585;
    guard.public_ = switches & 4;
    guard.identity = identity;
    guard.credentials = [] { return std::make_pair(std::string(kUser), std::string(kPassword)); };
    RecordingWriter w;
    reached = false;
    guard.ServeHTTP(w, r);
    // A refusal never lets the request through, and a request let through got no refusal.
    if (reached && w.status >= 400)
        std::abort();

    (void)guard.allowedHost(fields[1], 8585);
    (void)guard.allowedOrigin(fields[2], 8585);
    (void)setup::parseMediaType(fields[4]);
    (void)setup::splitHostPort(fields[1]);
    (void)setup::loopbackPeer(fields[6]);
    return 0;
}
