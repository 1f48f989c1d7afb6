// A device request while the driver is stopped: the driver program run once with "-app-server",
// which opens the device and serves only the application API; the one request sent to the port
// its "ready" announces; then the end of its input (its stop), a kill when it has not ended in
// time, and the Operation mark let go. Its output only finds the port and, when it fails before
// "ready", words the reason; it never reaches the supervised driver's log, listener or page.
//
// The run owns its child and its two readers: the readers drain both streams to their end (a
// chatty driver never stalls on a full pipe) and are joined once the child's process group has
// ended; a process the driver left holding a stream keeps a reader no longer than the wait for
// the readers.
#pragma once

#include <chrono>
#include <string>

#include "morvane/app/driver_api.h"
#include "morvane/app/register_mark.h"
#include "morvane/core/result.h"

namespace morvane::app {

struct AppServerTiming {
    // From the start to "ready".
    std::chrono::milliseconds ready{90000};
    // From the end of its input to the kill, and the look at its end meanwhile.
    std::chrono::milliseconds exitGrace{75000};
    std::chrono::milliseconds exitPoll{50};
    // How long the readers may go on after the child's group has ended: before "ready" the reason
    // is taken from their lines only then, as the driver's last error line may still be in the
    // pipe of standard error when standard output has ended.
    std::chrono::milliseconds readersAfterExit{2000};
};

// The run. `guard` holds the Operation mark; it is let go when the run ends, after its child has.
// `driver_lock` (when not -1) is handed to the child as its descriptor 3.
// Errors: "Driverul nu a putut porni: {}"; "Casa nu a putut fi pregătită: {}" (the driver's
// reason, "Driverul nu a pornit API-ul aplicației." for a "ready" without a usable "app_port");
// the texts of send_driver_api_request.
Result<DriverApiResponse>
run_app_server_request(const std::string &program, const std::string &working_dir,
                       const std::string &token, const DeviceRequest &request, RegisterGuard guard,
                       const AppServerTiming &timing = {}, const DriverApiOptions &api = {},
                       int driver_lock = -1);

} // namespace morvane::app
