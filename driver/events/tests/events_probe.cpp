// Emits one event line through the process-wide writer and flushes it; reports on standard
// error whether event lines are on. Exit code 3 when the flush ran out of time.
#include <chrono>
#include <cstdio>

#include "morvane/events/events.h"

int main() {
    using namespace std::chrono_literals;
    morvane::events::Emit("ready", "pornit", {{"mode", "embedded"}});
    bool flushed = morvane::events::Flush(10s);
    std::fprintf(stderr, "enabled=%d\n", morvane::events::Enabled() ? 1 : 0);
    return flushed ? 0 : 3;
}
