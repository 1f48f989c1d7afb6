// What application mode adds to the driver's own runs: the end of standard input as a stop
// request, the short wait for pending event lines before any exit so that the desktop
// application sees the events that came before it, the application API beside a long run, and
// the run that serves only that API (-app-server).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "morvane/cli/stop_channel.h"
#include "morvane/core/result.h"
#include "morvane/events/events.h"

namespace morvane::cli {

struct RunModeContext;
struct RunEnd;

// Ends the process with `code` after pending event lines had up to 1 s to leave. None of the
// clean-up of a normal return runs. The run's own steps return their exit code to Run instead;
// this is for an end decided on another thread while the run's thread waits in a call it cannot
// leave (a stop signal during the device connection, the configuration page's exit button).
[[noreturn]] void exitDriver(int code);

// How the start-up and the run modes end the process; tests give their own.
using ExitFunction = std::function<void(int code)>;

// Reads and discards `fd` until it ends or a read fails, then offers the interrupt signal to
// the channel (dropped when the channel is full).
void stopWhenInputCloses(int fd, StopChannel &stop);

// In application mode starts, once per process, the task that watches standard input with
// stopWhenInputCloses. Answers whether application mode is on; outside it does nothing.
bool watchAppInput(StopChannel &stop);

// The shutdown of a running server within a limit; empty for no server.
using AppServerShutdown = std::function<Status(std::chrono::milliseconds limit)>;

// Starts the application API when it is available (application mode with a token) and adds
// its port to `ready` as "app_port". A failed start is logged as the warning "API-ul
// aplicatiei Morvane nu a pornit" with its error, and the run goes on without it.
AppServerShutdown startAppAPI(const RunModeContext &run, events::Fields &ready);

// The run of -app-server, once the device information is read: only the application API,
// until standard input ends or a stop signal comes, then its orderly stop. An API that cannot
// start ends the process with exit code 1 after the device link was closed.
RunEnd runAppServer(RunModeContext &run);

} // namespace morvane::cli
