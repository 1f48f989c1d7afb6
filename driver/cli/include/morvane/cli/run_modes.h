// The long runs of the driver and their orderly stop: embedded (the main HTTP server) and
// resident (the scan loop and, when set, the FTP intake and the main HTTP server) until a stop
// request, and the single-receipt-file run that prints the file named on the command line once
// the device is free.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morvane/cli/command_line.h"
#include "morvane/cli/driver_parts.h"
#include "morvane/cli/shutdown.h"
#include "morvane/cli/stop_channel.h"
#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/logger.h"
#include "morvane/util/tasks.h"

namespace morvane::cli {

// Actions that run, last first, when the driver's run returns normally.
using Deferred = std::vector<std::function<void()>>;

// What a run mode works with; all of it was made by the start-up.
struct RunModeContext {
    const Config &cfg;
    const Environment &env;
    Logger logger;
    // The device link and the information read at start, owned with the start-up.
    std::shared_ptr<Link> link;
    std::shared_ptr<DeviceInformation> info;
    const DriverParts &parts;
    StopChannel &stop;
    // The once-guarded close of the device link.
    std::function<void()> closeDevice;
    Deferred &onReturn;
    // The owner of the run's background tasks, which the end of the driver's run stops.
    TaskGroup &tasks;
    std::string lockPath = device::kDeviceLockFile;
    Clock *clock = &RealClock();
    std::chrono::milliseconds idleLimit = DeviceIdleLimit();
};

// How a run ends: a normal return of the driver's run, or an exit of the process at once.
struct RunEnd {
    int code = 0;
    bool exit = false;
};

// The stop's close of the device link, once the wait for a receipt in progress is over and
// before the servers let their requests go: for good (Link::CloseForGood), so that a receipt
// still holding the device then is cut where it stands. Its call in flight ends and nothing
// more reaches the device (no resend, no reconnect, no cancel); its record stays for the next
// start, which settles it from the device.
void closeDeviceForTheStop(RunModeContext &run, const DeviceIdle &device, const Logger &log);

// The part of the driver a long run of this configuration needs but this build lacks.
std::optional<std::string> missingRunModePart(const Config &cfg, const CommandLine &commandLine,
                                              const DriverParts &parts);

// Embedded mode, from its start to the end of its stop order.
RunEnd runEmbedded(RunModeContext &run);
// Resident mode, from its start to the end of its stop order.
RunEnd runResident(RunModeContext &run);

// The new-version report of a resident or embedded run outside application mode: a background
// task that asks the release server at most once a day and logs the answer; it ends with
// `cloud` (the run's cloud context).
void startNewVersionReport(const RunModeContext &run, const Context &cloud);
void reportNewVersion(const Context &ctx, const Logger &logger);

// The run of a configuration that is neither resident nor embedded.
RunEnd runSingleReceiptFile(RunModeContext &run, const CommandLine &commandLine);

// The common start of every run mode, then the mode the configuration selects.
RunEnd runSelectedMode(RunModeContext &run, const CommandLine &commandLine);

} // namespace morvane::cli
