// A network named for the search of a Datecs device in the local network: a private IPv4
// network of at most 1,024 addresses, written as address "/" prefix length.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::cli {

struct ScanNetwork {
    std::array<std::uint8_t, 4> address{}; // the network address: host bits cleared
    int prefixLength = 0;

    // "192.168.1.0/24".
    std::string text() const;
};

// The smallest prefix length a search accepts.
inline constexpr int kMinScanPrefixLength = 22;

// Checks the text as typed (not trimmed) and gives the network, or the message that refuses it.
Result<ScanNetwork> ParseScanNetwork(std::string_view text);

} // namespace morvane::cli
