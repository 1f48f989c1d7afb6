/*
 * Takes apart host values and tells whether a host means this machine. SplitHostValue separates
 * host and port, comparableHost gives the form that names are compared in, and IsLoopbackName and
 * IsOwnName expect that form. Addresses are compared as 16 bytes, not as text, so two spellings of
 * one address match. What the machine is called and which addresses it has come through the
 * functions in LocalIdentity, which SystemIdentity fills with system calls.
 */
#include "morvane/http/host_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "morvane/core/text.h"

namespace morvane::http {

namespace {

// strerror's text without strerror's shared buffer: the handlers run on several threads.
std::string errnoMessage(int code) {
    // This form of strerror_r returns the text, which may lie outside buf, so the returned pointer
    // is the one to use.
    char buf[256];
    return strerror_r(code, buf, sizeof buf);
}

} // namespace

// Nothing is looked up here. Each call of a stored function asks the system again, so an address
// or host name changed later is seen.
LocalIdentity SystemIdentity() {
    LocalIdentity id;
    id.interfaceAddresses = []() -> Result<std::vector<std::string>> {
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0)
            return Error("getifaddrs: " + errnoMessage(errno));
        std::vector<std::string> out;
        for (ifaddrs *a = list; a; a = a->ifa_next) {
            // An interface without an address is listed with a null pointer.
            if (!a->ifa_addr)
                continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (a->ifa_addr->sa_family == AF_INET) {
                auto *in = reinterpret_cast<sockaddr_in *>(a->ifa_addr);
                inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                auto *in6 = reinterpret_cast<sockaddr_in6 *>(a->ifa_addr);
                inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            } else {
                // Other families, such as link-layer entries, have no IP text to give.
                continue;
            }
            out.emplace_back(text);
        }
        freeifaddrs(list);
        return out;
    };
    id.hostName = []() -> Result<std::string> {
        // The call gets one byte less than the zeroed buffer holds, so the name ends with a NUL
        // even when it is cut.
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0)
            return Error("gethostname: " + errnoMessage(errno));
        return std::string(name);
    };
    return id;
}

std::optional<std::array<unsigned char, 16>> IpAddressBytes(std::string_view text) {
    // The text as the C routines read it: up to a NUL. No address text is this long.
    text = text.substr(0, text.find('\0'));
    char s[64];
    // Leaves room for the closing NUL that inet_pton needs.
    if (text.size() >= sizeof s)
        return std::nullopt;
    text.copy(s, text.size());
    s[text.size()] = '\0';
    std::array<unsigned char, 16> b{};
    in_addr v4{};
    if (inet_pton(AF_INET, s, &v4) == 1) {
        b[10] = b[11] = 0xff;
        std::memcpy(b.data() + 12, &v4, 4);
        return b;
    }
    if (inet_pton(AF_INET6, s, b.data()) == 1)
        return b;
    return std::nullopt;
}

// "[::1]:8080" gives "::1" and "8080", "pc" gives no port, and "pc:" gives an empty port, which is
// not the same as none. The port is not checked to be a number. The parts are views into value and
// must not outlive it.
std::optional<HostParts> SplitHostValue(std::string_view value) {
    if (value.starts_with('[')) {
        size_t close = value.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        std::string_view host = value.substr(1, close - 1);
        std::string_view rest = value.substr(close + 1);
        if (host.find('[') != std::string_view::npos)
            return std::nullopt;
        if (rest.empty())
            return HostParts{host, std::nullopt};
        if (rest[0] != ':' || rest.find_first_of("[]") != std::string_view::npos)
            return std::nullopt;
        return HostParts{host, rest.substr(1)};
    }
    if (value.find_first_of("[]") != std::string_view::npos)
        return std::nullopt;
    size_t colon = value.find(':');
    if (colon == std::string_view::npos)
        return HostParts{value, std::nullopt};
    // A second colon without brackets, as in a bare "::1", leaves no clear place for the port.
    if (value.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    return HostParts{value.substr(0, colon), value.substr(colon + 1)};
}

// Copies the parts into strings of its own, so the result may outlive value.
std::optional<HostValue> ParseHostValue(std::string_view value) {
    auto parts = SplitHostValue(value);
    if (!parts)
        return std::nullopt;
    HostValue v{std::string(parts->host), std::nullopt};
    if (parts->port)
        v.port = std::string(*parts->port);
    return v;
}

// Drops a single closing dot, the mark of a fully qualified name: "PC.Lan." becomes "pc.lan".
std::string comparableHost(std::string_view host) {
    if (host.ends_with('.'))
        host.remove_suffix(1);
    return toLowerAscii(host);
}

bool IsLoopbackName(std::string_view host) {
    if (host == "localhost")
        return true;
    auto b = IpAddressBytes(host);
    if (!b)
        return false;
    static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
    bool mapped =
        std::all_of(b->begin(), b->begin() + 10, [](unsigned char c) { return c == 0; }) &&
        (*b)[10] == 0xff && (*b)[11] == 0xff;
    return *b == kV6Loopback || (mapped && (*b)[12] == 127);
}

// An address is compared only with the interfaces and a name only with the host name. A function
// that is not set, or a lookup that fails, gives false.
bool IsOwnName(const LocalIdentity &identity, std::string_view host) {
    if (auto ip = IpAddressBytes(host)) {
        if (!identity.interfaceAddresses)
            return false;
        auto addresses = identity.interfaceAddresses();
        if (!addresses.ok())
            return false;
        for (const auto &a : *addresses)
            if (auto own = IpAddressBytes(a); own && *own == *ip)
                return true;
        return false;
    }
    if (!identity.hostName)
        return false;
    auto name = identity.hostName();
    if (!name.ok() || name->empty())
        return false;
    std::string own = comparableHost(*name);
    // A host name of "." is empty by now and would otherwise equal an empty host.
    if (own.empty())
        return false;
    // A host name without a dot also answers to its ".local" form: "pc" matches "pc" and
    // "pc.local", while "pc.lan" matches only itself.
    return host == own || (own.find('.') == std::string::npos && host == own + ".local");
}

} // namespace morvane::http
