// The main window "main": "Morvane", 1100 x 720 (at least 860 x 560), centred, hidden at
// creation, its kept geometry (".window-state.json"), and the page in a WebKit view loaded from
// the "morvane" scheme. Commands reach the program only from this view while its address is
// within "morvane://app/"; every navigation out of it is refused. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher.h"
#include "window_state.h"

namespace morvane::app {

inline constexpr const char *kPageOrigin = "morvane://app/";
inline constexpr const char *kPageStart = "morvane://app/index.html";

struct MainWindowOptions {
    // The application's configuration folder (".window-state.json").
    std::string config_dir;
    // Where the view keeps its local storage.
    std::string web_data_dir;
    std::string web_cache_dir;
    // The view may be driven by WebDriver (test builds only).
    bool automation = false;
};

// A page command as it came in: its name, its arguments' text and its answer. False: no such
// command.
using InvokeHandler = std::function<bool(std::string name, std::string args, CommandReply reply)>;

class MainWindow {
public:
    MainWindow(GtkApplication *app, MainWindowOptions options, InvokeHandler invoke);
    ~MainWindow();
    MainWindow(const MainWindow &) = delete;
    MainWindow &operator=(const MainWindow &) = delete;

    // Loads the page (the window stays hidden).
    void load();
    // Un-minimises, shows and focuses the window.
    void show();
    // Keeps the geometry and hides the window (a close request).
    void hide();
    // Hands a batch of PageEvents to the page (always the same script, the batch its argument);
    // `done` follows once the page has run it (or could not). False, and no `done`, while the
    // view shows another page.
    bool hand_over_events(const std::string &batch, std::function<void()> done);
    // Writes ".window-state.json".
    void save_state();

    GtkWindow *window() const { return window_; }

private:
    static gboolean onDelete(GtkWidget *, GdkEvent *, gpointer self);
    static gboolean onConfigure(GtkWidget *, GdkEventConfigure *, gpointer self);
    static gboolean onMessage(WebKitUserContentManager *, JSCValue *value,
                              WebKitScriptMessageReply *reply, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView *, WebKitPolicyDecision *decision,
                                   WebKitPolicyDecisionType type, gpointer self);
    static void onAutomationStarted(WebKitWebContext *, WebKitAutomationSession *session,
                                    gpointer self);
    static WebKitWebView *onAutomationCreateView(WebKitAutomationSession *, gpointer self);
    static void onLoadChanged(WebKitWebView *, WebKitLoadEvent event, gpointer self);
    static void onWebProcessTerminated(WebKitWebView *, WebKitWebProcessTerminationReason,
                                       gpointer self);

    void handleMessage(const std::string &text, WebKitScriptMessageReply *reply, JSCContext *ctx);
    void setTheme(const std::optional<std::string> &theme);
    void followSystemColourScheme();
    void applyPortalScheme(GVariant *value);
    bool pageIsOurs() const;
    void remember();
    void showView();

    MainWindowOptions options_;
    InvokeHandler invoke_;
    GtkWindow *window_ = nullptr;
    WebKitWebView *view_ = nullptr;
    WebKitWebContext *context_ = nullptr;
    GDBusConnection *bus_ = nullptr;
    guint portal_signal_ = 0;
    bool follow_system_ = true;
    // The geometry the window last had while shown and not maximised.
    std::optional<WindowGeometry> geometry_;
    bool shown_once_ = false;
};

} // namespace morvane::app
