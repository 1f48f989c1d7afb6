/*
 * Stands in front of the configuration server's handlers and decides whether a request may reach
 * them. ServeHTTP runs the tests in a fixed order: the Host header, the sign-in of a peer from the
 * network, the signs of a cross-site request, then the body type of a writing method. The first
 * test that fails writes the whole reply, so `next` runs only after all have passed. The free
 * functions do the parsing and fail closed: text they can't read comes back as nullopt or false.
 * The guard keeps nothing between requests and asks for the credentials again each time.
 */
#include "morvane/setup/config_guard.h"

#include <charconv>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/http/middleware.h"
#include "morvane/http/reply.h"
#include "morvane/setup/config_server.h"

namespace morvane::setup {

namespace {

constexpr std::string_view kCrossSite = "Cererea vine de pe alt site si a fost refuzata.";
constexpr std::string_view kNetworkNeedsCredentials =
    "Configurarea din retea cere utilizatorul si parola HTTP API (httpUtilizator si httpParola). "
    "Setati-le din pagina de configurare deschisa pe acest calculator.";
constexpr std::string_view kAuthRefused = "Autentificare incorecta";

// Printable ASCII without the separators. Bytes from 0x80 up fail whichever way char is signed: as
// negative numbers they miss the lower bound, as positive ones the upper.
bool isTokenChar(char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Gives the index just past the token. A result equal to `at` means there is no token there, which
// parseMediaType treats as malformed.
size_t tokenEnd(std::string_view s, size_t at) {
    while (at < s.size() && isTokenChar(s[at]))
        ++at;
    return at;
}

size_t skipBlanks(std::string_view s, size_t at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t'))
        ++at;
    return at;
}

// A configured port wins; with 0 the port is taken from the local address the connection arrived
// on. If that can't be read either, the result is 0 and allowedHost then matches only a value
// naming port 0.
int requestPort(const configRequestGuard &g, const http::Request &r) {
    if (g.port != 0)
        return g.port;
    auto local = splitHostPort(r.LocalAddr);
    int port = 0;
    if (local) {
        const std::string &text = local->second;
        Discard(std::from_chars(text.data(), text.data() + text.size(), port),
                "a port that does not read stays 0");
    }
    return port;
}

} // namespace

// Both parts or nothing: a value without a port gives nullopt, which is why allowedHost refuses a
// bare "localhost".
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view value) {
    auto parsed = http::ParseHostValue(value);
    if (!parsed || !parsed->port)
        return std::nullopt;
    return std::make_pair(std::move(parsed->host), std::move(*parsed->port));
}

// An address that doesn't split into host and port is tested whole, so a bare loopback address
// still counts.
bool loopbackPeer(std::string_view remoteAddr) {
    auto parts = splitHostPort(remoteAddr);
    return http::IsLoopbackName(parts ? std::string_view(parts->first) : remoteAddr);
}

bool configRequestGuard::ownAddress(std::string_view host) const {
    return http::IsOwnName(identity, host);
}

// The browser puts the name the user opened into Host, so a foreign name that merely resolves to
// this computer is refused here. The port is compared as text: for guardPort 8080,
// "localhost:8080" passes while "localhost:8081" and "localhost:08080" don't. Loopback names pass
// in both modes, the computer's other names only when the server is public.
bool configRequestGuard::allowedHost(std::string_view value, int guardPort) const {
    auto parts = splitHostPort(value);
    if (!parts || parts->second != std::to_string(guardPort))
        return false;
    std::string host = http::comparableHost(parts->first);
    if (host == "::1" || host == "127.0.0.1" || host == "localhost")
        return true;
    return public_ && ownAddress(host);
}

bool configRequestGuard::allowedOrigin(std::string_view origin, int guardPort) const {
    for (char c : origin)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    size_t sep = origin.find("://");
    if (sep == std::string_view::npos || toLowerAscii(origin.substr(0, sep)) != "http")
        return false;
    std::string_view rest = origin.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (after.starts_with('/'))
        return false; // a path
    // The host follows the last '@', so user information in front of it can't pass for the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty())
        return false;
    return allowedHost(authority, guardPort);
}

// A client that doesn't send Sec-Fetch-Site passes, and so does an address typed by the user
// ("none"). From another site only a top-level GET or HEAD navigation is let through, so a link to
// the page works while a cross-site form post, script request or frame does not.
bool allowedFetchSite(const http::Request &r) {
    std::string site = r.Header.Get("Sec-Fetch-Site");
    if (site.empty() || site == "same-origin" || site == "none")
        return true;
    std::string dest = r.Header.Get("Sec-Fetch-Dest");
    return (r.Method == "GET" || r.Method == "HEAD") &&
           r.Header.Get("Sec-Fetch-Mode") == "navigate" && (dest.empty() || dest == "document");
}

// Returns the lower-cased type without its parameters, yet still reads the parameters and gives
// nullopt if one is malformed. "Application/JSON; charset=utf-8" yields "application/json";
// "application/json; charset" yields nothing.
std::optional<std::string> parseMediaType(std::string_view value) {
    size_t semi = value.find(';');
    std::string_view base = value.substr(0, semi);
    size_t a = skipBlanks(base, 0);
    size_t b = base.size();
    while (b > a && (base[b - 1] == ' ' || base[b - 1] == '\t'))
        --b;
    base = base.substr(a, b - a);
    size_t t = tokenEnd(base, 0);
    if (t == 0)
        return std::nullopt;
    if (t < base.size()) {
        if (base[t] != '/')
            return std::nullopt;
        size_t s = tokenEnd(base, t + 1);
        // The first half catches an empty subtype ("text/"), the second anything left after it
        // ("text/a b").
        if (s == t + 1 || s != base.size())
            return std::nullopt;
    }
    std::string type = toLowerAscii(base);
    if (semi == std::string_view::npos)
        return type;
    std::string_view params = value.substr(semi);
    size_t at = 0;
    // Each round starts on a ';' and stops on the next one or at the end, so the index always
    // moves forward.
    while (at < params.size()) {
        // params[at] is ';'
        at = skipBlanks(params, at + 1);
        if (at == params.size())
            break; // a closing ";"
        size_t k = tokenEnd(params, at);
        if (k == at || k >= params.size() || params[k] != '=')
            return std::nullopt;
        size_t v = k + 1;
        if (v < params.size() && params[v] == '"') {
            ++v;
            while (v < params.size() && params[v] != '"') {
                // A backslash takes the next character with it, so an escaped quote doesn't close
                // the string. If the backslash comes last, `v` runs past the end, hence the >=
                // test below.
                if (params[v] == '\\')
                    ++v;
                ++v;
            }
            if (v >= params.size())
                return std::nullopt;
            ++v;
        } else {
            size_t e = tokenEnd(params, v);
            if (e == v)
                return std::nullopt;
            v = e;
        }
        at = skipBlanks(params, v);
        if (at < params.size() && params[at] != ';')
            return std::nullopt;
    }
    return type;
}

// An HTML form can't send application/json, and a script on another site needs a CORS preflight to
// do so; asking for it on the API keeps plain cross-site posts out. The header is required even
// when the body is empty.
bool allowedContentType(const http::Request &r, bool api) {
    if (!r.Header.Has("Content-Type"))
        return false;
    auto type = parseMediaType(r.Header.Get("Content-Type"));
    if (!type)
        return false;
    if (api)
        return *type == "application/json";
    return *type == "application/x-www-form-urlencoded" || *type == "multipart/form-data";
}

void configRequestGuard::ServeHTTP(http::ResponseWriter &w, http::Request &r) const {
    const bool api = r.Path.starts_with("/api/");
    auto reject = [&](int status, std::string_view text) {
        if (api)
            writeConfigError(w, status, text);
        else
            http::PlainError(w, text, status);
    };
    // Worked out once, so the Host test, the Origin test and the address in the message agree on
    // the port.
    const int p = requestPort(*this, r);
    if (!allowedHost(r.Host(), p))
        return reject(403, "Adresa serverului de configurare nu este permisa. Deschideti "
                           "configurarea la http://127.0.0.1:" +
                               std::to_string(p) + ".");
    // The whole configuration, secrets included, must not be open to every computer of the
    // network: a peer that is not this computer signs in as the HTTP API does.
    if (public_ && !loopbackPeer(r.RemoteAddr)) {
        // Without a credentials function the pair is empty, and an unset user or password refuses
        // the peer instead of letting it in without signing in.
        auto [user, password] = credentials ? credentials() : std::pair<std::string, std::string>{};
        if (trimSpace(user).empty() || trimSpace(password).empty())
            return reject(403, kNetworkNeedsCredentials);
        auto given = http::BasicCredentials(r.Header.Get("Authorization"));
        bool userOk = given && http::SameSecret(given->first, user);
        bool passwordOk = given && http::SameSecret(given->second, password);
        // Both comparisons have run by now and `&` joins them without a short cut, so a wrong user
        // name doesn't skip the password comparison.
        if (!(userOk & passwordOk)) {
            w.Header().Set("WWW-Authenticate", "Basic realm=\"Morvane\"");
            return reject(401, kAuthRefused);
        }
    }
    std::string origin = r.Header.Get("Origin");
    if ((!origin.empty() && !allowedOrigin(origin, p)) || !allowedFetchSite(r))
        return reject(403, kCrossSite);
    const std::string &m = r.Method;
    if ((m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") && !allowedContentType(r, api))
        return reject(415, api ? "Cererea trebuie trimisa ca JSON (Content-Type: application/json)."
                               : "Formularul trebuie trimis din pagina de configurare.");
    next(w, r);
}

} // namespace morvane::setup
