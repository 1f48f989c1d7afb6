/*
 * Looks names up by a linear scan of the build's table; the views returned point at the table's
 * own data.
 */
#include "morvane/web/embedded.h"

namespace morvane::web {

std::span<const EmbeddedFile> EmbeddedFiles() {
    return {detail::kEmbeddedFiles, detail::kEmbeddedFileCount};
}

std::optional<std::string_view> FindEmbeddedFile(std::string_view name) {
    for (const auto &file : EmbeddedFiles())
        if (file.name == name)
            return file.data;
    return std::nullopt;
}

} // namespace morvane::web
