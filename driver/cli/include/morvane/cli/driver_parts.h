// The components the driver's start-up hands work to. Each is a function, so that the start-up
// is written once and a build that lacks a component says on standard error which part it
// misses (exit code 2) instead of doing something else.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "morvane/cli/device_actions.h"
#include "morvane/cli/long_run_checks.h"
#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/events/cloud_command_slot.h"
#include "morvane/util/lock_file.h"

namespace morvane::cli {

// What the receipt-file intake shares with a run: the configuration, the device link and the
// information read at start, and the absolute executed and response folders.
struct ReceiptRunContext {
    const Config &cfg;
    Logger logger;
    Link &link;
    DeviceInformation &info;
    std::string executedDir;
    std::string responseDir;
};

// The receipt-file intake.
struct ReceiptIntake {
    // The resident scan loop: one pass every 300 ms over the scan directory, each receipt file
    // under the device lock, until `scan` ends. Runs in the caller's task.
    std::function<void(const ReceiptRunContext &, const Context &scan, CloudCommandSlot &)>
        printRezidentReceiptFiles;
    // One round of the FTP intake every `period` until `scan` ends. Runs in the caller's task.
    std::function<void(const Context &scan, Clock::Duration period, const Config &, const Logger &)>
        VerifyFilesInFTPFolder;
    // Prints the receipt file of a single-receipt-file run; `lock` holds the device lock, which
    // it releases in every case.
    std::function<void(const ReceiptRunContext &, LockFile &lock, const std::string &receiptId,
                       const std::string &path)>
        printSingleReceiptFile;
    // Puts right, or tells about, what a killed run left half done in the intake's folders
    // (result files not yet in place, printed receipts not yet moved out of the scan
    // directory, FTP downloads); before the two below.
    std::function<void(const Config &, const Logger &)> recoverInterruptedReceipts;
    // Deletes the cloud command files an earlier run left in the scan directory.
    std::function<void(const std::string &scanDir, const Logger &)> removeLeftoverCloudFiles;
    // Logs every receipt an earlier run took for printing and left without an outcome.
    std::function<void(const std::string &scanDir, const Logger &)> reportTakenReceipts;
    // Settles against the device every receipt that a killed run left in progress (or whose
    // outcome a device that stopped answering left unknown), writing the response file it
    // proves; at the start, under the device lock, before anything is printed.
    std::function<void(Link &, DeviceInformation &, const Config &, const Logger &)>
        settleUnfinishedReceipts;
};

// A running server as the stop order sees it: its graceful shutdown within a limit, after which
// requests still at work on the device carry on; and, once the device is idle (or the receipt
// still on it was cut), the close of what is left within a limit (none: the end of the server
// closes it).
struct ServerShutdown {
    std::function<Status(std::chrono::milliseconds limit)> shutdown;
    // Gives whether the requests left ended within the limit.
    std::function<bool(std::chrono::milliseconds limit)> close;
    explicit operator bool() const { return static_cast<bool>(shutdown); }
};

// A running application API: its shutdown and the loopback port it listens on.
struct AppServerRun {
    ServerShutdown shutdown;
    int port = 0;
};

// The HTTP servers.
struct HttpServers {
    // Starts the main HTTP server and returns at once; it serves in a task of its own, and a
    // server that cannot listen ends the driver with a fatal record.
    std::function<ServerShutdown(const Config &, Link &, DeviceInformation &, const Logger &)>
        StartHttpServer;
    // Starts the application API on the loopback address with the application's token and
    // returns once it listens; an error when it cannot start (nothing keeps running then).
    std::function<Result<AppServerRun>(const Config &, Link &, DeviceInformation &,
                                       const std::string &token, const Logger &)>
        StartAppServer;
};

// The cloud of a resident or embedded run.
struct CloudRuntime {
    // Starts the cloud's tasks for an enrolled device, ending with `cloud`; gives the signal
    // that ends once they all ended, or none when the cloud could not start (it logged why).
    // The commands that run in process keep the link and the information as long as the cloud.
    std::function<std::optional<Context>(const Context &cloud, std::shared_ptr<Link>,
                                         std::shared_ptr<DeviceInformation>, const Config &,
                                         std::shared_ptr<CloudCommandSlot>, const Logger &)>
        Launch;
    // Cancels the cloud and waits for its tasks within the stop's bounds.
    std::function<void(const std::function<void()> &cancel, const std::optional<Context> &done,
                       const Logger &)>
        Stop;
    // Whether the monthly export of `month` ("YYYY-MM") at start is left to the cloud archive.
    std::function<bool(const Context &, const DeviceInformation &, const Config &,
                       const std::string &month, const Logger &)>
        SkipLegacyXmlExport;
    // Settles against the device every remote command that a killed run left started without
    // a result, storing the result the device proves; at the start of a driver that runs the
    // cloud, right after the receipts' settling, before anything is printed.
    std::function<void(Link &, const DeviceInformation &, const Config &, const Logger &)>
        settleStartedCommands;
};

// The configuration web server of a -start-config run.
struct ConfigServerPart {
    // Starts the server on port 8585 (every address when public) and returns at once; a page
    // action that ends the server asks for the end of the run through `exit`.
    std::function<ServerShutdown(Config &, bool publicServer, const Logger &,
                                 std::function<void(int)> exit)>
        StartConfigHttpServer;
};

struct DriverParts {
    DeviceOperations operations;
    ReceiptIntake intake;
    HttpServers http;
    CloudRuntime cloud;
    ConfigServerPart configServer;
    // The once-a-day check for a newer release in resident and embedded runs; it logs the
    // answer and ends with the context it is given. Empty: no check.
    std::function<void(const Context &, const Logger &)> reportNewVersion;
    // The checks before a long run; without a cloud archive every month is exported at start.
    LongRunChecks checks;
};

// The parts this build contains.
DriverParts BuiltParts();

} // namespace morvane::cli
