// The names under which a request may reach one of the driver's servers. A page of another
// site whose name is made to resolve to this computer (DNS rebinding) reaches the server with
// that site's name as its Host; only this computer's own names and addresses are admitted.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"

namespace morvane::http {

// The computer's names and addresses, asked at each request that needs them.
struct LocalIdentity {
    // The address texts of every network interface.
    std::function<Result<std::vector<std::string>>()> interfaceAddresses;
    std::function<Result<std::string>()> hostName;
};
// The computer's own interfaces (getifaddrs) and host name (gethostname).
LocalIdentity SystemIdentity();

// An address text as 16 bytes, an IPv4 address in its IPv4-mapped IPv6 form; none for a text
// that is not an address.
std::optional<std::array<unsigned char, 16>> IpAddressBytes(std::string_view text);

// A Host value read apart: "name", "name:port", "[v6]" or "[v6]:port".
struct HostValue {
    std::string host;
    std::optional<std::string> port;
};
// None when the value does not read so (a bare IPv6 address, stray brackets).
std::optional<HostValue> ParseHostValue(std::string_view value);
// The same as views of `value`.
struct HostParts {
    std::string_view host;
    std::optional<std::string_view> port;
};
std::optional<HostParts> SplitHostValue(std::string_view value);

// The host in the form it is compared in: lower case, one trailing "." removed.
std::string comparableHost(std::string_view host);

// "localhost", an address of 127.0.0.0/8 or "::1" (in comparable form).
bool IsLoopbackName(std::string_view host);

// One of the computer's interface addresses (an IPv4 address equals its IPv4-mapped IPv6
// form), its host name or, for a host name without a dot, that name followed by ".local" (in
// comparable form). False when the computer's identity cannot be read.
bool IsOwnName(const LocalIdentity &identity, std::string_view host);

} // namespace morvane::http
