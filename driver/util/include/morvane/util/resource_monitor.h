// The periodic log record of the process's resource use.
#pragma once

#include <chrono>
#include <cstdint>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/util/tasks.h"

namespace morvane {

// One reading of the process's figures.
struct ResourceSample {
    Clock::SteadyTime at;
    int64_t threads = 1;        // "Threads:" of /proc/self/status
    uint64_t heapInUse = 0;     // mallinfo2: bytes in use, arenas and mapped chunks
    uint64_t stackInUse = 0;    // "VmStk:" of /proc/self/status
    uint64_t residentBytes = 0; // "VmRSS:" of /proc/self/status
};

ResourceSample TakeResourceSample(Clock &clock);

// Starts the monitor task and returns at once. Every `period` (slept on `clock`) until `stop`
// ends it writes the info record "Resource Monitor" with "threads", "heap_in_use_mb",
// "heap_objects", "stack_in_use_mb", "sys_mem_mb", "alloc_rate_mb_sec", "gc_rate_sec",
// "gc_count" and "gc_pause_ms". The C++ heap keeps no running total of allocations nor a count
// of live objects, so "alloc_rate_mb_sec" is the growth of the heap in use per second (0 when
// it shrank) and "heap_objects" is 0; there is no garbage collector, so the three "gc_" figures
// are 0. "sys_mem_mb" is the resident set. `clock` must outlive the task.
TaskHandle MonitorResources(Context stop, std::chrono::nanoseconds period, Logger logger,
                            Clock &clock = RealClock());

} // namespace morvane
