/*
 * Runs the driver in one of three modes picked from the configuration: embedded, resident, or a
 * single receipt file. The first two start their services, announce that they are ready, block on
 * the stop channel and then wind down in a fixed order: cloud, HTTP servers, wait for the device
 * lock, device connection, remaining requests. The single run checks its file and competes for the
 * same lock file, which is what keeps two processes from printing at once. Parts of the driver
 * come in as callables that may be empty, and missingRunModePart tells which needed one is absent.
 */
#include "morvane/cli/run_modes.h"

#include "morvane/cli/option_checks.h"
#include "morvane/cloud/client.h"
#include "morvane/cloud/cloud_device.h"
#include "morvane/core/context.h"
#include "morvane/core/discard.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/events/events.h"
#include "morvane/settings.h"
#include "morvane/util/files.h"
#include "morvane/util/receipt_checks.h"
#include "morvane/util/retry.h"
#include "morvane/util/tasks.h"

namespace morvane::cli {

namespace {

// Pause before each attempt of a single run to take the device lock.
constexpr std::chrono::milliseconds kReceiptLockTick{100};
// Bounds the last flush, so a reader that has stopped taking events cannot hold up the exit.
constexpr std::chrono::seconds kRunFinalEventsLimit{2};
constexpr std::string_view kRunningMessage = "Driverul rulează.";
constexpr std::string_view kStoppingMessage = "Driverul se oprește.";

// Dereferences link and info, so both have to be set before a mode that prints is started.
ReceiptRunContext receiptContext(const RunModeContext &run) {
    return ReceiptRunContext{run.cfg,
                             run.logger,
                             *run.link,
                             *run.info,
                             run.cfg.GetExecutedReceiptsDir(),
                             run.cfg.GetResponseReceiptsDir()};
}

// The cloud runs only for an enrolled device in a resident or embedded run whose configuration
// can carry it; a build without the cloud runs on without it, as after a refusal.
std::optional<Context> startCloud(const RunModeContext &run, const Context &cloud,
                                  std::shared_ptr<CloudCommandSlot> slot) {
    // Cloud turned off, an invalid enrollment or a single run is an ordinary state and returns
    // without a word. The two refusals further down concern a cloud that was asked for, so they
    // leave a warning.
    const Rulare &r = *run.cfg.Rulare;
    if (!run.cfg.Cloud.Active || !ValidUUID(run.cfg.Cloud.EnrollmentUUID) ||
        !(r.Rezident || r.Embedded))
        return std::nullopt;
    if (auto basics = cloud::validateCloudBasics(run.cfg); !basics.ok()) {
        run.logger.warn().err(basics.error()).msg("Cloud nu poate fi activat");
        return std::nullopt;
    }
    if (!run.parts.cloud.Launch) {
        run.logger.warn()
            .err(Error(NotBuiltText("conectarea la Cloud")))
            .msg("Cloud nu poate fi activat");
        return std::nullopt;
    }
    // The context returned here is what stopCloud later passes on as done; the empty results above
    // tell it that nothing was launched.
    return run.parts.cloud.Launch(cloud, run.link, run.info, run.cfg, std::move(slot), run.logger);
}

// Cancels the cloud and waits for it within its bounds.
void stopCloud(const RunModeContext &run, const Context &cloud,
               const std::optional<Context> &done) {
    // Captures a copy of the context, so the callable does not depend on the reference passed in.
    // Without a Stop part the cancel is still carried out, only with no waiting.
    auto cancel = [cloud] { cloud.cancel(); };
    if (run.parts.cloud.Stop)
        run.parts.cloud.Stop(cancel, done, run.logger);
    else
        cancel();
}

void startResidentTasks(RunModeContext &run, const Context &scan) {
    const ReceiptIntake &intake = run.parts.intake;
    if (run.cfg.FTPServerAddressIsPresent()) {
        auto period = std::chrono::seconds(run.cfg.GetFTPIntervalDurationInSeconds());
        // The task refers to the Config itself and not to run, while context, period and logger
        // are copied. The Config and the intake must outlive the task, as it is not awaited at the
        // stop.
        const Config &cfg = run.cfg;
        Logger logger = run.logger;
        run.tasks.add(SafeGo(
            "VerifyFilesInFTPFolder",
            [&intake, scan, period, &cfg, logger] {
                intake.VerifyFilesInFTPFolder(scan, period, cfg, logger);
            },
            run.logger));
    }
}

// The task holds its own copies of the receipt context and of the slot pointer, so the slot shared
// with the cloud lives on even after runResident has returned.
void startScanLoop(RunModeContext &run, const ReceiptRunContext &receipts, const Context &scan,
                   std::shared_ptr<CloudCommandSlot> slot) {
    const ReceiptIntake &intake = run.parts.intake;
    run.tasks.add(SafeGo(
        "printRezidentReceiptFiles",
        [&intake, receipts, scan, slot] {
            intake.printRezidentReceiptFiles(receipts, scan, *slot);
        },
        run.logger));
}

} // namespace

// Called after waitForDeviceIdle and before the lock is released, so a process waiting for that
// lock does not get it while this connection is still closing. If the wait ran out, a receipt may
// be cut off, and the warning says so.
void closeDeviceForTheStop(RunModeContext &run, const DeviceIdle &device, const Logger &log) {
    run.closeDevice();
    if (!device.idle)
        log.warn().msg("Legatura cu casa s-a inchis definitiv in timpul bonului in curs: casei nu "
                       "i se mai trimite nimic, iar rezultatul bonului se stabileste la pornirea "
                       "urmatoare a driverului.");
}

// Gives the name of the first needed part that is absent, or nothing when the mode can run. Only
// what the configuration asks for is tested: a resident run with HTTPServerActive off needs the
// scan but no HTTP server. The start functions call these parts without testing them again.
std::optional<std::string> missingRunModePart(const Config &cfg, const CommandLine &commandLine,
                                              const DriverParts &parts) {
    const Rulare &r = *cfg.Rulare;
    const ReceiptIntake &intake = parts.intake;
    bool httpServer = r.Embedded || (r.Rezident && r.HTTPServerActive);
    if (httpServer && !parts.http.StartHttpServer)
        return std::string("serverul HTTP");
    if (r.Rezident) {
        if (!intake.printRezidentReceiptFiles)
            return std::string("scanarea directorului de bonuri");
        if (cfg.FTPServerAddressIsPresent() && !intake.VerifyFilesInFTPFolder)
            return std::string("preluarea bonurilor prin FTP");
        return std::nullopt;
    }
    if (!r.Embedded && commandLine.receiptFile() && !intake.printSingleReceiptFile)
        return std::string("tiparirea fisierului de bon");
    return std::nullopt;
}

RunEnd runEmbedded(RunModeContext &run) {
    const Logger &log = run.logger;
    Context cloud = Context::WithCancel(Context::Background());
    auto cloudDone = startCloud(run, cloud, std::make_shared<CloudCommandSlot>());
    ServerShutdown server = run.parts.http.StartHttpServer(run.cfg, *run.link, *run.info, log);

    events::Fields ready{{"mode", Json("embedded")},
                         {"http_port", Json(run.cfg.GetHTTPPort())},
                         {"model", Json(run.info->Name)},
                         {"serial_number", Json(run.info->SerialNumber)}};
    AppServerShutdown appServer = startAppAPI(run, ready);
    events::Emit("ready", kRunningMessage, ready);
    watchAppInput(run.stop);

    // Blocks here for the whole working life of the driver.
    Discard(run.stop.receive(), "any stop request ends the run the same way");
    StopRoutingSignals();
    events::Emit("stopping", kStoppingMessage);
    // The cloud goes first, so it is told to stop before the wait for the device begins.
    stopCloud(run, cloud, cloudDone);
    log.info().msg("Semnal oprire primit. Se inchide serverul HTTP...");
    // The flags remember which server still had requests at work when its time ran out.
    // closeHTTPServer needs them after the device wait to report how those requests ended.
    bool serverLeft = shutdownHTTPServer(server, log);
    bool appServerLeft = shutdownHTTPServer(appServer, log);
    DeviceIdle device = waitForDeviceIdle(run.lockPath, run.idleLimit, log, *run.clock);
    closeDeviceForTheStop(run, device, log);
    // A receipt that finished meanwhile has its reply on the way to its client.
    closeHTTPServer(server, log, serverLeft);
    closeHTTPServer(appServer, log, appServerLeft);
    // Released only once the device connection is closed. If the wait gave up, this does nothing.
    device.release();
    log.info().msg("Driver oprit.");
    Discard(events::Flush(kRunFinalEventsLimit),
            "lines not out by the limit are lost with the process");
    return RunEnd{0, false};
}

RunEnd runResident(RunModeContext &run) {
    const Logger &log = run.logger;
    const ReceiptIntake &intake = run.parts.intake;
    std::string scanDir = run.cfg.GetScanReceiptsDir();
    Context cloud = Context::WithCancel(Context::Background());
    startNewVersionReport(run, cloud);
    // Shared with the tasks, which are not awaited at the stop.
    auto slot = std::make_shared<CloudCommandSlot>();
    // These three steps run to their end before the cloud and the scan start, so they deal with
    // what an earlier run left behind before new receipts come in. They are optional, unlike the
    // scan itself.
    if (intake.recoverInterruptedReceipts)
        intake.recoverInterruptedReceipts(run.cfg, log);
    if (intake.removeLeftoverCloudFiles)
        intake.removeLeftoverCloudFiles(scanDir, log);
    if (intake.reportTakenReceipts)
        intake.reportTakenReceipts(scanDir, log);
    auto cloudDone = startCloud(run, cloud, slot);

    log.info().msg(std::string("Pornire driver morvane v") + settings::kVersion +
                   " in modul rezident. Va rugam sa nu inchideti aceasta fereastra!");
    log.info().msg("A fost pornita scanarea directorului de bonuri: " + scanDir +
                   " (extensii de fisier monitorizate: " +
                   listText(run.cfg.GetPermittedExtensionList()) + ")");
    Context scan = Context::WithCancel(Context::Background());
    // Registered before the first task starts, so the scan is cancelled through onReturn as well
    // as in the stop sequence below.
    run.onReturn.push_back([scan] { scan.cancel(); });
    startResidentTasks(run, scan);
    // Stays empty when HTTP is off. The stop functions accept an empty server, and http_port is
    // then left out of the ready event.
    ServerShutdown server;
    if (run.cfg.Rulare->HTTPServerActive)
        server = run.parts.http.StartHttpServer(run.cfg, *run.link, *run.info, log);
    startScanLoop(run, receiptContext(run), scan, slot);

    events::Fields ready{{"mode", Json("rezident")},
                         {"model", Json(run.info->Name)},
                         {"serial_number", Json(run.info->SerialNumber)}};
    if (server)
        ready["http_port"] = Json(run.cfg.GetHTTPPort());
    AppServerShutdown appServer = startAppAPI(run, ready);
    events::Emit("ready", kRunningMessage, ready);
    watchAppInput(run.stop);

    // Dereferenced without a test, so it counts on receive coming back only with a signal when it
    // is given no limit.
    int signal = *run.stop.receive();
    StopRoutingSignals();
    events::Emit("stopping", kStoppingMessage);
    log.info().msg("Semnal primit: " + SignalName(signal) + ". Se opreste driverul...");
    stopCloud(run, cloud, cloudDone);
    // Cancelled before the wait for the device, so the loop is told to stop taking receipts while
    // the stop is trying to get the lock.
    scan.cancel();
    bool serverLeft = shutdownHTTPServer(server, log);
    bool appServerLeft = shutdownHTTPServer(appServer, log);
    DeviceIdle device = waitForDeviceIdle(run.lockPath, run.idleLimit, log, *run.clock);
    // Unlike the embedded run, the release is handed to onReturn, so the lock is still held while
    // the remaining steps here run.
    run.onReturn.push_back(device.release);
    closeDeviceForTheStop(run, device, log);
    closeHTTPServer(server, log, serverLeft);
    closeHTTPServer(appServer, log, appServerLeft);
    log.info().msg("Driver oprit cu succes.");
    Discard(events::Flush(kRunFinalEventsLimit),
            "lines not out by the limit are lost with the process");
    return RunEnd{0, false};
}

RunEnd runSingleReceiptFile(RunModeContext &run, const CommandLine &commandLine) {
    const Logger &log = run.logger;
    if (commandLine.noArguments()) {
        log.info().msg(
            "Nu exista fisier pentru comanda si nici driverul nu ruleaza in mod rezident.");
        return RunEnd{0, true};
    }
    auto file = commandLine.receiptFile();
    // There were arguments, but the first was an option, so there is no receipt to print and this
    // is no failure.
    if (!file)
        return RunEnd{0, false};
    auto extensions = run.cfg.GetPermittedExtensionList();
    if (!IsPermittedExtension(extensions, *file)) {
        log.fatal().msg("Fisier cu extensie nepermisa, extensiile permise sunt: " +
                        joinText(extensions, ", "));
        return RunEnd{1, true};
    }
    auto size = ReadFileSize(*file);
    if (!size.ok()) {
        log.fatal().err(size.error()).msg("Problema citire marime fisier bon");
        return RunEnd{1, true};
    }
    if (auto checked = VerificaMarimeFisierBon(*file, *size); !checked.ok()) {
        log.fatal().err(checked.error()).msg("Problema verificare marime fisier bon");
        return RunEnd{1, true};
    }
    // The connection timeout also limits the wait for the lock. With 1 second, attempts come at
    // about 100 to 900 ms, nine at the most, and the wake at 1000 ms gives up. With 0 no attempt
    // is made, as the pause comes before the test.
    auto deadline = run.clock->steadyNow() + std::chrono::seconds(run.cfg.GetConnectionTimeout());
    while (true) {
        run.clock->sleepFor(kReceiptLockTick);
        if (run.clock->steadyNow() >= deadline)
            break;
        std::string id = RandomString(9);
        log.info().msg("Receipt [" + id + "] - Trying to lock file for printing...");
        LockFile lock(run.lockPath);
        auto taken = lock.tryLock();
        if (!taken.ok()) {
            // A lock error is logged and tried again until the deadline, just as a busy device is,
            // only without the log line.
            log.error().err(taken.error()).msg("Receipt [" + id + "] - Eroare locking fisier bon");
            continue;
        }
        if (!*taken)
            continue;
        // The lock is passed on while held, so printing starts with the device reserved for this
        // process.
        run.parts.intake.printSingleReceiptFile(receiptContext(run), lock, id, *file);
        return RunEnd{0, true};
    }
    log.error().msg("Timeout: casa de marcat este ocupata de prea mult timp. Retrimiteti bonul.");
    return RunEnd{1, true};
}

RunEnd runSelectedMode(RunModeContext &run, const CommandLine &commandLine) {
    const Rulare &r = *run.cfg.Rulare;
    // Embedded is tested first and wins when both flags are set.
    if (r.Embedded)
        return runEmbedded(run);
    if (r.Rezident)
        return runResident(run);
    return runSingleReceiptFile(run, commandLine);
}

} // namespace morvane::cli
