// A device link over the scripted fake device of the device tests, on a fake clock, for the
// fuzz targets that play the device: its waits cost no real time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/testing/device/link_fixture.h"

namespace morvane::fuzzing {

using device::testing::LinkFixture;
using namespace std::chrono_literals;

// The pieces of `bytes`, each ending with (and including) `end`; the last one may lack it.
inline std::vector<std::string> piecesEndingWith(std::string_view bytes, char end) {
    std::vector<std::string> out;
    while (!bytes.empty()) {
        size_t at = bytes.find(end);
        size_t take = at == std::string_view::npos ? bytes.size() : at + 1;
        out.emplace_back(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    return out;
}

} // namespace morvane::fuzzing
