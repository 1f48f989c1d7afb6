// The start of the driver up to the device information: config.json, the log, the stop
// signals, the housekeeping, the device lock of a device-action run and the device link.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "driver_state.h"
#include "morvane/cli/app_mode.h"
#include "morvane/cli/detection.h"
#include "morvane/cli/driver.h"
#include "morvane/cli/machine.h"
#include "morvane/core/discard.h"
#include "morvane/device/config_settings.h"
#include "morvane/device/device_lock.h"
#include "morvane/events/events.h"
#include "morvane/intake/unfinished_receipts.h"
#include "morvane/intake/waiting_receipts.h"
#include "morvane/log/log.h"
#include "morvane/settings.h"
#include "morvane/updater/updater.h"
#include "morvane/util/files.h"
#include "morvane/util/resource_monitor.h"
#include "morvane/util/tasks.h"

namespace morvane::cli {

namespace {

using namespace std::chrono_literals;

constexpr int kStartupExitFailure = 1;
constexpr int kStartupExitBadOptions = 2;
constexpr int kExitNotConfigured = 3;
constexpr const char *kConfigBackup = "config.json.bak";

constexpr std::string_view kNotConfiguredText =
    "Driverul Morvane nu este configurat.\n"
    "Configurati-l din aplicatia Morvane sau porniti pagina de configurare:\n"
    "  morvane -start-config\n"
    "  (sau scurtatura start_web_config_local din folderul scurtaturi)\n"
    "apoi deschideti in browser http://127.0.0.1:8585/setup\n";

int notBuilt(Console &console, std::string_view part) {
    console.err(NotBuiltText(part) + "\n");
    return kStartupExitBadOptions;
}

std::optional<int> writeFirstRunConfig(Console &console) {
    auto text = GenerateInitialSetupConfig();
    if (!text.ok()) {
        console.out("Configuratia implicita nu a putut fi generata: " + text.error().text() + "\n");
        return kStartupExitFailure;
    }
    if (auto written = WriteFileAtomically(kConfigFileName, *text, 0644); !written.ok()) {
        console.out("Configuratia implicita nu a putut fi salvata: " + written.error().text() +
                    "\n");
        return kStartupExitFailure;
    }
    return std::nullopt;
}

// Replaces an older config.json by its current form, keeping the old text in config.json.bak.
void upgradeConfiguration(DriverState &d) {
    auto upgraded = d.cfg.UpgradeConfig();
    if (!upgraded.ok()) {
        d.console.out("Problema la upgrade-ul de configuratie: " + upgraded.error().text() + "\n");
        return;
    }
    if (auto old = ReadContentFromFile(kConfigFileName); old.ok())
        Discard(WriteFileAtomically(kConfigBackup, *old, 0600),
                "the upgrade goes on without its backup copy");
    if (auto saved = upgraded->SaveTo(kConfigFileName); !saved.ok()) {
        d.console.out("CRITIC: Nu s-a putut inlocui fisierul de config: " + saved.error().text() +
                      "\n");
        return;
    }
    d.console.out("Configuratie actualizata cu succes la v" + std::to_string(upgraded->Versiune) +
                  "\n");
    d.cfg = std::move(*upgraded);
    // The lists derived from the configuration follow the one now in force.
    (void)d.cfg.ValidateConfig();
}

std::string upperLevelName(LogLevel level) { return toUpperAscii(LogLevelName(level)); }

// Opens morvane.log for appending; -1 when it cannot be opened (the driver then logs only to
// standard error).
int openLogFile(DriverState &d) {
    if (auto created = CreateFileIfNotExists(std::string(kLogFileName)); !created.ok())
        d.console.out("Problema creare fisier log: " + created.error().text() + "\n");
    auto fd = OpenLogFile(kLogFileName);
    if (!fd.ok()) {
        d.console.out("Problema deschidere fisier log: " + fd.error().text() + "\n");
        return -1;
    }
    return *fd;
}

void closeLogFile(DriverState &d) {
    if (d.logFd < 0)
        return;
    d.console.out("Inchidere fisier de log...\n");
    fsync(d.logFd);
    close(d.logFd);
    d.logFd = -1;
}

// Whether the desktop application starts this command line for a long run.
bool appLongRunCommandLine(const DriverState &d) {
    const CommandLine &cl = d.commandLine;
    if (!cl.positional().empty())
        return false;
    const auto &given = cl.givenNames();
    if (given.size() == 1 && given.count("app-server"))
        return true;
    return (d.resident() || d.embedded()) && given.empty();
}

} // namespace

std::optional<int> prepareConfiguration(DriverState &d) {
    const OptionValues &v = d.options();
    d.configExisted = FileOrDirectoryExists(kConfigFileName);
    if (!d.configExisted)
        if (auto code = writeFirstRunConfig(d.console))
            return code;
    // A detection run with -json answers every failure as JSON, with exit code 2.
    const bool detection = detectionRequested(v);
    DetectionReport report(v.json, v.faraSalvare, d.console);
    auto loaded = LoadConfiguration(kConfigFileName);
    if (!loaded.ok()) {
        if (detection && v.json)
            return report.fail("Fisierul de configuratie este invalid: " + loaded.error().text());
        d.console.out("Fisierul de configuratie este invalid. Stergeti fisierul existent pentru a "
                      "se genera altul nou.\n");
        return 0;
    }
    d.cfg = std::move(*loaded);
    if (auto valid = d.cfg.ValidateConfig(); !valid.ok()) {
        if (detection && v.json)
            return report.fail("Fisierul de configurare nu este valid: " + valid.error().text());
        d.console.out("Fisierul de configurare nu este valid: " + valid.error().text() + "\n");
        return 0;
    }
    if (auto refused = refuseCloudConfiguration(d))
        return refused;
    if (detection)
        return runDeviceDetection(&d.cfg, kConfigFileName, report, v);
    d.firstRun = !d.configExisted || d.cfg.RequiresInitialSetup();
    if (d.firstRun && d.commandLine.noArguments()) {
        d.console.out(std::string(kNotConfiguredText));
        events::Emit("needs_configuration", "Driverul nu este configurat.");
        Discard(events::Flush(2s), "lines not out by the limit are lost with the process");
        return kExitNotConfigured;
    }
    if (d.cfg.UpgradeIsRequired())
        upgradeConfiguration(d);
    if (auto part = missingPart(d))
        return notBuilt(d.console, *part);
    return std::nullopt;
}

std::optional<int> runConfigServerOnly(DriverState &d) {
    const OptionValues &v = d.options();
    // The server's exit task may still hold it when the run has returned.
    auto exitRequest = std::make_shared<ExitRequest>();
    auto shutdown = d.parts.configServer.StartConfigHttpServer(
        d.cfg, v.startConfigPublic, d.logger,
        [exitRequest](int code) { exitRequest->offer(code); });
    if (d.cfg.RequiresInitialSetup())
        d.console.out("Driverul nu este configurat. Asistentul de configurare: "
                      "http://127.0.0.1:8585/setup\n");
    auto received = d.stop.receive(std::nullopt, exitRequest->fd());
    // The page's exit ends the run as it is, the page already said why.
    if (!received)
        return exitRequest->code();
    int signal = *received;
    StopRoutingSignals();
    d.logger.info().msg("Semnal primit: " + SignalName(signal) +
                        ". Se opreste serverul de configurare...");
    shutdownHTTPServer(shutdown, d.logger);
    d.logger.info().msg("Aplicatie oprita.");
    return std::nullopt;
}

void startLogAndHousekeeping(DriverState &d) {
    int fd = openLogFile(d);
    d.logFd = fd;
    d.onReturn.push_back([&d] { closeLogFile(d); });
    // The logger owns a handle of its own, so ours can be synced and closed at the end while a
    // late record of a task still finds an open file.
    LogLevel level = d.cfg.GetLogLevel();
    d.logger = InitializeNewLoggerWithConfig(level, fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
    d.logger.addHook(flushEventsOnFatal);
    // The receipts a record says wait for space are named from the first notice on.
    intake::NoteRecordsWaitingForSpace();
    TellFullDisks(d.logger, [] {
        return ReceiptsWaiting{intake::ReceiptsWaitingForSpace(),
                               intake::ReceiptsWaitingForTheirCopy()};
    });
    d.onReturn.push_back([] { StopTellingFullDisks(); });

    Context background = d.background;
    d.onReturn.push_back([background] { background.cancel(); });
    d.tasks.add(MonitorResources(background, 30min, d.logger));
    RouteStopSignals(d.stop);

    d.logger.info().msg(std::string("Morvane versiune ") + settings::kVersion + " din data " +
                        settings::kBuildDate);
    d.logger.info().msg("Logging is started with level: " + upperLevelName(level));

    d.cfg.DeleteFilesFromDirectoryOlderThanSpecifiedDays(d.logger);
    const Config &cfg = d.cfg;
    Logger logger = d.logger;
    d.tasks.add(SafeGo(
        "RunDailyCleanup",
        [&cfg, background, logger] { cfg.RunDailyCleanup(background, 24h, logger); }, d.logger));
    if (!deviceCommandRequested(d.commandLine) && !d.options().appServer)
        d.cfg.CleanUpStaleLock(device::kDeviceLockFile, d.logger);
}

namespace {

// The connection of the start (the device lock, the device link and the device information),
// which a stop request abandons: the watch gives the exit code, the attempt's context ends the
// waits and the link's work, and the link being set up is closed so that a read waiting for
// the device returns at once. The start then returns the code without a further record.
class StartConnectionAttempt {
public:
    const Context &context() const { return ctx_; }
    // The watch's end of the start.
    void abandon(int code) {
        std::shared_ptr<Link> link;
        {
            std::lock_guard lock(mu_);
            if (code_)
                return;
            code_ = code;
            link = link_;
        }
        ctx_.cancel();
        if (link)
            Discard(link->Close(), "the attempt is over; how the close went changes nothing");
    }
    // The link being set up, closed at once when the attempt has already been abandoned.
    void setLink(std::shared_ptr<Link> link) {
        {
            std::lock_guard lock(mu_);
            if (!code_) {
                link_ = std::move(link);
                return;
            }
        }
        Discard(link->Close(), "the attempt is over; how the close went changes nothing");
    }
    std::optional<int> exitCode() const {
        std::lock_guard lock(mu_);
        return code_;
    }

private:
    Context ctx_ = Context::WithCancel(Context::Background());
    mutable std::mutex mu_;
    std::optional<int> code_;
    std::shared_ptr<Link> link_;
};

// A resident or embedded run that goes on to its long run (and so to the cloud), not a
// one-shot step before it.
bool cloudRunStart(const DriverState &d) {
    const OptionValues &v = d.options();
    return (d.resident() || d.embedded()) && !deviceCommandRequested(d.commandLine) &&
           !v.appServer && !v.cloud && !v.s && !v.sn;
}

// Another driver in this folder may be in the middle of a receipt on the same device: its
// commands and the answers to them must not mix with those of this start (on a TCP device a
// new connection even replaces its connection). The start waits for the device lock as a
// device user does and holds it while it uses the device.
std::optional<int> waitForDeviceAtStart(DriverState &d, const StartConnectionAttempt &attempt) {
    d.startLock.emplace(device::kDeviceLockFile);
    auto taken = device::waitForLock(attempt.context(), *d.startLock,
                                     std::chrono::seconds(d.cfg.GetConnectionTimeout()));
    if (auto stopped = attempt.exitCode())
        return stopped;
    if (taken.ok() && *taken)
        return std::nullopt;
    if (!taken.ok())
        d.logger.error().err(taken.error()).msg("Eroare locking fisier bon");
    if (d.commandLine.receiptFile())
        d.logger.error().msg(
            "Timeout: casa de marcat este ocupata de prea mult timp. Retrimiteti bonul.");
    else
        d.logger.error().msg("Casa de marcat este folosita de alt driver Morvane pornit pe acest "
                             "calculator. Opriti-l inainte de a porni driverul din nou.");
    return kStartupExitFailure;
}

// The device link and the device information. Every failure that comes after the attempt was
// abandoned is the stop's, and is not recorded as a failure of the device.
std::optional<int> openDeviceLink(DriverState &d, StartConnectionAttempt &attempt) {
    const Logger &log = d.logger;
    if (!deviceCommandRequested(d.commandLine))
        if (auto code = waitForDeviceAtStart(d, attempt))
            return code;
    if (auto stopped = attempt.exitCode())
        return stopped;

    log.info().msg("Se incearca conectarea la dispozitivul fiscal...");
    device::LinkEnvironment env;
    env.abandon = attempt.context();
    auto link = device::ReadWriteCloserConn::NewClient(device::SettingsFromConfig(d.cfg), log, env);
    if (auto stopped = attempt.exitCode())
        return stopped;
    if (!link.ok()) {
        log.error().err(link.error()).msg("Problema la conectarea dispozitivului!");
        return kStartupExitFailure;
    }
    attempt.setLink(*link);
    d.link = *link;
    std::shared_ptr<Link> opened = d.link;
    Logger logger = log;
    // For good: a user still at work on the link then (a receipt past the stop's wait, a task
    // left past its stop bound) sends nothing more to the device.
    d.deviceClose = std::make_shared<OnceAction>(
        [opened, logger] { closeDevice([opened] { return opened->CloseForGood(); }, logger); });
    d.onReturn.push_back([close = d.deviceClose] { (*close)(); });

    auto info = device::RetriveDeviceInformation(*d.link, d.cfg);
    if (auto stopped = attempt.exitCode())
        return stopped;
    if (!info.ok()) {
        log.fatal()
            .err(info.error())
            .msg("Problema la extragerea informatiilor de identificare casa!");
        return kStartupExitFailure;
    }
    if (!*info) {
        log.fatal().msg("Problema la extragerea informatiilor de echipament!");
        return kStartupExitFailure;
    }
    d.info = *info;
    // What a killed run left in progress is settled before anything else prints; the start
    // holds the device lock (a device-action run its own).
    if (d.parts.intake.settleUnfinishedReceipts)
        d.parts.intake.settleUnfinishedReceipts(*d.link, *d.info, d.cfg, log);
    // What the start ended on the device belongs to the receipt it settled, not to later ones.
    d.info->LeftOpenAtStart = device::ReceiptLeftOpen::None;
    // Only a driver that runs the cloud settles its commands: another run on this folder may
    // start while that driver has a command waiting for the device.
    if (d.parts.cloud.settleStartedCommands && cloudRunStart(d))
        d.parts.cloud.settleStartedCommands(*d.link, *d.info, d.cfg, log);
    return std::nullopt;
}

} // namespace

std::optional<int> connectDevice(DriverState &d) {
    if (deviceCommandRequested(d.commandLine)) {
        d.commandLock.emplace(device::kDeviceLockFile);
        auto taken = d.commandLock->tryLock();
        if (!taken.ok() || !*taken) {
            d.console.out("Casa de marcat este folosita de alt driver Morvane pornit pe acest "
                          "calculator. Opriti-l inainte de a rula comanda sau trimiteti comanda "
                          "din Cloud.\n");
            return kStartupExitFailure;
        }
        d.onReturn.push_back([&d] { d.commandLock.reset(); });
    }
    if (appLongRunCommandLine(d))
        watchAppInput(d.stop);
    // Shared with the watch, which outlives this call only when a step throws.
    auto attempt = std::make_shared<StartConnectionAttempt>();
    StopBetweenDeviceCommands &watch = d.startWatch.emplace(
        d.stop, [attempt](int code) { attempt->abandon(code); }, d.logger);
    auto code = openDeviceLink(d, *attempt);
    // The one-shot work goes on with the same watch, on which a stop request cancels the work's
    // context from here on; a run that serves only the application API takes the stop requests
    // itself.
    if (!code && !appServerRun(d))
        watch.connected();
    else
        watch.end();
    // A stop request taken by the watch while connecting ends the start, whatever the attempt
    // came to (connected() returns only once such a request has been handled).
    if (auto stopped = attempt->exitCode()) {
        watch.end();
        return stopped;
    }
    if (!code)
        d.link->EndAttempt();
    return code;
}

bool appServerRun(const DriverState &d) {
    // The one-shot steps before it (enrollment and the status texts) end the run when they
    // are asked for.
    const OptionValues &v = d.options();
    return v.appServer && !v.cloud && !v.s && !v.sn;
}

std::optional<std::string> missingPart(const DriverState &d) {
    const OptionValues &v = d.options();
    if (v.startConfig || v.startConfigPublic)
        return d.parts.configServer.StartConfigHttpServer
                   ? std::nullopt
                   : std::optional<std::string>("pagina de configurare");
    if (v.appServer)
        return d.parts.http.StartAppServer
                   ? std::nullopt
                   : std::optional<std::string>("API-ul aplicatiei Morvane");
    if (v.cloud)
        return std::nullopt;
    if (deviceCommandRequested(d.commandLine)) {
        if (v.s || v.sn)
            return std::nullopt;
        if (auto part = missingDeviceActionPart(v, d.parts.operations))
            return part;
        return std::nullopt;
    }
    return missingRunModePart(d.cfg, d.commandLine, d.parts);
}

namespace {

// A run that ends before its normal return: none of its clean-up runs (the device stays as the
// step left it, the log file is not closed), only pending event lines get up to 1 s to leave.
// The servers take connections up to a cap below the descriptor limit, so a soft limit left
// lower than the system allows would only turn clients away sooner.
void raiseOpenFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max)
        return;
    rl.rlim_cur = rl.rlim_max;
    Discard(setrlimit(RLIMIT_NOFILE, &rl), "the driver runs on with the limit it had");
}

int endNow(int code) {
    Discard(events::Flush(std::chrono::seconds(1)),
            "lines not out by the limit are lost with the process");
    return code;
}

} // namespace

int Run(const std::vector<std::string> &args, const Environment &env, Console &console,
        const DriverParts &parts) {
    CommandLineHandlers handlers;
    handlers.machineCommand = [&console](const OptionValues &values) {
        return runMachineCommand(values, kConfigFileName, STDIN_FILENO, console);
    };
    handlers.update = [](const std::vector<std::string> &raw) {
        return updater::Handle(Context::Background(), settings::kVersion, raw);
    };
    auto outcome = HandleCommandLine(args, env, console, handlers);
    if (outcome.exitCode)
        return *outcome.exitCode;
    raiseOpenFileLimit();
    // A background task still running at the end (one held past its stop bound is left to
    // the process) may read the run's state until the process ends, so it is never destroyed.
    auto *stop = new StopChannel();
    auto *d = new DriverState(console, env, parts, std::move(outcome.commandLine), *stop);
    if (auto code = prepareConfiguration(*d))
        return *code;
    startLogAndHousekeeping(*d);
    int code = 0;
    if (d->options().startConfig || d->options().startConfigPublic) {
        if (auto end = runConfigServerOnly(*d))
            return endNow(*end);
    } else
        try {
            if (auto end = connectDevice(*d))
                return endNow(*end);
            const bool appServer = appServerRun(*d);
            if (!appServer) {
                if (auto end = runOneShotWork(*d))
                    return endNow(*end);
            }
            RunModeContext run{
                d->cfg,      env,      d->logger, d->link,
                d->info,     d->parts, d->stop,   [close = d->deviceClose] { (*close)(); },
                d->onReturn, d->tasks};
            if (d->startLock)
                Discard(d->startLock->unlock(),
                        "a lock that does not release goes with its descriptor");
            RunEnd end = appServer ? runAppServer(run) : runSelectedMode(run, d->commandLine);
            if (end.exit)
                return endNow(end.code);
            code = end.code;
        } catch (...) {
            LogPanicRecovery(d->logger);
            return endNow(kStartupExitFailure);
        }
    for (auto it = d->onReturn.rbegin(); it != d->onReturn.rend(); ++it)
        (*it)();
    Discard(d->tasks.stopAndJoin(kTasksStopLimit), "a task still running ends with the process");
    return code;
}

} // namespace morvane::cli
