/*
 * Looks up a page command by name, runs it and sends back one JSON value or error text. A call
 * goes from invoke_dispatch to a task on the runtime pool, which parses the arguments and enters
 * runTask; work that waits moves on to the blocking pool. A shared OnceReply travels along the
 * whole path, so whichever step answers first wins and a path that drops it still gives an answer.
 * Saves of the settings also carry a turn, taken before the task is queued.
 */
#include "dispatcher.h"

#include "autostart.h"
#include "desktop_helpers.h"
#include "morvane/core/text.h"

namespace morvane::app {

namespace {

constexpr std::string_view kRunPrefix = "Comanda nu a putut rula: ";
constexpr std::string_view kOperationPrefix = "Operația nu a putut rula: ";
constexpr std::string_view kChooserPrefix = "Fereastra de alegere nu a putut fi deschisă: ";
constexpr std::string_view kNotAnswered = "Comanda s-a încheiat fără răspuns.";
constexpr std::string_view kUpdateMissing =
    "Actualizarea nu a reușit: actualizarea nu este pregătită.";

// Returns a pointer into the table, not to a copy, so a queued task can keep it after
// invoke_dispatch has returned.
const PageCommandName *findCommand(std::string_view name) {
    for (const auto &c : kPageCommands)
        if (c.name.size() == name.size() && c.name == name)
            return &c;
    return nullptr;
}

} // namespace

// Runs on whichever thread lets go of the last holder, so the reply function must be callable from
// there. A call that was already answered passes through silently.
OnceReply::~OnceReply() {
    if (!answered_.exchange(true))
        reply_(Error(std::string(kNotAnswered)));
}

void OnceReply::answer(Result<Json> result) {
    // The exchange claims the answer and tests for an earlier one in a single atomic step. With a
    // separate check and store, two threads could both find the flag unset and both reply.
    if (!answered_.exchange(true))
        reply_(std::move(result));
}

const std::vector<std::string_view> &Dispatcher::CommandNames() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto &c : kPageCommands)
            out.push_back(c.name);
        return out;
    }();
    return names;
}

Dispatcher::Dispatcher(AppCore &core, SettingsStore &settings, DesktopHost &host,
                       BlockingPool &runtime, BlockingPool &blocking, DispatcherOptions options)
    : core_(core), settings_(settings), host_(host), runtime_(runtime), blocking_(blocking),
      options_(std::move(options)) {}

bool Dispatcher::invoke_dispatch(std::string_view name, std::string args_json, CommandReply reply) {
    const PageCommandName *command = findCommand(name);
    // An unknown name leaves before the OnceReply is made. The reply is then dropped uncalled, and
    // false is the only sign the caller gets.
    if (!command)
        return false;
    auto once = std::make_shared<OnceReply>(std::move(reply));
    // This answer comes before any parsing, so the arguments of the version command are not looked
    // at, even if malformed.
    if (command->id == PageCommand::AppVersion) {
        once->answer(Json(options_.version));
        return true;
    }
    // A save takes its place in the order of saves as its call arrives.
    std::optional<SettingsStore::Turn> turn;
    if (command->id == PageCommand::SettingsSet)
        turn.emplace(settings_.take_turn());
    // The turn sits behind a shared pointer so that copies of the task refer to one turn, which is
    // moved out only when the task runs.
    auto shared_turn = std::make_shared<std::optional<SettingsStore::Turn>>(std::move(turn));
    // The task captures this, so the dispatcher must outlive whatever is still queued on the
    // runtime pool. The second callback turns the pool's failure text into the answer.
    runtime_.submit(
        std::string(kRunPrefix),
        [this, command, args = std::move(args_json), shared_turn, once] {
            auto parsed = PageArgs::Parse(command->name, args);
            if (!parsed.ok()) {
                // The turn is given up before the error goes out, not whenever the pool destroys
                // the finished task.
                shared_turn->reset();
                once->answer(parsed.error());
                return;
            }
            runTask(command->id, std::move(parsed).value(), std::move(*shared_turn), once);
        },
        [once](const std::string &text) { once->answer(Error(text)); });
    return true;
}

void Dispatcher::blockingJob(std::string prefix, std::function<Result<Json>()> work, Reply reply) {
    // Both callbacks hold the reply, so it lives until the pool has dropped the job. The work runs
    // on a pool thread and must own, or safely outlive, what it refers to.
    blocking_.submit(
        std::move(prefix), [work = std::move(work), reply] { reply->answer(work()); },
        [reply](const std::string &text) { reply->answer(Error(text)); });
}

// One case for each command of the page's table: the build fails on a command without one
// (-Werror=switch) and on one the table does not list.
void Dispatcher::runTask(PageCommand command, PageArgs args,
                         std::optional<SettingsStore::Turn> turn, Reply reply) {
    switch (command) {
    // invoke_dispatch answers this command before queueing a task; the case keeps the switch
    // complete.
    case PageCommand::AppVersion:
        reply->answer(Json(options_.version));
        return;
    case PageCommand::DriverStatus:
        reply->answer(core_.driver_status());
        return;
    case PageCommand::DriverStart:
        reply->answer(core_.driver_start());
        return;
    case PageCommand::DriverStop:
        reply->answer(core_.driver_stop());
        return;
    case PageCommand::DriverLogs:
        reply->answer(core_.driver_logs());
        return;
    case PageCommand::DriverWorkingDirectory:
        reply->answer(core_.driver_working_directory());
        return;
    case PageCommand::DriverConfigGet:
    case PageCommand::DriverConfigSet:
    case PageCommand::DriverPorts:
    case PageCommand::DriverDetect:
    case PageCommand::DriverVerify:
    case PageCommand::DriverCloudEnroll:
    case PageCommand::DeviceRequest:
        // The prefix is used only when the pool cannot run the job. An error returned by the work
        // itself reaches the page without it.
        blockingJob(
            std::string(command == PageCommand::DeviceRequest ? kOperationPrefix : kRunPrefix),
            driverRun(command, std::move(args)), reply);
        return;
    case PageCommand::SettingsGet:
        reply->answer(settingsGet(args));
        return;
    case PageCommand::SettingsSet:
        reply->answer(settingsSet(args, std::move(turn)));
        return;
    case PageCommand::AutostartSet:
        reply->answer(autostartSet(args));
        return;
    case PageCommand::NotificationTest:
        reply->answer(notificationTest(args));
        return;
    case PageCommand::PickDirectory:
        pickDirectory(args, reply);
        return;
    case PageCommand::OpenSupportEmail:
        reply->answer(openSupportEmail(args));
        return;
    case PageCommand::OpenCloudNewDevice:
        reply->answer(openCloudNewDevice(args));
        return;
    case PageCommand::UpdateCheck:
        if (!options_.update) {
            reply->answer(Error(std::string(kUpdateMissing)));
            return;
        }
        if (auto info = options_.update->check_for_update(); info.ok())
            reply->answer(UpdateInfoJson(*info));
        else
            reply->answer(info.error());
        return;
    case PageCommand::UpdateInstall:
        updateInstall(reply);
        return;
    }
}

// Packs the command and its arguments into a closure that runs later on another thread. The
// arguments are moved in because runTask's copy is gone by then; the core is held by reference and
// must outlive the job.
std::function<Result<Json>()> Dispatcher::driverRun(PageCommand id, PageArgs args) {
    // The driver's one-shot runs and device requests are the core's; each runs whole as one job
    // of the pool for blocking work.
    AppCore &core = core_;
    return [&core, id, args = std::move(args)]() -> Result<Json> {
        switch (id) {
        case PageCommand::DriverConfigGet:
            return core.driver_config_get(args);
        case PageCommand::DriverConfigSet:
            return core.driver_config_set(args);
        case PageCommand::DriverPorts:
            return core.driver_ports(args);
        case PageCommand::DriverDetect:
            return core.driver_detect(args);
        case PageCommand::DriverVerify:
            return core.driver_verify(args);
        case PageCommand::DriverCloudEnroll:
            return core.driver_cloud_enroll(args);
        case PageCommand::DeviceRequest:
            return core.device_request(args);
        // The default switches off the compiler's check for unhandled commands here. A command
        // added to the driver group in runTask but not to this switch builds, and fails with this
        // text when it is called.
        default:
            return Error(std::string(kRunPrefix) + "comanda nu este a driverului.");
        }
    };
}

void Dispatcher::updateInstall(Reply reply) {
    if (!options_.update) {
        reply->answer(Error(std::string(kUpdateMissing)));
        return;
    }
    // The stop of the driver and the install wait on the pool for blocking work.
    auto failure = options_.update->update_install(core_.supervisor(), core_.mark(), blocking_,
                                                   options_.restart);
    // A value here is an error and ends the call. None means the install went on to the restart.
    if (failure) {
        reply->answer(*failure);
        return;
    }
    // Several runtime threads may get here, hence the lock. Keeping the reply stops its destructor
    // from sending the "no answer" failure as soon as this method returns.
    std::lock_guard lock(restarting_mu_);
    restarting_.push_back(std::move(reply));
}

Result<Json> Dispatcher::settingsGet(const PageArgs &) {
    AppSettings copy = settings_.get();
    // The autostart state is looked up on each call and is not part of the stored settings. Its
    // error goes out as a field, null when there is none, so a failed lookup does not cost the
    // page its settings.
    AutostartStatus status = autostart_status(options_.env);
    return Json::object({
        {"settings", SettingsJson(copy)},
        {"autostart", status.exists},
        {"autostart_error", status.error ? Json(*status.error) : Json()},
    });
}

// Finds the argument, decodes it, then saves. If either of the first two steps fails, nothing is
// saved and the turn is destroyed unused.
Result<Json> Dispatcher::settingsSet(const PageArgs &args,
                                     std::optional<SettingsStore::Turn> turn) {
    auto node = args.value("settings");
    if (!node.ok())
        return node.error();
    auto decoded = read_settings_node(**node);
    if (!decoded.ok())
        return Error("Comanda " + args.command() + ": argumentul settings nu este valid (" +
                     decoded.error().text() + ").");
    // With a turn, the save keeps the place taken when the call arrived; without one it goes
    // through the plain overload.
    auto saved = turn ? settings_.save(std::move(*turn), std::move(decoded).value())
                      : settings_.save(std::move(decoded).value());
    if (!saved.ok())
        return saved.error();
    // The answer is built from what save returned, not from what the page sent.
    return SettingsJson(*saved);
}

Result<Json> Dispatcher::autostartSet(const PageArgs &args) {
    bool enabled = TRY(args.boolean("enabled"));
    // The page gets the state autostart_set reports, not an echo of the requested one. A failure
    // in either TRY returns that error at once.
    return Json(TRY(autostart_set(options_.env, enabled)));
}

Result<Json> Dispatcher::notificationTest(const PageArgs &) {
    TRY(host_.show_notification("Morvane", "Notificările Morvane funcționează."));
    return Json();
}

// The argument check and the folder lookup happen on the calling thread; only the chooser, which
// waits for the user, becomes a blocking job. The job captures the host and the folder instead of
// this.
void Dispatcher::pickDirectory(const PageArgs &args, Reply reply) {
    auto start = args.optionalText("start");
    if (!start.ok()) {
        reply->answer(start.error());
        return;
    }
    std::string folder = PickStartFolder(core_.working_dir(), *start);
    DesktopHost &host = host_;
    blockingJob(
        std::string(kChooserPrefix),
        [&host, folder]() -> Result<Json> {
            auto chosen = host.choose_directory(folder);
            // Closing the chooser without a choice is a success with a null value, not an error.
            if (!chosen)
                return Json();
            // A folder name on Linux may hold arbitrary bytes, while JSON text must be valid
            // Unicode. Invalid sequences become U+FFFD, whose UTF-8 form is the three bytes given
            // here.
            return Json(toValidUtf8(*chosen, "\xEF\xBF\xBD"));
        },
        reply);
}

Result<Json> Dispatcher::openSupportEmail(const PageArgs &) {
    auto opened = host_.open_with_system("mailto:" + options_.support_email);
    // The error repeats the address so that the user can still write by hand when no mail client
    // starts.
    if (!opened.ok())
        return Error("Clientul de e-mail nu a putut fi deschis: " + opened.error().text() +
                     ". Scrie-ne la " + options_.support_email + ".");
    return Json();
}

Result<Json> Dispatcher::openCloudNewDevice(const PageArgs &) {
    std::string page = CloudNewDevicePage(options_.cloud_site);
    auto opened = host_.open_with_system(page);
    if (!opened.ok())
        return Error("Browserul nu a putut fi deschis: " + opened.error().text() + ". Deschideți " +
                     page + ".");
    return Json();
}

} // namespace morvane::app
