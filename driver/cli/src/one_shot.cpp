// The one-shot work with the device once it is connected: the status texts, the Z report the
// device asks for at start, and the command-line device actions.
#include <iostream>

#include "driver_state.h"
#include "morvane/cli/app_mode.h"
#include "morvane/device/status_texts.h"

namespace morvane::cli {

namespace {

constexpr std::string_view kReportsPart = "rapoartele casei de marcat";

Result<bool> notBuiltReport() { return Error(NotBuiltText(kReportsPart)); }

void statusTexts(DriverState &d) {
    const OptionValues &v = d.options();
    if (v.s) {
        d.console.out(device::ShowDeviceStatusToCustomer(
                          *d.link, *d.info, device::StatusRunSettingsFromConfig(d.cfg)) +
                      "\n");
        exitDriver(0);
    }
    if (v.sn) {
        if (d.cfg.EsteEchipamentDatecs())
            d.console.out(device::ShowDeviceNetworkStatusToCustomer(*d.link) + "\n");
        else
            d.console.out("Functie inexistenta pentru acest tip de echipament\n");
        exitDriver(0);
    }
}

// The Z report a device asks for before its next sale; on a Daisy device optionally the Z
// report by articles first. Neither failure stops the start.
void zReportAtStart(DriverState &d) {
    if (d.options().Z || !d.info->ZReportRequired || !d.cfg.SeDoresteTiparireaRaportuluiZAutomat())
        return;
    const Logger &log = d.logger;
    const DeviceOperations &ops = d.parts.operations;
    if (d.cfg.EsteEchipamentDaisy() && d.cfg.SeDoresteTiparireaRaportuluiPluInainteDeRaportZ()) {
        log.info().msg("Pornire printare raport PLU");
        auto plu = ops.printPluZReport ? ops.printPluZReport(*d.link) : notBuiltReport();
        if (!plu.ok())
            log.error()
                .err(plu.error())
                .msg("Problema la tiparirea raportului Z de produse automat");
        else if (*plu)
            log.info().msg("Raportul Z de produse a fost tiparit cu succes!");
    }
    log.info().msg("Pornire printare raport Z automat");
    auto z = ops.printZReport ? ops.printZReport(*d.link, *d.info, d.cfg) : notBuiltReport();
    if (!z.ok())
        log.error().err(z.error()).msg("Problema la tiparirea raportului Z automat");
    else if (*z)
        log.info().msg("Raportul Z a fost tiparit cu succes!");
}

} // namespace

void runOneShotWork(DriverState &d) {
    runCloudEnrollment(d);
    statusTexts(d);
    zReportAtStart(d);
    auto actions = HandleCommandsFromCommandLine(*d.link, *d.info, d.cfg, d.options(),
                                                 d.parts.operations, std::cout);
    if (actions.carriedOut)
        exitDriver(actions.exitCode());
    // A device-action run that asked for nothing must not hold the device lock in a long run.
    if (d.commandLock) {
        UnlockFile(*d.commandLock, d.logger);
        exitDriver(0);
    }
}

} // namespace morvane::cli
