#include "morvane/setup/scan_network.h"

#include <arpa/inet.h>

#include "morvane/core/text.h"

namespace morvane::setup {

namespace {

bool isIPv6(std::string_view s) {
    // inet_pton needs a terminated string, which a view does not promise.
    std::string text(s);
    unsigned char buf[16];
    return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Decimal digits only, leading zeros allowed.
std::optional<int> parsePrefixLength(std::string_view s) {
    // Six digits keep n below one million, so it cannot overflow; the caller checks the real
    // range.
    if (s.empty() || s.size() > 6)
        return std::nullopt;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::uint32_t prefixMask(int prefixLength) {
    // Shifting 32 bits by 32 is undefined, so /0 is handled apart. A /24 shifts by 8 and gives
    // 0xFFFFFF00.
    return prefixLength <= 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
}

} // namespace

std::optional<IPv4> parseIPv4(std::string_view s) {
    IPv4 out{};
    for (size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (s.empty() || s[0] != '.')
                return std::nullopt;
            s.remove_prefix(1);
        }
        size_t len = 0;
        unsigned value = 0;
        // A fourth digit is read only to be refused below: "1234" stops with len 4. A leading zero
        // is refused too, while a plain "0" passes.
        while (len < s.size() && len < 4 && s[len] >= '0' && s[len] <= '9')
            value = value * 10 + static_cast<unsigned>(s[len++] - '0');
        if (len == 0 || len > 3 || value > 255 || (len > 1 && s[0] == '0'))
            return std::nullopt;
        out[part] = static_cast<std::uint8_t>(value);
        s.remove_prefix(len);
    }
    if (!s.empty())
        return std::nullopt;
    return out;
}

std::string ipv4Text(const IPv4 &a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

std::uint32_t ipv4Bits(const IPv4 &a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
           a[3];
}

IPv4 ipv4FromBits(std::uint32_t bits) {
    IPv4 a{};
    for (int i = 0; i < 4; ++i)
        a[i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
    return a;
}

bool isPrivateIPv4(const IPv4 &a) {
    // The mask keeps 16 to 31 for the second byte: 31 & 0xF0 is 16, but 32 & 0xF0 is 32.
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::string ScanNetwork::text() const {
    return ipv4Text(address) + "/" + std::to_string(prefixLength);
}

ScanNetwork ScanNetwork::of(const IPv4 &address, int prefixLength) {
    return {ipv4FromBits(ipv4Bits(address) & prefixMask(prefixLength)), prefixLength};
}

bool ScanNetwork::contains(const IPv4 &a) const {
    // Needs an address without host bits, as ScanNetwork::of leaves it; with host bits set the
    // comparison could never hold.
    return (ipv4Bits(a) & prefixMask(prefixLength)) == ipv4Bits(address);
}

bool ScanNetwork::overlaps(const ScanNetwork &other) const {
    // Two prefixes either nest or lie apart, so it is enough to look for the narrower one's
    // address in the wider one.
    return prefixLength <= other.prefixLength ? contains(other.address) : other.contains(address);
}

Result<ScanNetwork> ParseScanNetwork(std::string_view text) {
    const Error invalid("Reteaua " + quote(text) + " nu este valida. Exemplu: 192.168.1.0/24.");
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return invalid;
    auto addressText = text.substr(0, slash);
    auto prefix = parsePrefixLength(text.substr(slash + 1));
    if (!prefix)
        return invalid;
    auto address = parseIPv4(addressText);
    if (!address) {
        if (isIPv6(addressText) && *prefix <= 128)
            return Error("Cautarea in retea functioneaza doar pe IPv4.");
        return invalid;
    }
    if (*prefix > 32)
        return invalid;
    ScanNetwork network = ScanNetwork::of(*address, *prefix);
    if (!isPrivateIPv4(network.address))
        return Error("Reteaua " + network.text() +
                     " nu este o retea locala. Se pot cauta doar retele private (10.x, "
                     "172.16-31.x, 192.168.x).");
    if (network.prefixLength < kMinScanPrefixLength)
        return Error("Reteaua " + network.text() +
                     " este prea mare. Se pot cauta cel mult 1.024 "
                     "de adrese (/" +
                     std::to_string(kMinScanPrefixLength) + ").");
    return network;
}

} // namespace morvane::setup
