/*
 * Serves the desktop application until a stop request arrives. runAppServer starts the API server,
 * announces its port in the "ready" event and then blocks on the stop channel, which a signal or
 * the end of standard input can fill. The stop has a fixed order: the server is shut down, the
 * device gets time to become idle and is closed, and only then is the server closed and the hold
 * on the device released.
 */
#include "morvane/cli/app_mode.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "morvane/cli/command_line.h"
#include "morvane/cli/run_modes.h"
#include "morvane/cli/shutdown.h"
#include "morvane/core/discard.h"
#include "morvane/events/events.h"
#include "morvane/util/tasks.h"

namespace morvane::cli {

namespace {

constexpr std::chrono::seconds kFinalEventsLimit{2};

} // namespace

// End of file and a read error other than EINTR both end the loop. The bytes read are thrown away,
// since only the end of the input matters.
void stopWhenInputCloses(int fd, StopChannel &stop) {
    char buf[4096];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    stop.offer(SIGINT);
}

bool watchAppInput(StopChannel &stop) {
    if (!events::Enabled())
        return false;
    // Only the first call starts the watch, and the task keeps a reference to that call's channel,
    // which must therefore live as long as the task.
    static std::once_flag started;
    std::call_once(started, [&stop] {
        // The watch lives until standard input ends or the process ends: a read of standard
        // input cannot be stopped, so the process owns it.
        ProcessTasks().add(
            TaskHandle([&stop](std::stop_token) { stopWhenInputCloses(STDIN_FILENO, stop); }));
    });
    return true;
}

AppServerShutdown startAppAPI(const RunModeContext &run, events::Fields &ready) {
    if (!appAPIAvailable(run.env))
        return {};
    // This error stands when the build supplies no StartAppServer, so that case takes the same
    // warning path as a failed start.
    Result<AppServerRun> started = Error(NotBuiltText("API-ul aplicatiei Morvane"));
    if (run.parts.http.StartAppServer)
        started = run.parts.http.StartAppServer(run.cfg, *run.link, *run.info, run.env.appToken,
                                                run.logger);
    if (!started.ok()) {
        run.logger.warn().err(started.error()).msg("API-ul aplicatiei Morvane nu a pornit");
        return {};
    }
    ready["app_port"] = Json(started->port);
    return started->shutdown;
}

RunEnd runAppServer(RunModeContext &run) {
    const Logger &log = run.logger;
    events::Fields ready{{"mode", Json("app-server")},
                         {"model", Json(run.info->Name)},
                         {"serial_number", Json(run.info->SerialNumber)}};
    AppServerShutdown server = startAppAPI(run, ready);
    if (!server) {
        log.error().msg("API-ul aplicatiei Morvane nu a putut porni");
        run.closeDevice();
        return RunEnd{1, true};
    }
    events::Emit("ready", "Casa este pregătită pentru aplicație.", ready);
    watchAppInput(run.stop);

    Discard(run.stop.receive(), "any stop request ends the run the same way");
    // From here a second SIGINT or SIGTERM ends the process at once, even if the steps below are
    // still waiting.
    StopRoutingSignals();
    events::Emit("stopping");
    bool requestsLeft = shutdownHTTPServer(server, log);
    // A device request of the application that is still running holds the device lock.
    DeviceIdle device = waitForDeviceIdle(run.lockPath, run.idleLimit, log, *run.clock);
    closeDeviceForTheStop(run, device, log);
    closeHTTPServer(server, log, requestsLeft);
    device.release();
    Discard(events::Flush(kFinalEventsLimit),
            "lines not out by the limit are lost with the process");
    return RunEnd{0, false};
}

} // namespace morvane::cli
