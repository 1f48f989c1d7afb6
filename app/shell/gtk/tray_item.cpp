/*
 * Shows an icon with a menu in the desktop's notification area by one of two routes. The first is
 * an item object on the session bus, registered with the StatusNotifier watcher; the second is an
 * AppIndicator that stands in while no watcher is present or when one refuses the item. create
 * builds the menu, then publishes the item, and from then on the name watch switches between the
 * routes. Both menus lead to State::chosen, and set_entry and set_tooltip keep the two routes in
 * step.
 */
#include "tray_item.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <map>

namespace morvane::app {

namespace {

constexpr const char *kItemPath = "/StatusNotifierItem";
constexpr const char *kItemInterface = "org.kde.StatusNotifierItem";
// Used both for the menu server and for the item's Menu property; hosts find the menu only if the
// two agree.
constexpr const char *kMenuPath = "/MenuBar";
constexpr const char *kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char *kWatcherPath = "/StatusNotifierWatcher";
constexpr const char *kWatcherInterface = "org.kde.StatusNotifierWatcher";

// The three methods take the same two integers, which lets one handler unpack them alike. A
// property added here also needs a branch in the getter below, whose last line answers any
// remaining name with the menu's path.
constexpr const char *kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Id" type="s" access="read"/>
    <property name="Category" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <signal name="NewToolTip"/>
    <signal name="NewIcon"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// The image as the bus carries it: one 128 x 128 (or whatever size) entry of ARGB32 pixels in
// network byte order (A, R, G, B for each pixel), row after row, without padding.
GVariant *iconPixmap(GdkPixbuf *icon) {
    int width = gdk_pixbuf_get_width(icon);
    int height = gdk_pixbuf_get_height(icon);
    // Rows can be longer than their pixels: three RGB pixels fill 9 bytes, yet the next row may
    // start at byte 12. Stepping by the stride skips that padding.
    int stride = gdk_pixbuf_get_rowstride(icon);
    int channels = gdk_pixbuf_get_n_channels(icon);
    bool alpha = gdk_pixbuf_get_has_alpha(icon);
    const guint8 *pixels = gdk_pixbuf_read_pixels(icon);
    // Four bytes for each pixel whatever the source has, so a 2 x 2 image takes 16.
    std::string argb(static_cast<size_t>(width) * height * 4, '\0');
    size_t out = 0;
    for (int y = 0; y < height; ++y) {
        const guint8 *row = pixels + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guint8 *p = row + static_cast<ptrdiff_t>(x) * channels;
            // The order changes from RGBA to ARGB: (10, 20, 30, 255) is written as 255, 10, 20,
            // 30. An image without alpha counts as fully opaque.
            argb[out++] = static_cast<char>(alpha ? p[3] : 0xff);
            argb[out++] = static_cast<char>(p[0]);
            argb[out++] = static_cast<char>(p[1]);
            argb[out++] = static_cast<char>(p[2]);
        }
    }
    GVariant *bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariantBuilder images;
    g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(&images, "(ii@ay)", width, height, bytes);
    // The floating reference is turned into a real one, because the value is kept and handed out
    // at each read of IconPixmap. The caller releases it.
    return g_variant_ref_sink(g_variant_builder_end(&images));
}

} // namespace

// What both routes share. Signal handlers and bus callbacks hold its plain address, so it lives on
// the heap and must not move; ~TrayItem stops the callbacks before it is freed.
struct TrayItem::State {
    TrayItemOptions options;
    std::string tooltip;
    // The one menu: a GtkMenu for the indicator and for ContextMenu, the same entries over
    // com.canonical.dbusmenu for the watcher's host.
    GtkWidget *menu = nullptr;
    // Borrowed pointers: the menu owns its widgets, and menu_root owns the entries of menu_items.
    std::map<std::string, GtkWidget *, std::less<>> widgets;
    DbusmenuServer *menu_server = nullptr;
    DbusmenuMenuitem *menu_root = nullptr;
    std::map<std::string, DbusmenuMenuitem *, std::less<>> menu_items;
    // The item on the bus.
    GDBusConnection *bus = nullptr;
    GDBusNodeInfo *node = nullptr;
    GVariant *pixmap = nullptr;
    std::string bus_name;
    // Zero here and in watch_id means that there is nothing to undo, which the destructor relies
    // on after a publish that stopped halfway.
    guint object_id = 0;
    guint watch_id = 0;
    GCancellable *cancel = nullptr;
    // The stand-in while no watcher is there.
    AppIndicator *fallback = nullptr;

    void buildMenu();
    bool publish();
    void registerWithWatcher();
    void ensureFallback();
    void dropFallback();
    void popupMenu(int x, int y);
    // The common end of a choice, whether it came from the GTK menu or over the bus.
    void chosen(const char *id) const {
        if (options.on_menu)
            options.on_menu(id);
    }
};

// Fills both menus in one pass, so their entries have the same order. Must run before publish and
// ensureFallback, which use the results.
void TrayItem::State::buildMenu() {
    menu = gtk_menu_new();
    // A menu has no parent to own it, so State takes the reference itself; the menu then outlives
    // each indicator that borrows it.
    g_object_ref_sink(menu);
    menu_root = dbusmenu_menuitem_new();
    for (const TrayEntry &e : options.entries) {
        // An entry without an id is a separator. It gets no handler and no place in the maps, so
        // set_entry cannot reach it.
        GtkWidget *widget =
            e.id ? gtk_menu_item_new_with_label(e.label) : gtk_separator_menu_item_new();
        DbusmenuMenuitem *item = dbusmenu_menuitem_new();
        if (e.id) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.label);
            // Only the pointer is stored, so the id's text must live at least as long as the menu.
            g_object_set_data(G_OBJECT(widget), "morvane-id", const_cast<char *>(e.id));
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem *it, gpointer self) {
                                 static_cast<State *>(self)->chosen(static_cast<const char *>(
                                     g_object_get_data(G_OBJECT(it), "morvane-id")));
                             }),
                             this);
            g_object_set_data(G_OBJECT(item), "morvane-id", const_cast<char *>(e.id));
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(+[](DbusmenuMenuitem *it, guint, gpointer self) {
                                 static_cast<State *>(self)->chosen(static_cast<const char *>(
                                     g_object_get_data(G_OBJECT(it), "morvane-id")));
                             }),
                             this);
            // Should two entries have the same id, both are shown but later changes reach only the
            // last one.
            widgets[e.id] = widget;
            menu_items[e.id] = item;
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                           DBUSMENU_CLIENT_TYPES_SEPARATOR);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        dbusmenu_menuitem_child_append(menu_root, item);
        g_object_unref(item); // the root holds it
    }
    gtk_widget_show_all(menu);
}

// The item's object, its menu and its name on the session bus; false when there is no bus or
// the bus refuses them (the indicator then stands in for good).
bool TrayItem::State::publish() {
    GError *error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
            GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self) {
            auto *s = static_cast<State *>(self);
            std::string_view name = method;
            gint x = 0, y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            // The answer goes first: what the click does may end the application.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // Activate and SecondaryActivate both count as the main click; only ContextMenu needs
            // the coordinates.
            if (name == "ContextMenu")
                s->popupMenu(x, y);
            else if (s->options.on_activate)
                s->options.on_activate();
        },
        +[](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *property,
            GError **, gpointer self) -> GVariant * {
            auto *s = static_cast<State *>(self);
            std::string_view name = property;
            if (name == "Id")
                return g_variant_new_string(s->options.id.c_str());
            if (name == "Category")
                return g_variant_new_string("ApplicationStatus");
            if (name == "Status")
                return g_variant_new_string("Active");
            if (name == "Title")
                return g_variant_new_string(s->options.title.c_str());
            // The text goes into the title field, with the icon name, the image list and the
            // description left empty.
            if (name == "ToolTip")
                return g_variant_new("(s@a(iiay)ss)", "",
                                     g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                     s->tooltip.c_str(), "");
            if (name == "IconPixmap")
                return g_variant_ref(s->pixmap);
            if (name == "ItemIsMenu")
                return g_variant_new_boolean(FALSE);
            return g_variant_new_object_path(kMenuPath); // Menu
        },
        nullptr,
        {}};
    // The object and the menu are in place before the name is requested and the watcher is told,
    // since a host may read them as soon as it hears of the item.
    object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable,
                                                  this, nullptr, &error);
    if (object_id == 0) {
        g_clear_error(&error);
        return false;
    }
    menu_server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(menu_server, menu_root);
    // The process id keeps instances of the program apart: process 4321 asks for
    // "org.kde.StatusNotifierItem-4321-1".
    bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // Without queueing, a name held by someone else is refused at once, so the answer is final and
    // the indicator can step in.
    GVariant *owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Stays 0 when the call itself fails, so failure and refusal take the same way out below.
    guint32 answer = 0;
    if (owner) {
        g_variant_get(owner, "(u)", &answer);
        g_variant_unref(owner);
    }
    g_clear_error(&error);
    if (answer != 1) // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        return false;
    // Called at once with the watcher's state, then at each change: a watcher that comes (again)
    // gets the item, one that goes leaves the indicator in its place.
    cancel = g_cancellable_new();
    watch_id = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection *, const gchar *, const gchar *, gpointer self) {
            auto *s = static_cast<State *>(self);
            // The indicator goes first, or two icons could be seen once the watcher accepts the
            // item.
            s->dropFallback();
            s->registerWithWatcher();
        },
        +[](GDBusConnection *, const gchar *, gpointer self) {
            static_cast<State *>(self)->ensureFallback();
        },
        this, nullptr);
    return true;
}

// Returns at once; the result arrives later on the main loop. The cancellable ties the call to the
// life of the TrayItem.
void TrayItem::State::registerWithWatcher() {
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
        +[](GObject *source, GAsyncResult *result, gpointer self) {
            GError *error = nullptr;
            GVariant *answer =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (answer) {
                g_variant_unref(answer);
                return;
            }
            // A cancelled call means that the TrayItem is being or has been destroyed, so self may
            // already be freed and must not be used. The test therefore comes before any access to
            // it.
            bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            // A watcher that refuses the item (or went meanwhile): the indicator is still shown.
            if (!cancelled)
                static_cast<State *>(self)->ensureFallback();
        },
        this);
}

// May be called repeatedly, from create, from the loss of the watcher and from a refused
// registration; an indicator already there is kept.
void TrayItem::State::ensureFallback() {
    if (fallback)
        return;
    fallback = app_indicator_new(options.id.c_str(), options.icon_file.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // The tooltip text becomes the indicator's title, so set_tooltip updates this as well.
    app_indicator_set_title(fallback, tooltip.c_str());
    // The indicator borrows the same GTK menu, so labels and handlers need no second setup.
    app_indicator_set_menu(fallback, GTK_MENU(menu));
    // The indicator has no left click of its own: its secondary activation stands for one entry.
    if (auto it = widgets.find(options.fallback_activate_entry); it != widgets.end())
        app_indicator_set_secondary_activate_target(fallback, it->second);
    // A new indicator is passive and not displayed, so it is activated last, once its menu is
    // attached.
    app_indicator_set_status(fallback, APP_INDICATOR_STATUS_ACTIVE);
}

void TrayItem::State::dropFallback() {
    if (!fallback)
        return;
    // Disposed at once, so that it neither registers with the watcher that has just come nor
    // keeps its status icon while asynchronous calls of its own still hold it.
    g_object_run_dispose(G_OBJECT(fallback));
    g_object_unref(fallback);
    // Cleared so that ensureFallback can build a new one when the watcher leaves again.
    fallback = nullptr;
}

// The position comes from the host in screen coordinates, hence a 1 x 1 rectangle on the root
// window. There is no GTK event to pass, as the click arrived over the bus.
void TrayItem::State::popupMenu(int x, int y) {
    GdkWindow *root = gdk_get_default_root_window();
    GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), root, &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
}

Result<std::unique_ptr<TrayItem>> TrayItem::create(TrayItemOptions options) {
    // Tested before anything is built, because iconPixmap reads the image without checking it.
    if (!options.icon)
        return Error("Pictograma din zona de notificare nu poate fi pregătită.");
    auto s = std::make_unique<State>();
    s->options = std::move(options);
    s->tooltip = s->options.tooltip;
    s->pixmap = iconPixmap(s->options.icon);
    s->options.icon = nullptr; // the caller's; only its pixels are kept
    s->buildMenu();
    // A publish that fails leaves no name watch behind, so nothing would bring up the indicator
    // later; it is created here at once.
    if (!s->publish())
        s->ensureFallback();
    if (!s->object_id && !s->fallback)
        return Error("Pictograma din zona de notificare nu poate fi creată.");
    return std::unique_ptr<TrayItem>(new TrayItem(std::move(s)));
}

TrayItem::TrayItem(std::unique_ptr<State> state) : s_(std::move(state)) {}

TrayItem::~TrayItem() {
    State &s = *s_;
    // First of all, so that a registration still under way ends as cancelled and its callback
    // leaves State alone.
    if (s.cancel) {
        g_cancellable_cancel(s.cancel);
        g_object_unref(s.cancel);
    }
    // Ended before the indicator is dropped, or a watcher leaving at that moment could create a
    // new one.
    if (s.watch_id)
        g_bus_unwatch_name(s.watch_id);
    s.dropFallback();
    // Needs the connection, which is therefore released further down.
    if (s.object_id)
        g_dbus_connection_unregister_object(s.bus, s.object_id);
    if (s.menu_server)
        g_object_unref(s.menu_server);
    if (s.menu_root)
        g_object_unref(s.menu_root);
    if (s.node)
        g_dbus_node_info_unref(s.node);
    if (s.bus)
        g_object_unref(s.bus);
    if (s.pixmap)
        g_variant_unref(s.pixmap);
    // Destroying the menu takes its items and their handlers with it; the reference taken in
    // buildMenu is released after that. The indicator that borrowed the menu is already gone.
    gtk_widget_destroy(s.menu);
    g_object_unref(s.menu);
}

// Changes both copies of the entry, so the two routes show the same state whichever is in use. An
// unknown id changes nothing.
void TrayItem::set_entry(const std::string &id, std::string_view label, bool enabled) {
    // A string_view need not end in a zero byte, which the C functions below require.
    std::string text(label);
    if (auto it = s_->widgets.find(id); it != s_->widgets.end()) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
        gtk_widget_set_sensitive(it->second, enabled);
    }
    if (auto it = s_->menu_items.find(id); it != s_->menu_items.end()) {
        dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
        dbusmenu_menuitem_property_set_bool(it->second, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
    }
}

void TrayItem::set_tooltip(std::string_view text) {
    // An unchanged text sends no signal, so callers may set it as often as they like without
    // waking the host.
    if (text == s_->tooltip)
        return;
    // Stored before the signal goes out: NewToolTip carries no text, and the host answers it by
    // reading the ToolTip property, which returns this field.
    s_->tooltip = std::string(text);
    if (s_->object_id)
        g_dbus_connection_emit_signal(s_->bus, nullptr, kItemPath, kItemInterface, "NewToolTip",
                                      nullptr, nullptr);
    if (s_->fallback)
        app_indicator_set_title(s_->fallback, s_->tooltip.c_str());
}

} // namespace morvane::app
