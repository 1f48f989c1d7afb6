// The main window's kept geometry (".window-state.json": size, position, maximised) and where a
// restored window goes: a position off every monitor gives a centred window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::app {

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool operator==(const WindowGeometry &) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

std::string WindowStateText(const WindowGeometry &g);
// None for a text that is not a kept geometry (missing keys, wrong types, a size below 1).
std::optional<WindowGeometry> ReadWindowState(std::string_view text);

struct Placement {
    int width = 0;
    int height = 0;
    // None: centred.
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
};
// The size at least the minimum; the position kept when the window's rectangle meets a monitor.
Placement PlaceWindow(const std::optional<WindowGeometry> &kept, const std::vector<Rect> &monitors,
                      int default_width, int default_height, int min_width, int min_height);

} // namespace morvane::app
