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

constexpr std::string_view kOneShotReportsPart = "rapoartele casei de marcat";

Status notBuiltReport() { return Error(NotBuiltText(kOneShotReportsPart)); }

// Ends the run (exit code 1) after a stop request that came while the one-shot work used the
// device: it stopped between two device commands; the device lock is given back before the end.
std::optional<int> endIfStopped(DriverState &d, std::optional<int> signal) {
    if (!signal)
        return std::nullopt;
    d.logger.info().msg("Semnal primit: " + SignalName(*signal) +
                        " in timpul comenzilor catre casa. Comanda s-a oprit intre doua comenzi "
                        "ale casei, casa de marcat a fost eliberata; driverul se opreste.");
    if (d.commandLock)
        UnlockFile(*d.commandLock, d.logger);
    if (d.startLock)
        UnlockFile(*d.startLock, d.logger);
    return 1;
}

// -s and -sn end the run once their text is shown.
std::optional<int> statusTexts(DriverState &d, const StopBetweenDeviceCommands &watch) {
    const OptionValues &v = d.options();
    if (v.s) {
        d.console.out(device::ShowDeviceStatusToCustomer(
                          *d.link, *d.info, device::StatusRunSettingsFromConfig(d.cfg)) +
                      "\n");
        return endIfStopped(d, watch.signal()).value_or(0);
    }
    if (v.sn) {
        // The network settings are named parameters of the device.
        if (d.link->family().hasNamedParameters())
            d.console.out(device::ShowDeviceNetworkStatusToCustomer(*d.link) + "\n");
        else
            d.console.out("Functie inexistenta pentru acest tip de echipament\n");
        return endIfStopped(d, watch.signal()).value_or(0);
    }
    return std::nullopt;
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

std::optional<int> runOneShotWork(DriverState &d) {
    // The watch of the start's connection; it ends when the one-shot work ends.
    StopBetweenDeviceCommands &watch = *d.startWatch;
    struct EndWatch {
        StopBetweenDeviceCommands &watch;
        ~EndWatch() { watch.end(); }
    } endWatch{watch};
    d.link->SetStopContext(watch.context());
    if (auto code = runCloudEnrollment(d))
        return code;
    if (auto code = statusTexts(d, watch))
        return code;
    zReportAtStart(d);
    if (auto code = endIfStopped(d, watch.signal()))
        return code;
    auto actions = HandleCommandsFromCommandLine(*d.link, *d.info, d.cfg, d.options(),
                                                 d.parts.operations, std::cout);
    if (auto code = endIfStopped(d, watch.signal()))
        return code;
    if (actions.carriedOut)
        return actions.exitCode();
    // The run mode takes the stop requests from here on; one that came meanwhile ends the run.
    if (auto code = endIfStopped(d, watch.end()))
        return code;
    d.link->SetStopContext(Context::Background());
    // The checks before a long run, also in a device-action run that asked for nothing.
    auto checks = RunChecksBeforeLongRun({d.cfg, d.link, d.info, d.logger, d.parts.checks});
    if (checks.notice)
        d.tasks.add(std::move(*checks.notice));
    if (checks.stop)
        return 1;
    // A device-action run that asked for nothing must not hold the device lock in a long run.
    if (d.commandLock) {
        UnlockFile(*d.commandLock, d.logger);
        return 0;
    }
    return std::nullopt;
}

} // namespace morvane::cli
