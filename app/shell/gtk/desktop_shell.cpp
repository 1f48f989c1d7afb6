/*
 * Starts and ends the GTK application and joins the window, the tray, the settings, the driver's
 * supervisor and the command dispatcher into one process. DesktopShell::run enters the GLib loop;
 * the startup signal builds the hidden window, runs setup_app and only then loads the page. Work
 * from other threads reaches GTK objects through OnMainLoop, and events for the page queue in
 * page_events_ until handOver passes them on in batches. The order in setup_app matters, because
 * later objects keep raw pointers or references to earlier ones. When the loop ends, run stops the
 * driver, then either replaces the process with an updated program or exits.
 */
#include "desktop_shell.h"

#include <fcntl.h>
#include <libnotify/notify.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "app_settings.h"
#include "desktop_files.h"
#include "desktop_helpers.h"
#include "morvane/app/driver_process.h"
#include "morvane/app/page_contract.h"
#include "morvane/app/shell_settings.h"
#include "morvane/settings.h"
#include "page_scheme.h"
#ifdef MORVANE_APP_TEST_UPDATE
#include "test_update.h"
#endif

namespace morvane::app {

namespace {

constexpr const char *kFailure = "aplicatia Morvane nu a putut porni: ";

// `_exit` runs no atexit handlers or static destructors and unwinds no stack, so threads still at
// work never see the shell's members destroyed under them. It doesn't flush stdio either, hence
// the two explicit flushes.
[[noreturn]] void endNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

[[noreturn]] void failStart(const std::string &text) {
    std::fprintf(stderr, "%s%s\n", kFailure, text.c_str());
    endNow(1);
}

// `ok` tells only whether the file could be opened: a missing file gives false and an empty
// string, an empty file gives true and an empty string.
std::string readWhole(const std::string &path, bool *ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The pump's work on the main loop: the tray's toggle and tooltip, the page's events;
// notifications from the pump's own thread.
class ShellPumpSink : public PumpSink {
public:
    // Both references are borrowed, and the queued closures hold the tray's plain address, so the
    // shell and the tray must outlive the pump and whatever it has queued.
    ShellPumpSink(DesktopShell &shell, TrayItem &tray) : shell_(shell), tray_(tray) {}
    void set_toggle(std::string_view text, bool enabled) override {
        // The text is copied into the closure because the view may point at memory that is gone by
        // the time the main loop runs it.
        OnMainLoop([tray = &tray_, text = std::string(text), enabled] {
            tray->set_entry("toggle", text, enabled);
        });
    }
    void set_tooltip(std::string_view text) override {
        OnMainLoop([tray = &tray_, text = std::string(text)] { tray->set_tooltip(text); });
    }
    void notify(std::string_view title, std::string_view body) override {
        (void)shell_.show_notification(title, body);
    }
    void emit(std::string_view event, const Json &payload) override { shell_.emit(event, payload); }

private:
    DesktopShell &shell_;
    TrayItem &tray_;
};

// What the commands need of the window system.
class ShellHost : public DesktopHost {
public:
    explicit ShellHost(DesktopShell &shell) : shell_(shell) {}
    Result<void> show_notification(std::string_view title, std::string_view body) override {
        return shell_.show_notification(title, body);
    }
    // Blocks the calling thread until the user answers the dialog, so it must not be called on the
    // main loop: the loop would wait in `get()` and could never deliver the response that ends the
    // wait.
    std::optional<std::string> choose_directory(const std::string &start) override {
        auto done = std::make_shared<std::promise<std::optional<std::string>>>();
        auto chosen = done->get_future();
        OnMainLoop([start, done] {
            GtkFileChooserNative *chooser = gtk_file_chooser_native_new(
                "Alegeți directorul", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
                nullptr);
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
            // A C signal carries one raw pointer, so a heap copy of the shared_ptr keeps the
            // promise alive for the handler. The closure's destroy notify deletes that copy when
            // GLib drops the closure.
            auto *holder = new std::shared_ptr<std::promise<std::optional<std::string>>>(done);
            g_signal_connect_data(
                chooser, "response",
                G_CALLBACK(+[](GtkNativeDialog *dialog, gint response, gpointer data) {
                    auto *p =
                        static_cast<std::shared_ptr<std::promise<std::optional<std::string>>> *>(
                            data);
                    // Stays empty when the user cancels or the chooser has no local file name, so
                    // the caller gets nullopt in both cases.
                    std::optional<std::string> folder;
                    if (response == GTK_RESPONSE_ACCEPT) {
                        if (char *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                            folder = name;
                            g_free(name);
                        }
                    }
                    (*p)->set_value(folder);
                    // Drops the reference that gtk_file_chooser_native_new gave. The signal
                    // emission holds its own, so the dialog lasts until this handler has returned.
                    g_object_unref(dialog);
                }),
                holder,
                +[](gpointer data, GClosure *) {
                    delete static_cast<std::shared_ptr<std::promise<std::optional<std::string>>> *>(
                        data);
                },
                G_CONNECT_DEFAULT);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        });
        return chosen.get();
    }
    Result<void> open_with_system(const std::string &target) override {
        pid_t pid = TRY(SpawnSystemOpener(target));
        // GLib reaps the child once it ends; nothing waits for it.
        g_child_watch_add(
            pid, +[](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
        return {};
    }

private:
    DesktopShell &shell_;
};

} // namespace

// A call from the thread that owns the main context runs `work` at once, before returning; from
// another thread it is queued. Callers on the main loop must therefore expect its effects, and any
// re-entry, within the call. The function object lives on the heap and is deleted by the destroy
// notify after its single run.
void OnMainLoop(std::function<void()> work) {
    auto *w = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            return G_SOURCE_REMOVE;
        },
        w, +[](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

DesktopShell::DesktopShell(ShellArgs args) : args_(args) {}

int DesktopShell::run(int argc, char **argv) {
    // Copied before gtk_init_check, which may remove the options it recognises from argv;
    // restartInto needs the full list.
    original_args_.assign(argv, argv + argc);
    if (!gtk_init_check(&argc, &argv))
        failStart("ecranul nu poate fi deschis");
    notify_init("Morvane");
    app_ = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "startup", G_CALLBACK(onStartup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
    // The shell reads its own arguments; the application object sees only the program name.
    char *only_name[] = {argv[0], nullptr};
    // In a second process GApplication forwards the activation to the first one and emits no
    // startup here, so window_ and core_ stay null; that is why both are tested below.
    int status = g_application_run(G_APPLICATION(app_), 1, only_name);
    // The end: the driver stops on the main thread; commands still in flight are not waited for.
    if (window_)
        window_->save_state();
    if (core_)
        core_->supervisor().stop_driver();
    // Reached only after stop_driver, so the new program doesn't start while this process still
    // runs its driver.
    if (!restart_program_.empty())
        restartInto(restart_program_);
    endNow(status);
}

void DesktopShell::restartInto(const std::string &program) {
    // The new process must become the single instance: the name goes before it starts.
    GError *error = nullptr;
    if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        // Only the connection that owns a bus name can release it. g_bus_get_sync returns the
        // shared session connection, the one GApplication registered on. A failure or the 5000 ms
        // timeout doesn't stop the restart.
        GVariant *released = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (released)
            g_variant_unref(released);
        g_object_unref(bus);
    } else if (error) {
        g_error_free(error);
    }
    // The new program takes the place of argv[0], and `--autostart` is not passed on. For example,
    // {"old", "--autostart", "b"} with program "new" becomes {"new", "b"}.
    std::vector<std::string> args = {program};
    for (size_t i = 1; i < original_args_.size(); ++i)
        if (original_args_[i] != "--autostart")
            args.push_back(original_args_[i]);
    // These pointers lead into the strings of `args`, which must not change from here until execv.
    // The closing null marks the end of the list for execv.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // A successful execv discards the process's memory, unflushed stdio buffers included.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(program.c_str(), argv.data());
    // The pool's and the driver's threads still run here: the text without strerror's buffer.
    std::string why = SystemText(errno);
    std::fprintf(stderr, "aplicatia Morvane nu a putut reporni (%s): %s\n", program.c_str(),
                 why.c_str());
    endNow(1);
}

// Runs once, in the first instance only. A set-up error ends the process here, so past this
// handler the objects made by setup_app exist.
void DesktopShell::onStartup(GApplication *, gpointer self) {
    auto *shell = static_cast<DesktopShell *>(self);
    // The window of the application's description, created hidden before the set-up.
    auto env = ProcessEnv();
    auto config = UserConfigDir(env);
    auto data = UserDataDir(env);
    // An empty string stands for an unknown configuration folder; setup_app later turns it into a
    // start error.
    shell->config_dir_ = config ? JoinPath(*config, kApplicationId) : "";
    MainWindowOptions options;
    options.config_dir = shell->config_dir_;
    if (data) {
        options.web_data_dir = JoinPath(JoinPath(*data, kApplicationId), "webview");
        options.web_cache_dir = JoinPath(JoinPath(*data, kApplicationId), "webview-cache");
    }
    options.automation = shell->args_.automation;
    // The window exists before the dispatcher, so the handler returns false for a command that
    // comes before setup_app has made one.
    shell->window_ = std::make_unique<MainWindow>(
        shell->app_, options, [shell](std::string name, std::string args, CommandReply reply) {
            if (!shell->dispatcher_)
                return false;
            return shell->dispatcher_->invoke_dispatch(name, std::move(args), std::move(reply));
        });
    // Without this hold the application could end as soon as no window keeps it in use, for
    // instance while only the tray is there. g_application_quit ends the loop in spite of it.
    g_application_hold(G_APPLICATION(shell->app_));
    auto ready = shell->setup_app();
    if (!ready.ok())
        failStart(ready.error().text());
    // Loaded last, so that the page's first commands find the dispatcher in place.
    shell->window_->load();
}

void DesktopShell::onActivate(GApplication *, gpointer self) {
    auto *shell = static_cast<DesktopShell *>(self);
    // The first activation is this start's own; every later one is a second start.
    if (!shell->activated_) {
        // setup_app has already decided whether the window shows. Showing it here as well would
        // undo an autostart that stays in the tray.
        shell->activated_ = true;
        return;
    }
    shell->show_main_window();
}

// Must come before the recovery of an interrupted install and before any driver start, since both
// work on files that two instances would share. Only a lock held elsewhere ends this process, with
// status 0; if the file can't be opened, or flock fails otherwise, the start goes on without the
// lock.
void DesktopShell::takeInstanceLock(const std::string &data_dir) {
    std::string path = JoinPath(data_dir, "morvane-app.lock");
    // The descriptor stays open for the life of the process, as closing it would release the lock.
    // O_CLOEXEC closes it on a successful execv, so the program started by restartInto can take
    // the lock itself.
    lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        std::fputs("Morvane rulează deja.\n", stderr);
        endNow(0);
    }
}

// The first error returned stops the set-up, and onStartup then ends the process with that text.
Result<void> DesktopShell::setup_app() {
    // 1-3: the driver program beside the executable.
    auto exe = ExecutablePath();
    if (!exe.ok())
        return Error("Calea aplicației nu poate fi citită: " + exe.error().text());
    std::string dir = ParentDir(*exe);
    if (dir.empty())
        return Error("Directorul aplicației nu poate fi găsit.");
    std::string driver = JoinPath(dir, "morvane-driver");
    // F_OK tests only that the file exists, not that it can be executed.
    if (::access(driver.c_str(), F_OK) != 0)
        return Error("Driverul Morvane lipsește din aplicație (" + driver +
                     "). Reinstalați aplicația.");
    // 4: the data folder, which is the driver's working directory.
    auto env = ProcessEnv();
    auto data = UserDataDir(env);
    if (!data)
        return Error("Directorul de date nu poate fi găsit: directorul personal al "
                     "utilizatorului nu este cunoscut");
    std::string working = JoinPath(*data, "Morvane");
    if (auto made = CreateDirectories(working); !made.ok())
        return Error("Directorul " + working + " nu poate fi creat: " + made.error().text());
    takeInstanceLock(working);
    // An update that a process ended in the middle of is completed or undone before any driver
    // runs, so that the driver beside the application is of its version.
    for (const RecoveredStage &r : RecoverInterruptedInstall(dir))
        if (!r.text.empty())
            std::fprintf(stderr, "%s\n", r.text.c_str());
    // 5: the tray.
    TRY(buildTray());
    // 6: the settings.
    if (config_dir_.empty())
        return Error("Directorul de configurare nu poate fi găsit: directorul personal al "
                     "utilizatorului nu este cunoscut");
    std::string settings_path = JoinPath(config_dir_, "settings.json");
    // The defaults stay in force when the file is missing or doesn't parse, so bad settings never
    // block the start. Normalizing applies to either source.
    AppSettings settings = default_settings();
    bool read = false;
    std::string text = readWhole(settings_path, &read);
    if (read) {
        if (auto parsed = read_settings(text); parsed.ok())
            settings = *parsed;
    }
    settings = normalize_settings(settings);
    // 7: the window, unless an autostart asks to stay in the tray.
    if (!(args_.autostart && settings.start_minimized))
        show_main_window();
    // 8-9: the event pump and the Supervisor's listener.
    settings_ = std::make_unique<SettingsStore>(settings_path, settings);
    sink_ = std::make_unique<ShellPumpSink>(*this, *tray_);
    pump_ = std::make_unique<EventPump>(*sink_,
                                        [store = settings_.get()] { return store->switches(); });
    // 10-12: the token, the Supervisor and the application's state.
    std::string token = TRY(MakeAppToken());
    core_ = std::make_unique<AppCore>(AppCoreOptions{driver, working, token, pump_->listener()});
    // The page shows a refused start of the tray until the driver's state changes or the mark
    // that refused it is cleared: null ends it.
    core_->mark().on_release([this] {
        // This callback and the tray's toggle may both see the refusal end; the atomic exchange
        // lets only one of them send the null.
        if (tray_start_refused_.exchange(false))
            emit(std::string(kPageEventDriverError), Json());
    });
    runtime_ = std::make_unique<BlockingPool>(BlockingPool::Limits{.threads = 4});
    blocking_ = std::make_unique<BlockingPool>();
    host_ = std::make_unique<ShellHost>(*this);
    UpdateSettings update{
        {settings::kAppUpdateFeed, settings::kAppUpdateKey, {}, {}}, settings::kVersion, dir};
#ifdef MORVANE_APP_TEST_UPDATE
    UseTestUpdateEndpoint(update);
#endif
    // Made before the dispatcher and the background check, which both use this object by address
    // or reference.
    update_ = std::make_unique<AppUpdate>(std::move(update));
    DispatcherOptions commands{settings::kVersion, settings::kSupportEmail, settings::kCloudBaseUrl,
                               env};
    commands.update = update_.get();
    commands.restart = [this](const std::string &program) {
        // restart_program_ is written on the main loop and read by run after the loop has ended,
        // both on the main thread, so it needs no lock. Setting it before the quit makes run
        // choose restartInto.
        OnMainLoop([this, program] {
            restart_program_ = program;
            g_application_quit(G_APPLICATION(app_));
        });
    };
    // From here on the window's handler passes commands on instead of returning false.
    dispatcher_ = std::make_unique<Dispatcher>(*core_, *settings_, *host_, *runtime_, *blocking_,
                                               std::move(commands));
    // 13: the background update check, for as long as the application lives.
    background_check_ = TaskHandle([this](std::stop_token) {
        background_update_check(*update_, RealClock(), life_, [this](const UpdateInfo &info) {
            emit(std::string(kPageEventUpdateAvailable), UpdateInfoJson(info));
        });
    });
    return {};
}

Result<void> DesktopShell::buildTray() {
    // The indicator that stands in where no watcher is takes its image from a file: the
    // built-in 128 x 128 icon, written into the user's runtime folder.
    std::string icon_dir = JoinPath(g_get_user_runtime_dir(), "morvane-app");
    std::string icon_file = JoinPath(icon_dir, "morvane-tray.png");
    std::string png = PageSchemeText("/morvane/icons/128x128.png");
    GdkPixbuf *icon = PageSchemeIcon("/morvane/icons/128x128.png");
    // The tests run left to right, so the folder is created before the file is written. A true
    // value from WriteReplacing counts as failure, unlike the `ok()` beside it.
    if (png.empty() || !icon || !CreateDirectories(icon_dir).ok() ||
        WriteReplacing(icon_file, icon_file + ".tmp", png)) {
        if (icon)
            g_object_unref(icon);
        return Error("Pictograma din zona de notificare nu poate fi pregătită.");
    }
    // The entry ids are the link to the rest: on_tray_menu_event compares against them, and
    // ShellPumpSink changes "toggle" by name. Renaming one here means renaming it there.
    TrayItemOptions options{
        .id = "morvane",
        .title = "Morvane",
        .tooltip = "Morvane",
        .icon = icon,
        .icon_file = icon_file,
        .entries = {{"open", "Deschide Morvane"},
                    {"toggle", "Pornește driverul"},
                    {},
                    {"report-x", "Raport X"},
                    {"report-z", "Raport Z"},
                    {},
                    {"quit", "Ieșire"}},
        .fallback_activate_entry = "open",
        .on_menu = [this](const std::string &id) { on_tray_menu_event(id); },
        .on_activate = [this] { show_main_window(); },
    };
    auto tray = TrayItem::create(std::move(options));
    // The local reference to the icon is dropped whether or not the tray was created, before the
    // error return.
    g_object_unref(icon);
    if (!tray.ok())
        return tray.error();
    tray_ = std::move(*tray);
    return {};
}

void DesktopShell::show_main_window() {
    if (window_)
        window_->show();
}

// push decides whether a hand-over is scheduled; the event itself is already queued by then, so a
// call that schedules nothing loses nothing.
void DesktopShell::emit(std::string_view event, const Json &payload) {
    if (page_events_.push(event, payload))
        OnMainLoop([this] { handOver(); });
}

// Each finished hand-over calls this again, until an empty batch ends the chain. If A is in flight
// when B and C arrive, both stay queued, and A's end takes them together.
void DesktopShell::handOver() {
    if (handing_over_ || !window_)
        return;
    // Taken only after the checks above, since a batch leaves the queue here and would otherwise
    // be removed with nowhere to go.
    std::string batch = page_events_.take_batch();
    if (batch.empty())
        return;
    // The flag gets its value when hand_over_events returns, so the callback has to run later than
    // that call; if it ran inside, a true result would overwrite its reset and block later
    // hand-overs.
    handing_over_ = window_->hand_over_events(batch, [this] {
        handing_over_ = false;
        handOver();
    });
}

// Called from the pump's thread as well as for commands, so the mutex lets one caller at a time
// use libnotify. The show call waits for the notification service, and other callers wait with it.
Result<void> DesktopShell::show_notification(std::string_view title, std::string_view body) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    // libnotify wants null-terminated strings, which a string_view doesn't promise.
    std::string t(title), b(body);
    NotifyNotification *n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    GError *error = nullptr;
    gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
        // `error` is tested because the call could fail without filling it in; the message is
        // copied before the error is freed.
        std::string text = error ? error->message : "necunoscut";
        if (error)
            g_error_free(error);
        return Error("Notificarea nu a putut fi afișată: " + text);
    }
    return {};
}

void DesktopShell::on_tray_menu_event(const std::string &id) {
    if (id == "open") {
        show_main_window();
    } else if (id == "toggle") {
        // The tray is built before core_, so a toggle without a core would mean the set-up order
        // was broken; the process aborts rather than go on.
        if (!core_)
            std::abort();
        // One snapshot decides the whole click: Running or Starting asks for a stop, Stopped tries
        // a start, and Stopping ignores the click.
        DriverState state = core_->supervisor().driver_state_snapshot();
        switch (state.kind) {
        case DriverState::Kind::Running:
        case DriverState::Kind::Starting:
            core_->supervisor().request_driver_stop();
            break;
        case DriverState::Kind::Stopped:
            if (auto started = core_->supervisor().start_driver(core_->mark()); !started.ok()) {
                emit(std::string(kPageEventDriverError), Json(started.error().text()));
                // Refused for a mark that is set: the refusal ends when it is cleared, also
                // when that came before the flag was set.
                if (core_->mark().current()) {
                    // The mark may be cleared between the test above and this store. on_release
                    // then found the flag false and sent nothing, so the second look at the mark
                    // sends the null instead. If it is cleared after the store, whichever exchange
                    // gets true sends it.
                    tray_start_refused_ = true;
                    if (!core_->mark().current() && tray_start_refused_.exchange(false))
                        emit(std::string(kPageEventDriverError), Json());
                }
            }
            break;
        case DriverState::Kind::Stopping:
            break;
        }
    } else if (id == "report-x" || id == "report-z") {
        show_main_window();
        // The page receives the bare letter as a JSON string: "report-x" gives "x" and "report-z"
        // gives "z".
        emit(std::string(kPageEventTrayAction), Json(id == "report-x" ? "x" : "z"));
    } else if (id == "quit") {
        // Only ends the loop; run then saves the window's state and stops the driver.
        g_application_quit(G_APPLICATION(app_));
    }
}

} // namespace morvane::app
