// The request guard of the configuration server. It admits only requests addressed to this
// computer under a local name or, for a server open to the network, one of its own addresses,
// and refuses requests another web site makes the browser send: a foreign Origin, cross-site
// fetch metadata (a top-level navigation excepted) and bodies a plain HTML form of another
// site could post. On a server open to the network, a peer that is not on the loopback
// interface must also carry the HTTP API's credentials.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/http/host_names.h"
#include "morvane/http/request.h"

namespace morvane::setup {

// The computer's names and addresses (the same check as the driver's other servers).
using http::LocalIdentity;
using http::SystemIdentity;

// The HTTP API's user and password as configured now (both empty when unset).
using CredentialsFunction = std::function<std::pair<std::string, std::string>()>;

class configRequestGuard {
public:
    http::Handler next;
    // 8585; 0 takes the port of the address the request reached.
    int port = 0;
    bool public_ = false;
    LocalIdentity identity = SystemIdentity();
    CredentialsFunction credentials;

    void ServeHTTP(http::ResponseWriter &w, http::Request &r) const;

    bool allowedHost(std::string_view value, int port) const;
    bool ownAddress(std::string_view host) const;
    bool allowedOrigin(std::string_view origin, int port) const;
};

bool allowedFetchSite(const http::Request &r);
bool allowedContentType(const http::Request &r, bool api);
// The media type of a Content-Type value in lower case, without its parameters; none when it
// does not parse.
std::optional<std::string> parseMediaType(std::string_view value);
// Host and port of "host:port" or "[v6]:port"; none when the value does not split so.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view value);
// The peer of "host:port" is on the loopback interface (127.0.0.0/8 or ::1).
bool loopbackPeer(std::string_view remoteAddr);

} // namespace morvane::setup
