// The once-a-day report of a newer driver release. It runs beside the run mode and never stops
// the driver: a failed check is only information, and a panic inside it only a warning.
#include <chrono>
#include <exception>

#include "morvane/cli/run_modes.h"
#include "morvane/settings.h"
#include "morvane/updater/updater.h"

namespace morvane::cli {

void reportNewVersion(const Context &ctx, const Logger &logger) {
    try {
        auto outcome =
            updater::CheckDaily(ctx, settings::kVersion, std::chrono::system_clock::now());
        const updater::DailyCheckResult &r = outcome.result;
        if (outcome.error) {
            logger.info().msg("Verificarea versiunii noi Morvane nu a reusit: " +
                              outcome.error->text());
        } else if (r.AlreadyChecked) {
            return;
        } else if (r.UpdateAvailable) {
            logger.warn().msg("Este disponibila o versiune noua Morvane: " + r.Latest +
                              " (instalata: " + r.Installed +
                              "). Pentru actualizare rulati scurtatura morvane_update sau "
                              "comanda morvane -update.");
        } else {
            logger.info().msg("Morvane este la zi (versiunea " + r.Installed + ").");
        }
    } catch (const std::exception &e) {
        logger.warn().msg(std::string("Verificarea versiunii noi Morvane s-a oprit: ") + e.what());
    } catch (...) {
        logger.warn().msg("Verificarea versiunii noi Morvane s-a oprit: unknown panic");
    }
}

void startNewVersionReport(const RunModeContext &run, const Context &cloud) {
    const Rulare &r = *run.cfg.Rulare;
    if (run.env.appMode || !(r.Rezident || r.Embedded) || !run.parts.reportNewVersion)
        return;
    // It ends with the run's cloud context; the run's tasks own it.
    run.tasks.add(TaskHandle([report = run.parts.reportNewVersion, cloud,
                              logger = run.logger](std::stop_token) { report(cloud, logger); }));
}

} // namespace morvane::cli
