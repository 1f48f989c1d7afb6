/*
 * Builds a GTK window around a WebKit view and carries traffic both ways between the page and the
 * program. A page message enters through onMessage, is checked in handleMessage and goes to the
 * invoke handler; its answer comes back to the main loop as JSON text in deliverReply. Events
 * travel the other way through hand_over_events, and both directions test the view's address with
 * pageIsOurs. Geometry is gathered in memory by remember, written by save_state and read back in
 * the constructor. The dark theme preference follows the desktop portal until the page names a
 * theme itself.
 */
#include "main_window.h"

#include <libsoup/soup.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "desktop_files.h"
#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"
#include "page_scheme.h"

namespace morvane::app {

namespace {

constexpr int kWidth = 1100;
constexpr int kHeight = 720;
// The minimum serves twice: as the size hint for the window manager, and as an argument of
// PlaceWindow when the kept geometry is turned into a placement.
constexpr int kMinWidth = 860;
constexpr int kMinHeight = 560;
constexpr const char *kStateFile = ".window-state.json";

// A file that cannot be opened gives the same empty string as an empty file, so on a first start
// ReadWindowState receives empty text.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The rectangles share one coordinate space: a monitor to the right of a 1920 wide one at the
// origin starts at x = 1920. Without a display the list is empty.
std::vector<Rect> monitorRects() {
    std::vector<Rect> out;
    GdkDisplay *display = gdk_display_get_default();
    if (!display)
        return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle r;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
        out.push_back({r.x, r.y, r.width, r.height});
    }
    return out;
}

// One answer to the page: {"ok": true, "value"} or {"ok": false, "error"}.
std::string answerText(const Result<Json> &result) {
    Json answer = result.ok() ? Json::object({{"ok", true}, {"value", *result}})
                              : Json::object({{"ok", false}, {"error", result.error().text()}});
    auto text = WriteJson(answer);
    // A value that cannot be written as JSON still has to give the page a readable answer, so a
    // fixed literal takes its place; with no reply at all the page's promise would stay pending.
    if (!text.ok())
        return R"({"ok":false,"error":"Răspunsul comenzii nu poate fi trimis."})";
    return *text;
}

// Carries one answer from the thread a command ends on to the main loop. It owns a reference on
// the reply and on the context, which keeps both alive after the message handler has returned.
// deliverReply gives both back and deletes the struct, so each one can be delivered only once.
struct PendingReply {
    WebKitScriptMessageReply *reply;
    JSCContext *context;
    std::string text;
};

// Must run on the main loop, since WebKit and GTK objects belong to that thread.
gboolean deliverReply(gpointer data) {
    auto *p = static_cast<PendingReply *>(data);
    // The answer crosses as a JavaScript string, not as an object, so the page parses the JSON
    // itself.
    JSCValue *value = jsc_value_new_string(p->context, p->text.c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(p->reply);
    g_object_unref(p->context);
    delete p;
    // Removing the source matters here: a second run would use the struct just deleted.
    return G_SOURCE_REMOVE;
}

} // namespace

// The order of the steps counts: the context gets its data folders and its scheme first, the
// content manager gets the bridge script and the message handler next, and the view is built from
// both last. The first document therefore already finds the bridge and the scheme. The window is
// neither shown nor loaded here; show and load do that.
MainWindow::MainWindow(GtkApplication *app, MainWindowOptions options, InvokeHandler invoke)
    : options_(std::move(options)), invoke_(std::move(invoke)) {
    window_ = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window_, "Morvane");
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf *icon = PageSchemeIcon("/morvane/icons/32x32.png")) {
        // The window takes its own reference on the icon, so the one from PageSchemeIcon is given
        // back.
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }

    // The kept state is passed on with the monitors connected now, as these may differ from those
    // it was saved on.
    auto kept = ReadWindowState(readFile(JoinPath(options_.config_dir, kStateFile)));
    Placement place = PlaceWindow(kept, monitorRects(), kWidth, kHeight, kMinWidth, kMinHeight);
    gtk_window_set_default_size(window_, place.width, place.height);
    if (place.x && place.y) {
        gtk_window_move(window_, *place.x, *place.y);
        // Filled in before the window is ever shown: a window that starts maximised and is closed
        // that way would otherwise have no normal size and position to save, because remember
        // skips a maximised window.
        geometry_ = WindowGeometry{*place.x, *place.y, place.width, place.height, false};
    } else {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    if (place.maximized)
        gtk_window_maximize(window_);

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitWebsiteDataManager *data = webkit_website_data_manager_new(
        "base-data-directory", options_.web_data_dir.c_str(), "base-cache-directory",
        options_.web_cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(data);
    RegisterPageScheme(context_);
    // One flag governs the context, the view's automation property and the developer tools, so a
    // normal run has all of them off.
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(onAutomationStarted), this);
    }

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    // The null ends the list. The bridge goes only into top frames of the application's own
    // address, and runs before the page's scripts, so they can call it from their first line.
    const char *allowed[] = {"morvane://app/*", nullptr};
    std::string bridge = PageSchemeText("/morvane/page_bridge.js");
    WebKitUserScript *script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The null world is the page's own script world, which is where the page looks for the
    // handler. The name must equal the detail after "::" in the signal below, or the messages
    // reach no one.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "morvane",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::morvane", G_CALLBACK(onMessage),
                     this);

    // These properties can be set only at construction, so they are given here and not through
    // setters afterwards.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                     "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings *settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options_.automation ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    // The view is shown only once its page has loaded (or its web process has ended): a view
    // drawn while its web process starts, or while the page's first load is under way, makes
    // GTK's main loop wait up to half a second for the web process's answer, and nothing else
    // of the application moves meanwhile (the page's own files are served from this loop too).
    // The window shows at once, the view a moment later.
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    // The container takes over the view's floating reference; view_ is a borrowed pointer that is
    // valid as long as the window keeps its child.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
    followSystemColourScheme();
}

MainWindow::~MainWindow() {
    // The subscription's callback carries this object, so it is ended while the connection is
    // still held.
    if (portal_signal_ && bus_)
        g_dbus_connection_signal_unsubscribe(bus_, portal_signal_);
    if (bus_)
        g_object_unref(bus_);
    if (context_)
        g_object_unref(context_);
}

void MainWindow::load() { webkit_web_view_load_uri(view_, kPageStart); }

void MainWindow::showView() { gtk_widget_show(GTK_WIDGET(view_)); }

// WebKit also reports a failed load as finished, so the view appears then too. Later loads call
// this again, which does nothing to a view already visible.
void MainWindow::onLoadChanged(WebKitWebView *, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED)
        static_cast<MainWindow *>(self)->showView();
}

// A web process that ends early may not reach the finished event; without this handler the view
// would stay hidden in an empty window.
void MainWindow::onWebProcessTerminated(WebKitWebView *, WebKitWebProcessTerminationReason,
                                        gpointer self) {
    static_cast<MainWindow *>(self)->showView();
}

void MainWindow::show() {
    gtk_window_deiconify(window_);
    // At the first showing, the position or centring asked for in the constructor still holds, so
    // no move is needed.
    if (!shown_once_) {
        // The view shows by itself once its page has loaded (see the constructor).
        gtk_widget_show(GTK_WIDGET(window_));
        shown_once_ = true;
    } else {
        // A window manager may place a window afresh when it is shown again after hiding, so the
        // last known position is asked for before it appears. A maximised window is left where it
        // is.
        if (geometry_ && !gtk_window_is_maximized(window_))
            gtk_window_move(window_, geometry_->x, geometry_->y);
        gtk_widget_show(GTK_WIDGET(window_));
    }
    gtk_window_present(window_);
}

void MainWindow::hide() {
    // Must come before the window is hidden, because remember ignores an invisible window and
    // would keep older values.
    remember();
    save_state();
    gtk_widget_hide(GTK_WIDGET(window_));
}

// Leaves geometry_ untouched while the window is hidden or maximised. A window of 1200 x 800 at
// (40, 30) that is then maximised keeps those four numbers, and save_state writes them together
// with the maximised flag, so the normal size is not replaced by the screen's.
void MainWindow::remember() {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_)) || gtk_window_is_maximized(window_))
        return;
    WindowGeometry g;
    gtk_window_get_position(window_, &g.x, &g.y);
    gtk_window_get_size(window_, &g.width, &g.height);
    geometry_ = g;
}

void MainWindow::save_state() {
    remember();
    WindowGeometry g;
    if (geometry_) {
        // The usual case, and the one that makes saving a hidden window work: remember has just
        // returned early, and the last visible geometry is written.
        g = *geometry_;
    } else {
        // Nothing is remembered when the window got no fixed position and has not been seen
        // visible and unmaximised; GTK's present values are then all there is.
        gtk_window_get_size(window_, &g.width, &g.height);
        gtk_window_get_position(window_, &g.x, &g.y);
    }
    g.maximized = gtk_window_is_maximized(window_);
    std::string path = JoinPath(options_.config_dir, kStateFile);
    // The folder may not exist on a first run. A failure of either step is not reported, so hiding
    // the window goes on regardless.
    if (CreateDirectories(options_.config_dir).ok())
        (void)WriteReplacing(path, path + ".tmp", WindowStateText(g));
}

// TRUE stops GTK's own handling, which would destroy the window. A close request thus only hides
// it, and the page stays loaded.
gboolean MainWindow::onDelete(GtkWidget *, GdkEvent *, gpointer self) {
    static_cast<MainWindow *>(self)->hide();
    return TRUE;
}

// Runs on moves and resizes, often many in a row, so it only updates memory and leaves the disk to
// save_state. FALSE lets GTK go on with its own handling of the event.
gboolean MainWindow::onConfigure(GtkWidget *, GdkEventConfigure *, gpointer self) {
    static_cast<MainWindow *>(self)->remember();
    return FALSE;
}

bool MainWindow::pageIsOurs() const {
    const char *uri = webkit_web_view_get_uri(view_);
    return uri && g_str_has_prefix(uri, kPageOrigin);
}

// The later call of `done` means that the script has ended, not that the page used the events: the
// "&&" guard lets a page without a receiver finish without an error.
bool MainWindow::hand_over_events(const std::string &batch, std::function<void()> done) {
    if (!pageIsOurs() || batch.empty())
        return false;
    // The one script of every hand-over; the batch is its argument, which the page parses.
    static constexpr std::string_view kDeliver =
        "window.__MORVANE_EVENTS__ && window.__MORVANE_EVENTS__(JSON.parse(batch));";
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // The text must be valid UTF-8, as g_variant_new_string demands. Being a value and not part of
    // the script, it needs no escaping of quotes or line breaks.
    g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(batch.c_str()));
    // The script ends after this function has returned, so the callback moves to the heap and
    // travels as a raw pointer; the completion below calls it once and frees it.
    auto *after = new std::function<void()>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, kDeliver.data(), static_cast<gssize>(kDeliver.size()),
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        +[](GObject *view, GAsyncResult *result, gpointer data) {
            auto *then = static_cast<std::function<void()> *>(data);
            // Null when the script threw or could not run. The callback follows in both cases, so
            // a sender waiting for it is not held up.
            if (JSCValue *value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), result, nullptr))
                g_object_unref(value);
            (*then)();
            delete then;
        },
        after);
    return true;
}

gboolean MainWindow::onMessage(WebKitUserContentManager *, JSCValue *value,
                               WebKitScriptMessageReply *reply, gpointer self) {
    auto *w = static_cast<MainWindow *>(self);
    // A message that is not a string is passed on as empty text, so it gets an error answer like
    // other unreadable messages and the page is not left waiting.
    char *text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    w->handleMessage(text ? text : "", reply, jsc_value_get_context(value));
    g_free(text);
    // TRUE tells WebKit that the reply is taken care of, even if it comes later; handleMessage
    // holds its own reference until then.
    return TRUE;
}

// Takes two kinds of message, "theme" and "invoke". Each early return answers first, and exactly
// once, because the answer uses up the pending reply.
void MainWindow::handleMessage(const std::string &text, WebKitScriptMessageReply *reply,
                               JSCContext *ctx) {
    auto *pending = new PendingReply{
        webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(ctx)), {}};
    // Answers on the main loop, from whichever thread the command ends on.
    CommandReply answer = [pending](Result<Json> result) {
        pending->text = answerText(result);
        // From the main loop's own thread this may run deliverReply at once; from another it is
        // queued. The struct may be gone when the call returns, so nothing after it may touch it.
        g_main_context_invoke(nullptr, deliverReply, pending);
    };
    // Checked before the text is even parsed, so a message from another address reaches neither
    // the theme nor the commands.
    if (!pageIsOurs()) {
        answer(Error("Comenzile sunt primite doar de la pagina aplicației."));
        return;
    }
    auto message = ParseJson(text);
    const JsonNode *kind = message.ok() ? message->exactMember("kind") : nullptr;
    if (!kind || kind->kind != JsonKind::String) {
        answer(Error("Mesajul paginii nu poate fi citit."));
        return;
    }
    if (kind->text == "theme") {
        const JsonNode *theme = message->exactMember("theme");
        // A theme that is absent or not a string becomes nullopt, which setTheme takes as a wish
        // to follow the system again.
        setTheme(theme && theme->kind == JsonKind::String ? std::optional(theme->text)
                                                          : std::nullopt);
        answer(Json());
        return;
    }
    // The arguments have to be a string too: they are handed on as text and are not parsed here.
    const JsonNode *command = message->exactMember("command");
    const JsonNode *args = message->exactMember("args");
    if (kind->text != "invoke" || !command || command->kind != JsonKind::String || !args ||
        args->kind != JsonKind::String) {
        answer(Error("Mesajul paginii nu poate fi citit."));
        return;
    }
    std::string name = command->text;
    // The handler's callback and the branch for an unknown command share this object, since both
    // lead to the same pending reply and that can be used only once.
    auto shared = std::make_shared<OnceReply>(answer);
    bool taken =
        invoke_(name, args->text, [shared](Result<Json> r) { shared->answer(std::move(r)); });
    if (!taken)
        shared->answer(Error("Comanda " + name + " nu există."));
}

// Only the exact text "dark" prefers dark; any other string gives light. Either way a named theme
// ends the following of the system.
void MainWindow::setTheme(const std::optional<std::string> &theme) {
    GtkSettings *settings = gtk_settings_get_default();
    if (theme) {
        // With the flag down, a portal signal or a late answer to an earlier query no longer
        // overrides the page's choice.
        follow_system_ = false;
        g_object_set(settings, "gtk-application-prefer-dark-theme", *theme == "dark", nullptr);
        return;
    }
    follow_system_ = true;
    // The portal is asked again, because changes that arrived while a theme was fixed were not
    // applied.
    followSystemColourScheme();
}

void MainWindow::applyPortalScheme(GVariant *value) {
    // The portal's colour scheme: 1 prefers dark, 0 has no preference, 2 prefers light.
    guint32 scheme = 0;
    GVariant *inner = value;
    // The number can sit inside further variants, so layers are opened until another type appears.
    // For a variant holding uint32 1, one pass leaves inner at the number and scheme becomes 1, so
    // dark is preferred. Layers opened here are released on the way; the caller's own value is
    // not.
    while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant *next = g_variant_get_variant(inner);
        if (inner != value)
            g_variant_unref(inner);
        inner = next;
    }
    // Any other type leaves scheme at 0, which counts as no preference and gives light.
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
        scheme = g_variant_get_uint32(inner);
    if (inner && inner != value)
        g_variant_unref(inner);
    if (follow_system_)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1,
                     nullptr);
}

// Runs from the constructor and again whenever the page gives up its own theme. The connection and
// the subscription are kept and made only once, while the current value is read anew on each call.
void MainWindow::followSystemColourScheme() {
    if (!bus_)
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE,
                     nullptr);
        return;
    }
    if (!portal_signal_) {
        // The last string filters on the signal's first argument, the settings namespace, so the
        // callback has to compare only the key.
        portal_signal_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
            "SettingChanged", "/org/freedesktop/portal/desktop", "org.freedesktop.appearance",
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *params, gpointer self) {
                const gchar *ns = nullptr, *key = nullptr;
                GVariant *value = nullptr;
                // "&s" borrows the strings from the parameters, while "v" hands out a new
                // reference that is released below.
                g_variant_get(params, "(&s&sv)", &ns, &key, &value);
                if (g_strcmp0(key, "color-scheme") == 0)
                    static_cast<MainWindow *>(self)->applyPortalScheme(value);
                if (value)
                    g_variant_unref(value);
            },
            this, nullptr);
    }
    // Asked asynchronously, so the window does not wait for the portal. The call starts no service
    // by itself and gives up after 2000 ms.
    g_dbus_connection_call(
        bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
        [](GObject *source, GAsyncResult *res, gpointer self) {
            GVariant *result =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            auto *w = static_cast<MainWindow *>(self);
            // No portal, a timeout and a setting it does not know all end here, and light is used
            // unless the page has fixed a theme meanwhile.
            if (!result) {
                if (w->follow_system_)
                    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                                 FALSE, nullptr);
                return;
            }
            GVariant *value = nullptr;
            g_variant_get(result, "(v)", &value);
            w->applyPortalScheme(value);
            g_variant_unref(value);
            g_variant_unref(result);
        },
        this);
}

gboolean MainWindow::onDecidePolicy(WebKitWebView *, WebKitPolicyDecision *decision,
                                    WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The same prefix as in pageIsOurs, so the view stays where its commands are accepted. A
        // refused link is dropped, not opened elsewhere.
        if (uri && g_str_has_prefix(uri, kPageOrigin))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Refused whatever the address, so even the application's own pages cannot open a second
    // window.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    // FALSE leaves the remaining decisions, such as those on responses, to WebKit's default.
    default:
        return FALSE;
    }
}

void MainWindow::onAutomationStarted(WebKitWebContext *, WebKitAutomationSession *session,
                                     gpointer self) {
    WebKitApplicationInfo *info = webkit_application_info_new();
    webkit_application_info_set_name(info, "morvane-app");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), self);
}

// Hands the driver the existing view instead of a new one, so a test works on the real window with
// its bridge and handlers. The window is shown first, as it may still be hidden.
WebKitWebView *MainWindow::onAutomationCreateView(WebKitAutomationSession *, gpointer self) {
    auto *w = static_cast<MainWindow *>(self);
    w->show();
    return w->view_;
}

} // namespace morvane::app
