// Raw output helpers shared by the event lines and the log outputs.
#pragma once

#include <string_view>

namespace morvane::events {

// Writes `bytes` to `fd`: one write call, continued only when the system takes part of the
// bytes or a signal interrupts it. False when the output failed.
bool WriteAll(int fd, std::string_view bytes);

// Ignores SIGPIPE for the whole process. The desktop application reads the driver's output
// through pipes; a reader that goes away must turn writes into errors, not end the driver.
void IgnoreSigpipe();

} // namespace morvane::events
