#include "morvane/events/output.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <unistd.h>

namespace morvane::events {

bool WriteAll(int fd, std::string_view bytes) {
    if (fd < 0) {
        return false;
    }
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void IgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

} // namespace morvane::events
