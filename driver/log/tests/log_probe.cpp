// Sets up the driver's logger in the working directory as start-up does and writes records.
//   levels: one record per level below fatal, at the debug level; exit 0.
//   fatal:  200 event lines of about 1 KiB (more than a pipe holds), then a fatal record (the
//           process ends with exit code 1).
#include <cstdio>
#include <string>
#include <string_view>

#include "morvane/events/events.h"
#include "morvane/log/log.h"

int main(int argc, char **argv) {
    using namespace morvane;
    std::string_view mode = argc > 1 ? argv[1] : "";
    auto fd = OpenLogFile();
    Logger logger = InitializeNewLoggerWithConfig(LogLevel::Debug, fd.ok() ? *fd : -1);
    logger.addHook(flushEventsOnFatal);
    if (mode == "levels") {
        logger.debug().str("port", "COM1").msg("depanare");
        logger.info().i64("n", 3).msg("informatie");
        logger.warn().msg("avertisment");
        logger.error().err(Error("nu merge")).str("port", "COM 2").msg("eroare");
        return 0;
    }
    if (mode == "fatal") {
        const std::string padding(1000, '.');
        for (int i = 0; i < 200; ++i) {
            events::Emit("tick", "", {{"n", i}, {"padding", padding}});
        }
        logger.fatal().err(Error("port inchis")).msg("oprire fortata");
        return 5;
    }
    return 2;
}
