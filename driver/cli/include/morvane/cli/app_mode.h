// What application mode adds to the driver's own runs: the end of standard input as a stop
// request, the application API beside a long run, and the run that serves only that API
// (-app-server). (The short wait for pending event lines before an exit, so that the desktop
// application sees the events that came before it, is Run's, at each of its ends.)
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "morvane/cli/driver_parts.h"
#include "morvane/cli/stop_channel.h"
#include "morvane/core/result.h"
#include "morvane/events/events.h"

namespace morvane::cli {

struct RunModeContext;
struct RunEnd;

// How a task other than the run's own asks for the end of the run with an exit code (a stop
// request while the device is being connected, the configuration page's exit button): the run
// then returns that code through Run. Tests give their own.
using ExitFunction = std::function<void(int code)>;

// Reads and discards `fd` until it ends or a read fails, then offers the interrupt signal to
// the channel (dropped when the channel is full).
void stopWhenInputCloses(int fd, StopChannel &stop);

// In application mode starts, once per process, the task that watches standard input with
// stopWhenInputCloses. Answers whether application mode is on; outside it does nothing.
bool watchAppInput(StopChannel &stop);

// The stop of a running server; empty for no server.
using AppServerShutdown = ServerShutdown;

// Starts the application API when it is available (application mode with a token) and adds
// its port to `ready` as "app_port". A failed start is logged as the warning "API-ul
// aplicatiei Morvane nu a pornit" with its error, and the run goes on without it.
AppServerShutdown startAppAPI(const RunModeContext &run, events::Fields &ready);

// The run of -app-server, once the device information is read: only the application API,
// until standard input ends or a stop signal comes, then its orderly stop. An API that cannot
// start ends the process with exit code 1 after the device link was closed.
RunEnd runAppServer(RunModeContext &run);

} // namespace morvane::cli
