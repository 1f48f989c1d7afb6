// The tray item: a StatusNotifierItem of the application's own on the session bus (name
// "org.kde.StatusNotifierItem-<pid>-1", object /StatusNotifierItem, its menu over
// com.canonical.dbusmenu), registered with the desktop's StatusNotifierWatcher each time one
// appears. While no watcher is there (or there is no session bus) the Ayatana indicator stands
// in for it, with its own status icon where the desktop has none of the watcher's kind; it goes
// when a watcher comes. Main loop only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"

namespace morvane::app {

struct TrayEntry {
    const char *id = nullptr; // null: a separator
    const char *label = nullptr;
};

struct TrayItemOptions {
    std::string id;      // the item's Id
    std::string title;   // its Title
    std::string tooltip; // the tooltip's text at start
    // The image of the item (the bus carries its pixels) and the same as a PNG file, which the
    // Ayatana indicator takes by name.
    GdkPixbuf *icon = nullptr;
    std::string icon_file;
    std::vector<TrayEntry> entries;
    // The entry that the indicator's secondary activation (its middle click) stands for.
    std::string fallback_activate_entry;
    std::function<void(const std::string &id)> on_menu; // an entry chosen, by its id
    std::function<void()> on_activate;                  // a click on the item itself
};

class TrayItem {
public:
    static Result<std::unique_ptr<TrayItem>> create(TrayItemOptions options);
    ~TrayItem();
    TrayItem(const TrayItem &) = delete;
    TrayItem &operator=(const TrayItem &) = delete;

    void set_entry(const std::string &id, std::string_view label, bool enabled);
    void set_tooltip(std::string_view text);

    struct State;

private:
    explicit TrayItem(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

} // namespace morvane::app
