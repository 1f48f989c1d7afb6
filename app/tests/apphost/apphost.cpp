// morvane-apphost: the application's core without its window, as a process of its own that a test
// can kill. It builds AppCore for the driver program and working folder of its two arguments,
// starts the driver, writes "start: ok" (or "start: " and the refusal) and then every state of the
// driver as one line of JSON on standard output, and stops the driver when its standard input
// ends.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "morvane/app/app_core.h"

namespace {

void writeLine(const std::string &text) {
    std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

int main(int argc, char **argv) {
    using namespace morvane;
    using namespace morvane::app;
    if (argc != 3) {
        std::fputs("usage: morvane-apphost DRIVER FOLDER\n", stderr);
        return 2;
    }
    AppCore core(AppCoreOptions{argv[1], argv[2],
                                "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",
                                [](const SupervisorMessage &m) {
                                    if (m.kind == SupervisorMessage::Kind::State)
                                        writeLine(WriteJson(DriverStateJson(m.state)).valueOr("?"));
                                }});
    auto started = core.driver_start();
    writeLine("start: " + (started.ok() ? std::string("ok") : started.error().text()));
    char buf[256];
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    core.supervisor().stop_driver();
    return 0;
}
