#include "morvane/cli/app_mode.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "morvane/events/events.h"

namespace morvane::cli {

void exitDriver(int code) {
    (void)events::Flush(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::_Exit(code);
}

void stopWhenInputCloses(int fd, StopChannel &stop) {
    char buf[4096];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    stop.offer(SIGINT);
}

bool watchAppInput(StopChannel &stop) {
    if (!events::Enabled())
        return false;
    static std::once_flag started;
    std::call_once(started, [&stop] {
        // The watch lives until standard input ends or the process ends.
        std::thread([&stop] { stopWhenInputCloses(STDIN_FILENO, stop); }).detach();
    });
    return true;
}

} // namespace morvane::cli
