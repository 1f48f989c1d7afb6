/*
 * Writes the window's geometry as JSON, reads it back strictly and works out where a restored
 * window goes. Reading is all or nothing, and PlaceWindow takes its absent result as a request for
 * the defaults.
 */
#include "window_state.h"

#include <algorithm>

#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"

namespace morvane::app {

std::string WindowStateText(const WindowGeometry &g) {
    return WriteJson(Json::object({{"x", g.x},
                                   {"y", g.y},
                                   {"width", g.width},
                                   {"height", g.height},
                                   {"maximized", g.maximized}}),
                     {.indent = "  "})
        .valueOr("{}");
}

std::optional<WindowGeometry> ReadWindowState(std::string_view text) {
    auto node = ParseJson(text);
    if (!node.ok() || node->kind != JsonKind::Object)
        return std::nullopt;
    auto number = [&](const char *key) -> std::optional<int> {
        const JsonNode *v = node->exactMember(key);
        if (!v)
            return std::nullopt;
        // The range keeps the sums of position and size in PlaceWindow far from overflowing an
        // int.
        auto n = JsonToInt(*v, -1000000, 1000000, "int");
        if (!n.ok())
            return std::nullopt;
        return static_cast<int>(*n);
    };
    auto x = number("x"), y = number("y"), w = number("width"), h = number("height");
    const JsonNode *max = node->exactMember("maximized");
    if (!x || !y || !w || !h || *w < 1 || *h < 1 || !max || max->kind != JsonKind::Bool)
        return std::nullopt;
    return WindowGeometry{*x, *y, *w, *h, max->boolean};
}

Placement PlaceWindow(const std::optional<WindowGeometry> &kept, const std::vector<Rect> &monitors,
                      int default_width, int default_height, int min_width, int min_height) {
    Placement p{default_width, default_height, std::nullopt, std::nullopt, false};
    if (!kept)
        return p;
    p.width = std::max(kept->width, min_width);
    p.height = std::max(kept->height, min_height);
    p.maximized = kept->maximized;
    for (const Rect &m : monitors) {
        // Strict comparisons make touching edges no overlap: on a monitor spanning 0 to 1920, a
        // window at x 1919 meets it and one at 1920 does not. The raised size is used, not the
        // kept one.
        bool meets = kept->x < m.x + m.width && kept->x + p.width > m.x &&
                     kept->y < m.y + m.height && kept->y + p.height > m.y;
        if (meets) {
            p.x = kept->x;
            p.y = kept->y;
            break;
        }
    }
    return p;
}

} // namespace morvane::app
