/*
 * Writes whole byte strings to a descriptor and ignores SIGPIPE, so a closed reader gives a failed
 * write.
 */
#include "morvane/events/output.h"

#include <csignal>
#include <mutex>

#include "morvane/util/posix.h"

namespace morvane::events {

bool WriteAll(int fd, std::string_view bytes) {
    return fd >= 0 && util::WriteEvery(fd, bytes) == 0;
}

void IgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

} // namespace morvane::events
