// The cost for the caller of one event line and of one log record, with the output off and
// on. Enabled outputs write to /dev/null, so the numbers are the caller's own work (an event
// line that finds the queue full is counted as lost, which is part of that work).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "morvane/core/clock.h"
#include "morvane/events/events.h"
#include "morvane/log/log.h"

namespace {

using namespace morvane;

int DevNull() {
    static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

void EmitLine(benchmark::State &state) {
    events::EventLines lines({state.range(0) != 0, DevNull(), nullptr});
    const events::Fields fields{{"mode", "embedded"}, {"http_port", 8080}};
    for (auto _ : state) {
        lines.emit("ready", "Driver pornit", fields);
    }
    (void)lines.flush(std::chrono::seconds(5));
    state.SetLabel(state.range(0) != 0 ? "on" : "off");
}
BENCHMARK(EmitLine)->Arg(0)->Arg(1);

void LogRecord(benchmark::State &state) {
    int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Logger logger = NewLogger(LogLevel::Info, {DevNull(), file, false});
    const bool enabled = state.range(0) != 0;
    const Error err("problema deschidere port serial: no such file or directory");
    for (auto _ : state) {
        (enabled ? logger.info() : logger.debug())
            .str("port", "COM1")
            .i64("baud", 115200)
            .err(err)
            .msg("Conectare esuata");
    }
    state.SetLabel(enabled ? "enabled level" : "disabled level");
}
BENCHMARK(LogRecord)->Arg(0)->Arg(1);

} // namespace
