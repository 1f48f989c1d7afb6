// What application mode adds to the driver's own runs: the end of standard input as a stop
// request, and the short wait for pending event lines before any exit so that the desktop
// application sees the events that came before it.
#pragma once

#include <functional>

#include "morvane/cli/stop_channel.h"

namespace morvane::cli {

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

} // namespace morvane::cli
