/*
 * Maps a request's raw path to the decoded path of a file, picks a content type by extension and
 * joins policy lines into a header value. The functions are independent of each other and keep no
 * state.
 */
#include "page_paths.h"

#include <array>

#include "morvane/core/encoding.h"
#include "morvane/core/text.h"

namespace morvane::app {

std::optional<std::string> PageFilePath(std::string_view raw) {
    if (raw.empty() || raw[0] != '/')
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // Only a literal mark ends the path; an encoded one, such as %3F, is decoded below and
        // stays part of the name.
        if (c == '?' || c == '#')
            break;
        if (c == '%') {
            if (i + 2 >= raw.size())
                return std::nullopt;
            int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // Decoding happens once: %41 gives 4 * 16 + 1 = 65, "A", while %252F gives the literal
            // text "%2F".
            char d = static_cast<char>(hi * 16 + lo);
            if (d == '/' || d == '\\' || d == '\0')
                return std::nullopt;
            out += d;
            i += 2;
            continue;
        }
        if (c == '\0' || c == '\\')
            return std::nullopt;
        out += c;
    }
    // Every segment a plain name.
    size_t start = 1;
    // The check runs on decoded text, so "/%2e%2e" is refused like "/..". Because start may equal
    // the size, "/" and "/a/" each yield an empty last segment and name no file.
    while (start <= out.size()) {
        size_t end = out.find('/', start);
        if (end == std::string::npos)
            end = out.size();
        std::string_view segment(out.data() + start, end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return std::nullopt;
        start = end + 1;
    }
    return out;
}

std::string_view PageContentType(std::string_view path) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Type, 9> kTypes = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto &t : kTypes)
        if (endsWith(path, t.extension))
            return t.type;
    return "application/octet-stream";
}

std::string PolicyHeader(std::string_view lines) {
    std::string out;
    for (const auto &line : split(lines, "\n")) {
        std::string_view directive = trimSpace(line);
        // Blank lines are skipped, so they leave no empty directive between separators.
        if (directive.empty())
            continue;
        if (!out.empty())
            out += "; ";
        out += directive;
    }
    return out;
}

} // namespace morvane::app
