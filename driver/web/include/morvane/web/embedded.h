// The files of the configuration pages carried inside the executable: the page templates under
// "templates/" and the scripts, styles, logo and framework files under "assets/". Nothing is
// read from disk at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace morvane::web {

struct EmbeddedFile {
    std::string_view name; // "templates/config.html", "assets/setup.js"
    std::string_view data;
};

// Every embedded file, in the order the build lists them.
std::span<const EmbeddedFile> EmbeddedFiles();
// The bytes of the file with exactly this name.
std::optional<std::string_view> FindEmbeddedFile(std::string_view name);

namespace detail {
// Filled by the source the build generates.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
} // namespace detail

} // namespace morvane::web
