#include "dispatcher.h"

#include <array>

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

} // namespace

OnceReply::~OnceReply() {
    if (!answered_.exchange(true))
        reply_(Error(std::string(kNotAnswered)));
}

void OnceReply::answer(Result<Json> result) {
    if (!answered_.exchange(true))
        reply_(std::move(result));
}

// How each command runs.
enum class Dispatcher::CommandIdTag {
    AppVersion,
    DriverStatus,
    DriverStart,
    DriverStop,
    DriverLogs,
    DriverWorkingDirectory,
    DriverConfigGet,
    DriverConfigSet,
    DriverPorts,
    DriverDetect,
    DriverVerify,
    DriverCloudEnroll,
    DeviceRequest,
    SettingsGet,
    SettingsSet,
    AutostartSet,
    NotificationTest,
    PickDirectory,
    OpenSupportEmail,
    OpenCloudNewDevice,
    UpdateCheck,
    UpdateInstall,
};

using CommandId = Dispatcher::CommandIdTag;

struct Dispatcher::Command {
    std::string_view name;
    CommandId id;
};

namespace {

constexpr std::array<Dispatcher::Command, 22> kCommands = {{
    {"app_version", CommandId::AppVersion},
    {"driver_status", CommandId::DriverStatus},
    {"driver_start", CommandId::DriverStart},
    {"driver_stop", CommandId::DriverStop},
    {"driver_logs", CommandId::DriverLogs},
    {"driver_working_directory", CommandId::DriverWorkingDirectory},
    {"driver_config_get", CommandId::DriverConfigGet},
    {"driver_config_set", CommandId::DriverConfigSet},
    {"driver_ports", CommandId::DriverPorts},
    {"driver_detect", CommandId::DriverDetect},
    {"driver_verify", CommandId::DriverVerify},
    {"driver_cloud_enroll", CommandId::DriverCloudEnroll},
    {"device_request", CommandId::DeviceRequest},
    {"settings_get", CommandId::SettingsGet},
    {"settings_set", CommandId::SettingsSet},
    {"autostart_set", CommandId::AutostartSet},
    {"notification_test", CommandId::NotificationTest},
    {"pick_directory", CommandId::PickDirectory},
    {"open_support_email", CommandId::OpenSupportEmail},
    {"open_cloud_new_device", CommandId::OpenCloudNewDevice},
    {"update_check", CommandId::UpdateCheck},
    {"update_install", CommandId::UpdateInstall},
}};

const Dispatcher::Command *findCommand(std::string_view name) {
    for (const auto &c : kCommands)
        if (c.name.size() == name.size() && c.name == name)
            return &c;
    return nullptr;
}

} // namespace

const std::vector<std::string_view> &Dispatcher::CommandNames() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto &c : kCommands)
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
    const Command *command = findCommand(name);
    if (!command)
        return false;
    auto once = std::make_shared<OnceReply>(std::move(reply));
    if (command->id == CommandId::AppVersion) {
        once->answer(Json(options_.version));
        return true;
    }
    // A save takes its place in the order of saves as its call arrives.
    std::optional<SettingsStore::Turn> turn;
    if (command->id == CommandId::SettingsSet)
        turn.emplace(settings_.take_turn());
    auto shared_turn = std::make_shared<std::optional<SettingsStore::Turn>>(std::move(turn));
    runtime_.submit(
        std::string(kRunPrefix),
        [this, command, args = std::move(args_json), shared_turn, once] {
            auto parsed = PageArgs::Parse(command->name, args);
            if (!parsed.ok()) {
                shared_turn->reset();
                once->answer(parsed.error());
                return;
            }
            runTask(*command, std::move(parsed).value(), std::move(*shared_turn), once);
        },
        [once](const std::string &text) { once->answer(Error(text)); });
    return true;
}

void Dispatcher::blockingJob(std::string prefix, std::function<Result<Json>()> work, Reply reply) {
    blocking_.submit(
        std::move(prefix), [work = std::move(work), reply] { reply->answer(work()); },
        [reply](const std::string &text) { reply->answer(Error(text)); });
}

void Dispatcher::runTask(const Command &command, PageArgs args,
                         std::optional<SettingsStore::Turn> turn, Reply reply) {
    switch (command.id) {
    case CommandId::AppVersion:
        reply->answer(Json(options_.version));
        return;
    case CommandId::DriverStatus:
        reply->answer(core_.driver_status());
        return;
    case CommandId::DriverStart:
        reply->answer(core_.driver_start());
        return;
    case CommandId::DriverStop:
        reply->answer(core_.driver_stop());
        return;
    case CommandId::DriverLogs:
        reply->answer(core_.driver_logs());
        return;
    case CommandId::DriverWorkingDirectory:
        reply->answer(core_.driver_working_directory());
        return;
    case CommandId::DriverConfigGet:
    case CommandId::DriverConfigSet:
    case CommandId::DriverPorts:
    case CommandId::DriverDetect:
    case CommandId::DriverVerify:
    case CommandId::DriverCloudEnroll:
    case CommandId::DeviceRequest:
        blockingJob(
            std::string(command.id == CommandId::DeviceRequest ? kOperationPrefix : kRunPrefix),
            driverRun(command.id, std::move(args)), reply);
        return;
    case CommandId::SettingsGet:
        reply->answer(settingsGet(args));
        return;
    case CommandId::SettingsSet:
        reply->answer(settingsSet(args, std::move(turn)));
        return;
    case CommandId::AutostartSet:
        reply->answer(autostartSet(args));
        return;
    case CommandId::NotificationTest:
        reply->answer(notificationTest(args));
        return;
    case CommandId::PickDirectory:
        pickDirectory(args, reply);
        return;
    case CommandId::OpenSupportEmail:
        reply->answer(openSupportEmail(args));
        return;
    case CommandId::OpenCloudNewDevice:
        reply->answer(openCloudNewDevice(args));
        return;
    case CommandId::UpdateCheck:
        if (!options_.update) {
            reply->answer(Error(std::string(kUpdateMissing)));
            return;
        }
        if (auto info = options_.update->check_for_update(); info.ok())
            reply->answer(UpdateInfoJson(*info));
        else
            reply->answer(info.error());
        return;
    case CommandId::UpdateInstall:
        updateInstall(reply);
        return;
    }
}

std::function<Result<Json>()> Dispatcher::driverRun(CommandId id, PageArgs args) {
    // The driver's one-shot runs and device requests are the core's; each runs whole as one job
    // of the pool for blocking work.
    AppCore &core = core_;
    return [&core, id, args = std::move(args)]() -> Result<Json> {
        switch (id) {
        case CommandId::DriverConfigGet:
            return core.driver_config_get(args);
        case CommandId::DriverConfigSet:
            return core.driver_config_set(args);
        case CommandId::DriverPorts:
            return core.driver_ports(args);
        case CommandId::DriverDetect:
            return core.driver_detect(args);
        case CommandId::DriverVerify:
            return core.driver_verify(args);
        case CommandId::DriverCloudEnroll:
            return core.driver_cloud_enroll(args);
        case CommandId::DeviceRequest:
            return core.device_request(args);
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
    if (failure) {
        reply->answer(*failure);
        return;
    }
    std::lock_guard lock(restarting_mu_);
    restarting_.push_back(std::move(reply));
}

Result<Json> Dispatcher::settingsGet(const PageArgs &) {
    AppSettings copy = settings_.get();
    AutostartStatus status = autostart_status(options_.env);
    return Json::object({
        {"settings", SettingsJson(copy)},
        {"autostart", status.exists},
        {"autostart_error", status.error ? Json(*status.error) : Json()},
    });
}

Result<Json> Dispatcher::settingsSet(const PageArgs &args,
                                     std::optional<SettingsStore::Turn> turn) {
    auto node = args.value("settings");
    if (!node.ok())
        return node.error();
    auto decoded = read_settings_node(**node);
    if (!decoded.ok())
        return Error("Comanda " + args.command() + ": argumentul settings nu este valid (" +
                     decoded.error().text() + ").");
    auto saved = turn ? settings_.save(std::move(*turn), std::move(decoded).value())
                      : settings_.save(std::move(decoded).value());
    if (!saved.ok())
        return saved.error();
    return SettingsJson(*saved);
}

Result<Json> Dispatcher::autostartSet(const PageArgs &args) {
    bool enabled = TRY(args.boolean("enabled"));
    return Json(TRY(autostart_set(options_.env, enabled)));
}

Result<Json> Dispatcher::notificationTest(const PageArgs &) {
    TRY(host_.show_notification("Morvane", "Notificările Morvane funcționează."));
    return Json();
}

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
            if (!chosen)
                return Json();
            return Json(toValidUtf8(*chosen, "\xEF\xBF\xBD"));
        },
        reply);
}

Result<Json> Dispatcher::openSupportEmail(const PageArgs &) {
    auto opened = host_.open_with_system("mailto:" + options_.support_email);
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
