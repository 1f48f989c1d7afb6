// The application's shell: the single instance, the one-time set-up (driver program, data
// folder, tray, settings, window, event pump, token, supervisor, commands), the tray and its
// menu, and the end, which stops the driver. Everything here runs on the main loop unless it
// says otherwise.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "dispatcher.h"
#include "main_window.h"
#include "morvane/app/app_core.h"
#include "morvane/app/blocking_pool.h"
#include "morvane/app/event_pump.h"
#include "morvane/app/update.h"
#include "morvane/core/context.h"
#include "morvane/util/tasks.h"
#include "page_events.h"
#include "tray_item.h"

namespace morvane::app {

// Runs `work` on the main loop (from any thread).
void OnMainLoop(std::function<void()> work);

struct ShellArgs {
    bool autostart = false;
    bool automation = false;
};

class DesktopShell {
public:
    explicit DesktopShell(ShellArgs args);
    // Runs the application; returns the exit status once the driver has been stopped.
    int run(int argc, char **argv);

    // What the tray and a second start do.
    void show_main_window();
    void on_tray_menu_event(const std::string &id);
    // One event to the page, from any thread: it goes at once when the page has run every
    // hand-over before, else with the others that wait for the one in flight.
    void emit(std::string_view event, const Json &payload);
    Result<void> show_notification(std::string_view title, std::string_view body);

private:
    static void onStartup(GApplication *, gpointer self);
    static void onActivate(GApplication *, gpointer self);
    Result<void> setup_app();
    Result<void> buildTray();
    void takeInstanceLock(const std::string &data_dir);
    // Hands every pending page event over in one script call, unless one is in flight: its end
    // hands over what came meanwhile.
    void handOver();
    // After the loop: the bus name given up, then the installed program in place of this one.
    [[noreturn]] void restartInto(const std::string &program);

    ShellArgs args_;
    GtkApplication *app_ = nullptr;
    std::string config_dir_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<TrayItem> tray_;
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<PumpSink> sink_;
    std::unique_ptr<EventPump> pump_;
    std::unique_ptr<AppCore> core_;
    std::unique_ptr<BlockingPool> runtime_;
    std::unique_ptr<BlockingPool> blocking_;
    std::unique_ptr<DesktopHost> host_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<AppUpdate> update_;
    Context life_ = Context::WithCancel(Context::Background());
    TaskHandle background_check_;
    // The arguments the program was started with, and the program an update installed.
    std::vector<std::string> original_args_;
    std::string restart_program_;
    bool activated_ = false;
    int lock_fd_ = -1;
    // The page's events waiting for their hand-over, and whether the page is still running the
    // last one (main loop only).
    PageEvents page_events_;
    bool handing_over_ = false;
    // A start of the tray was refused for the mark that is set.
    std::atomic<bool> tray_start_refused_{false};
};

} // namespace morvane::app
