// The device lock: one exclusive advisory lock on "morvane.lock" in the working directory,
// taken with a fresh handle at each use, that every user of the device holds for a whole
// operation; the count of this process's users waiting for it; and whether receipt files wait
// in the scan directory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/result.h"
#include "morvane/util/lock_file.h"

namespace morvane::device {

// The lock file, relative to the working directory.
inline constexpr const char *kDeviceLockFile = "morvane.lock";
// A waiting acquisition tries again on this tick.
inline constexpr std::chrono::milliseconds kLockRetryTick{100};

// The count of device users of this process waiting for the device lock (`deviceWaiters`).
int32_t DeviceWaiters();

// Counts one more waiter at once; the release operation counts it off the first time it is
// called and does nothing later, so it may be called explicitly and on every way out.
std::function<void()> WaitForDevice();

// Takes the lock on `handle`: one try at once, then one every 100 ms until `limit` passed or
// `ctx` ended. True when taken (release it with UnlockFile); false when it stayed busy; an error
// when the lock file could not be opened or locked. Counted as a waiter while it waits.
Result<bool> waitForLock(const Context &ctx, LockFile &handle, Clock::Duration limit,
                         Clock &clock = RealClock());

// How the wait of a JSON sale receipt for the device lock ended.
enum class ReceiptLockWait { Taken, TimedOut, Cancelled };

// The sale receipt's own wait: counted as a waiter until it ends; no try at once, the first on
// the first tick (100 ms after the start), then one per tick, until `limit` passed or `ctx`
// ended. An error when a try fails.
Result<ReceiptLockWait> waitForReceiptLock(const Context &ctx, LockFile &handle,
                                           Clock::Duration limit, Clock &clock = RealClock());

// What the device code reads of the run and scan settings.
struct ReceiptScanSettings {
    bool rezident = false;
    // The scan directory, absolute.
    std::string scanDir;
    // The permitted receipt extensions (".inp" when empty).
    std::vector<std::string> extensions;
};

// True when at least one receipt file waits in the scan directory: a file (not a directory,
// not a cloud command file) with a permitted extension and a size within the receipt limit.
bool localJournalReceiptsPending(const ReceiptScanSettings &cfg);

} // namespace morvane::device
