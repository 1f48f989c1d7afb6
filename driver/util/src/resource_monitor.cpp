/*
 * Samples the process's threads, heap, stack and resident memory and logs them at a fixed period
 * from a background task. TakeResourceSample combines the allocator's own counters with values
 * from /proc/self/status, and MonitorResources keeps the previous sample so that writeRecord can
 * work out a growth rate between two. The task ends through the Context it is given.
 */
#include "morvane/util/resource_monitor.h"

#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace morvane {

namespace {

constexpr double kMonitorBytesPerMb = 1024.0 * 1024.0;

// The number of a "Key:   1234 kB" or "Key: 7" line of /proc/self/status.
std::optional<unsigned long long> statusField(std::string_view line, std::string_view key) {
    if (!line.starts_with(key))
        return std::nullopt;
    size_t at = line.find_first_not_of(" \t", key.size());
    if (at == std::string_view::npos)
        return std::nullopt;
    unsigned long long value = 0;
    // Parsing stops at the first character that is no digit, so "VmRSS:   5120 kB" gives 5120 and
    // the unit is left to the caller.
    auto parsed = std::from_chars(line.data() + at, line.data() + line.size(), value);
    if (parsed.ec != std::errc())
        return std::nullopt;
    return value;
}

void readProcStatus(ResourceSample &s) {
    std::FILE *f = std::fopen("/proc/self/status", "re");
    if (!f)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (auto threads = statusField(line, "Threads:"))
            s.threads = static_cast<int64_t>(*threads);
        else if (auto stack = statusField(line, "VmStk:"))
            s.stackInUse = *stack * 1024;
        else if (auto resident = statusField(line, "VmRSS:"))
            s.residentBytes = *resident * 1024;
    }
    std::fclose(f);
    if (s.threads < 1)
        s.threads = 1;
}

void writeRecord(const Logger &logger, const ResourceSample &prev, const ResourceSample &now) {
    double elapsed = std::chrono::duration<double>(now.at - prev.at).count();
    // Only net growth counts: 10 MB more after 5 seconds gives a rate of 2.0, and a heap that
    // shrank gives 0.
    double grown =
        now.heapInUse > prev.heapInUse ? static_cast<double>(now.heapInUse - prev.heapInUse) : 0.0;
    double allocRate = elapsed > 0 ? grown / kMonitorBytesPerMb / elapsed : 0.0;
    logger.info()
        .i64("threads", now.threads)
        .f64("heap_in_use_mb", static_cast<double>(now.heapInUse) / kMonitorBytesPerMb)
        .u64("heap_objects", 0)
        .f64("stack_in_use_mb", static_cast<double>(now.stackInUse) / kMonitorBytesPerMb)
        .f64("sys_mem_mb", static_cast<double>(now.residentBytes) / kMonitorBytesPerMb)
        .f64("alloc_rate_mb_sec", allocRate)
        .f64("gc_rate_sec", 0.0)
        .u64("gc_count", 0)
        .f64("gc_pause_ms", 0.0)
        .msg("Resource Monitor");
}

} // namespace

ResourceSample TakeResourceSample(Clock &clock) {
    ResourceSample s;
    s.at = clock.steadyNow();
    struct mallinfo2 mi = mallinfo2();
    // Blocks the allocator maps with mmap are counted apart in hblkhd, so both are needed for the
    // bytes in use.
    s.heapInUse = mi.uordblks + mi.hblkhd;
    readProcStatus(s);
    return s;
}

// The clock is held by reference and must outlive the task. The task ignores its stop token, so
// the Context has to be done before the handle is dropped, or the handle's destructor waits on the
// join.
TaskHandle MonitorResources(Context stop, std::chrono::nanoseconds period, Logger logger,
                            Clock &clock) {
    return TaskHandle(
        [stop = std::move(stop), period, logger = std::move(logger), &clock](std::stop_token) {
            ResourceSample prev = TakeResourceSample(clock);
            while (clock.sleepFor(std::chrono::duration_cast<Clock::Duration>(period), &stop) &&
                   !stop.done()) {
                ResourceSample now = TakeResourceSample(clock);
                writeRecord(logger, prev, now);
                prev = now;
            }
        });
}

} // namespace morvane
