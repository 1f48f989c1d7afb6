// The input form of the fuzz targets that take several texts at once: a first byte of
// switches, then the texts one after another, each ended by a NUL byte; what follows the last
// of them is the rest (a body).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::fuzzing {

struct Fields {
    uint8_t switches = 0;
    std::vector<std::string> texts; // always `count` of them; the missing ones empty
    std::string_view rest;
};

// None when the input is empty.
inline std::optional<Fields> splitFields(const uint8_t *data, size_t size, size_t count) {
    if (size == 0)
        return std::nullopt;
    Fields f;
    f.switches = data[0];
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    while (f.texts.size() < count) {
        size_t end = rest.find('\0');
        f.texts.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    f.rest = rest;
    return f;
}

} // namespace morvane::fuzzing
