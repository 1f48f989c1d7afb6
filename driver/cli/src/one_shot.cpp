// The one-shot work with the device once it is connected: the status texts, the Z report the
// device asks for at start, and the command-line device actions.
#include <iostream>

#include "driver_state.h"
#include "morvane/cli/app_mode.h"
#include "morvane/cli/long_run_checks.h"
#include "morvane/cli/shutdown.h"
#include "morvane/device/status_texts.h"

namespace morvane::cli {

namespace {

constexpr std::string_view kReportsPart = "rapoartele casei de marcat";

Status notBuiltReport() { return Error(NotBuiltText(kReportsPart)); }

// Ends the process after a stop request that came while the one-shot work used the device: it
// stopped between two device commands; the device lock is given back before the end.
void endIfStopped(DriverState &d, std::optional<int> signal) {
    if (!signal)
        return;
    d.logger.info().msg("Semnal primit: " + SignalName(*signal) +
                        " in timpul comenzilor catre casa. Comanda s-a oprit intre doua comenzi "
                        "ale casei, casa de marcat a fost eliberata; driverul se opreste.");
    if (d.commandLock)
        UnlockFile(*d.commandLock, d.logger);
    if (d.startLock)
        UnlockFile(*d.startLock, d.logger);
    exitDriver(1);
}

void statusTexts(DriverState &d, const StopBetweenDeviceCommands &watch) {
    const OptionValues &v = d.options();
    if (v.s) {
        d.console.out(device::ShowDeviceStatusToCustomer(
                          *d.link, *d.info, device::StatusRunSettingsFromConfig(d.cfg)) +
                      "\n");
        endIfStopped(d, watch.signal());
        exitDriver(0);
    }
    if (v.sn) {
        // The network settings are named parameters of the device.
        if (d.link->family().hasNamedParameters())
            d.console.out(device::ShowDeviceNetworkStatusToCustomer(*d.link) + "\n");
        else
            d.console.out("Functie inexistenta pentru acest tip de echipament\n");
        endIfStopped(d, watch.signal());
        exitDriver(0);
    }
}

// The Z report a device asks for before its next sale; on a device that offers it (Daisy)
// optionally the Z report by articles first. Neither failure stops the start.
void zReportAtStart(DriverState &d) {
    if (d.options().Z || !d.info->ZReportRequired || !d.cfg.SeDoresteTiparireaRaportuluiZAutomat())
        return;
    const Logger &log = d.logger;
    const DeviceOperations &ops = d.parts.operations;
    if (d.link->family().offersPluZReportBeforeZ() &&
        d.cfg.SeDoresteTiparireaRaportuluiPluInainteDeRaportZ()) {
        log.info().msg("Pornire printare raport PLU");
        auto plu = ops.printPluZReport ? ops.printPluZReport(*d.link) : notBuiltReport();
        if (!plu.ok())
            log.error()
                .err(plu.error())
                .msg("Problema la tiparirea raportului Z de produse automat");
        else
            log.info().msg("Raportul Z de produse a fost tiparit cu succes!");
    }
    log.info().msg("Pornire printare raport Z automat");
    auto z = ops.printZReport ? ops.printZReport(*d.link, *d.info, d.cfg) : notBuiltReport();
    if (!z.ok())
        log.error().err(z.error()).msg("Problema la tiparirea raportului Z automat");
    else
        log.info().msg("Raportul Z a fost tiparit cu succes!");
}

} // namespace

void runOneShotWork(DriverState &d) {
    StopBetweenDeviceCommands watch(d.stop);
    d.link->SetStopContext(watch.context());
    runCloudEnrollment(d);
    statusTexts(d, watch);
    zReportAtStart(d);
    endIfStopped(d, watch.signal());
    auto actions = HandleCommandsFromCommandLine(*d.link, *d.info, d.cfg, d.options(),
                                                 d.parts.operations, std::cout);
    endIfStopped(d, watch.signal());
    if (actions.carriedOut)
        exitDriver(actions.exitCode());
    // The run mode takes the stop requests from here on; one that came meanwhile ends the run.
    endIfStopped(d, watch.end());
    d.link->SetStopContext(Context::Background());
    // The checks before a long run, also in a device-action run that asked for nothing.
    if (RunChecksBeforeLongRun({d.cfg, d.link, d.info, d.logger, d.parts.checks}).stop)
        exitDriver(1);
    // A device-action run that asked for nothing must not hold the device lock in a long run.
    if (d.commandLock) {
        UnlockFile(*d.commandLock, d.logger);
        exitDriver(0);
    }
}

} // namespace morvane::cli
