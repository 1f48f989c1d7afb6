// What the driver's run owns for the life of the process, and the steps of its start.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "morvane/cli/command_line.h"
#include "morvane/cli/console.h"
#include "morvane/cli/driver_parts.h"
#include "morvane/cli/run_modes.h"
#include "morvane/cli/shutdown.h"
#include "morvane/cli/stop_channel.h"
#include "morvane/config/config.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/util/lock_file.h"
#include "morvane/util/tasks.h"

namespace morvane::cli {

struct DriverState {
    DriverState(Console &console, const Environment &env, const DriverParts &parts,
                CommandLine commandLine, StopChannel &stop)
        : console(console), env(env), parts(parts), commandLine(std::move(commandLine)),
          stop(stop) {}

    Console &console;
    const Environment &env;
    const DriverParts &parts;
    const CommandLine commandLine;
    StopChannel &stop;

    // config.json existed when the driver started.
    bool configExisted = false;
    Config cfg;
    // config.json did not exist, or it carries the first-run marker.
    bool firstRun = false;

    Logger logger;
    // Our own handle on morvane.log, synced and closed at the end; -1 without a log file.
    int logFd = -1;
    // Ends the resource monitor and the daily clean-up when the run returns.
    Context background = Context::WithCancel(Context::Background());

    std::shared_ptr<Link> link;
    std::shared_ptr<DeviceInformation> info;
    // The device lock of a device-action run, held until the process ends.
    std::optional<LockFile> commandLock;
    // The device lock of any other run while its start uses the device, released before the
    // run mode starts.
    std::optional<LockFile> startLock;
    std::shared_ptr<OnceAction> deviceClose;
    // The stop watch from the opening of the device link to the end of the one-shot work.
    std::optional<StopBetweenDeviceCommands> startWatch;

    // Actions that run, last first, when the run returns normally.
    Deferred onReturn;
    // The background tasks of the start and of the run mode, stopped and waited for (within
    // kTasksStopLimit) once the deferred actions ended their contexts. A run that ends the
    // process at once leaves them to end with it.
    TaskGroup tasks;

    const OptionValues &options() const { return commandLine.values(); }
    bool resident() const { return cfg.Rulare->Rezident; }
    bool embedded() const { return cfg.Rulare->Embedded; }
};

// How long the end of a run waits for its background tasks after their contexts ended: they
// stop between two steps, and one held past every time limit ends with the process.
inline constexpr std::chrono::seconds kTasksStopLimit{1};

// The steps of the start, in their order. Those that may end the run give its exit code; Run
// alone turns it into the end of the process.
std::optional<int> prepareConfiguration(DriverState &d);
void startLogAndHousekeeping(DriverState &d);
// -start-config and -start-config-public: the configuration web server until a stop signal
// (the run then returns normally), or until its page asks for the end of the run: the exit code
// it gave, for a run that ends as it is.
std::optional<int> runConfigServerOnly(DriverState &d);
std::optional<int> connectDevice(DriverState &d);
// -s, -sn, the Z report at start and the device actions.
std::optional<int> runOneShotWork(DriverState &d);
// The run serves only the application API (-app-server): nothing of the one-shot work runs.
bool appServerRun(const DriverState &d);
// -cloud: the refusal of a configuration that cannot carry the cloud (exit code 2), and the
// enrollment or restore on the connected device, which ends the run.
std::optional<int> refuseCloudConfiguration(DriverState &d);
std::optional<int> runCloudEnrollment(DriverState &d);

// The part of the driver this run needs but this build lacks.
std::optional<std::string> missingPart(const DriverState &d);

} // namespace morvane::cli
