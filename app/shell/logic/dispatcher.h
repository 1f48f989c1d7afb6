// The page's commands by name: `invoke_dispatch` takes the names of the page's table
// (page_contract.h, generated from app/page/src/lib/services/page-contract.ts; exact,
// case-sensitive), answers app_version at once on the calling thread and runs every other command
// as a task on the runtime's threads; work that waits (driver runs, device requests, the folder
// chooser) goes on to the pool for blocking work. Each call is answered exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_settings.h"
#include "desktop_files.h"
#include "morvane/app/app_core.h"
#include "morvane/app/blocking_pool.h"
#include "morvane/app/page_args.h"
#include "morvane/app/page_contract.h"
#include "morvane/app/update.h"
#include "morvane/core/json.h"
#include "morvane/core/result.h"

namespace morvane::app {

// What the commands need of the window system.
class DesktopHost {
public:
    virtual ~DesktopHost() = default;
    // One desktop notification; the error is "Notificarea nu a putut fi afișată: " + the
    // facility's text.
    virtual Result<void> show_notification(std::string_view title, std::string_view body) = 0;
    // Opens the folder chooser ("Alegeți directorul") on the main loop in `start` and waits
    // until it is closed (called on a pool thread): the chosen local folder, or none.
    virtual std::optional<std::string> choose_directory(const std::string &start) = 0;
    // Starts "xdg-open" with the target and returns at once (the host reaps the child); the
    // error is the system's text.
    virtual Result<void> open_with_system(const std::string &target) = 0;
};

// The answer of one call: its JSON value or its failure text.
using CommandReply = std::function<void(Result<Json>)>;

// A call's answer, given once: later answers are dropped, and a call whose work ended without
// one is answered with a failure when its last holder goes.
class OnceReply {
public:
    explicit OnceReply(CommandReply reply) : reply_(std::move(reply)) {}
    ~OnceReply();
    OnceReply(const OnceReply &) = delete;
    OnceReply &operator=(const OnceReply &) = delete;
    void answer(Result<Json> result);

private:
    CommandReply reply_;
    std::atomic<bool> answered_{false};
};

struct DispatcherOptions {
    std::string version;
    std::string support_email;
    // The cloud service's site (scheme and host).
    std::string cloud_site;
    EnvLookup env;
    // The application's update, and what its install asks when it has put the new version in
    // place (with the installed program): the application restarts into it.
    AppUpdate *update = nullptr;
    std::function<void(const std::string &program)> restart;
};

class Dispatcher {
public:
    Dispatcher(AppCore &core, SettingsStore &settings, DesktopHost &host, BlockingPool &runtime,
               BlockingPool &blocking, DispatcherOptions options);

    // True when the name is a command (the call is then answered by it, now or later); false for
    // any other name, whose call the caller answers with its own refusal.
    bool invoke_dispatch(std::string_view name, std::string args_json, CommandReply reply);

    // The names of the page's table.
    static const std::vector<std::string_view> &CommandNames();

private:
    using Reply = std::shared_ptr<OnceReply>;
    void runTask(PageCommand command, PageArgs args, std::optional<SettingsStore::Turn> turn,
                 Reply reply);
    // Work that waits, on the pool for blocking work; a job that cannot run gives `prefix` and
    // the pool's text.
    void blockingJob(std::string prefix, std::function<Result<Json>()> work, Reply reply);

    // The driver's one-shot runs and device requests, as one job each.
    std::function<Result<Json>()> driverRun(PageCommand id, PageArgs args);

    Result<Json> settingsGet(const PageArgs &args);
    Result<Json> settingsSet(const PageArgs &args, std::optional<SettingsStore::Turn> turn);
    Result<Json> autostartSet(const PageArgs &args);
    Result<Json> notificationTest(const PageArgs &args);
    void pickDirectory(const PageArgs &args, Reply reply);
    Result<Json> openSupportEmail(const PageArgs &args);
    Result<Json> openCloudNewDevice(const PageArgs &args);
    void updateInstall(Reply reply);

    AppCore &core_;
    SettingsStore &settings_;
    DesktopHost &host_;
    BlockingPool &runtime_;
    BlockingPool &blocking_;
    DispatcherOptions options_;
    // The calls of an install that went on to the restart: never answered.
    std::mutex restarting_mu_;
    std::vector<Reply> restarting_;
};

} // namespace morvane::app
