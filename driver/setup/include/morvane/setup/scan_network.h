// IPv4 networks for the search of Datecs devices in the local network: the network a user
// names (a private IPv4 network of at most 1,024 addresses, written as address "/" prefix
// length), and the address arithmetic the search needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::setup {

using IPv4 = std::array<std::uint8_t, 4>;

// Four decimal numbers 0 to 255 joined by "."; a number has no leading zero.
std::optional<IPv4> parseIPv4(std::string_view text);
std::string ipv4Text(const IPv4 &address);
std::uint32_t ipv4Bits(const IPv4 &address);
IPv4 ipv4FromBits(std::uint32_t bits);
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool isPrivateIPv4(const IPv4 &address);

struct ScanNetwork {
    IPv4 address{}; // the network address: host bits cleared
    int prefixLength = 0;

    // "192.168.1.0/24".
    std::string text() const;
    // The network of `address` with `prefixLength` bits (host bits cleared).
    static ScanNetwork of(const IPv4 &address, int prefixLength);
    bool contains(const IPv4 &address) const;
    // Whether the two networks share an address (one then holds the other).
    bool overlaps(const ScanNetwork &other) const;

    bool operator==(const ScanNetwork &) const = default;
};

// The smallest prefix length a search accepts.
inline constexpr int kMinScanPrefixLength = 22;

// Checks the text as typed (not trimmed) and gives the network, or the message that refuses it.
Result<ScanNetwork> ParseScanNetwork(std::string_view text);

} // namespace morvane::setup
