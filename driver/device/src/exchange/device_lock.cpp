/*
 * Waits for the device's lock file with a time limit and keeps a process-wide count of those
 * waiting, which other code reads through DeviceWaiters. Both wait functions register with
 * WaitForDevice, retry tryLock on a ticker and release their registration on every return. The
 * last function tells whether a receipt is waiting in the local folder.
 */
#include "morvane/device/device_lock.h"

#include <filesystem>
#include <memory>

#include "morvane/device/cloud_files.h"
#include "morvane/device/ticker.h"
#include "morvane/util/receipt_checks.h"

namespace morvane::device {

namespace {
std::atomic<int32_t> deviceWaiters{0};
} // namespace

int32_t DeviceWaiters() { return deviceWaiters.load(); }

// Adds one waiter and returns the function that takes it off. Nothing is released on destruction,
// so the caller must call it on each way out.
std::function<void()> WaitForDevice() {
    deviceWaiters.fetch_add(1);
    // Shared by copies of the returned function, so calling it twice, or through two copies,
    // lowers the count once.
    auto released = std::make_shared<std::atomic<bool>>(false);
    return [released] {
        if (!released->exchange(true))
            deviceWaiters.fetch_sub(1);
    };
}

// Tries at once, before the first tick. False means the limit passed or ctx was cancelled, without
// telling which; an error from tryLock ends the wait.
Result<bool> waitForLock(const Context &ctx, LockFile &handle, Clock::Duration limit,
                         Clock &clock) {
    auto release = WaitForDevice();
    auto giveUpAt = clock.steadyNow() + limit;
    detail::Ticker tick(clock, kLockRetryTick);
    for (;;) {
        auto taken = handle.tryLock();
        if (!taken.ok() || *taken) {
            release();
            return taken;
        }
        if (tick.wait(giveUpAt, &ctx) != detail::TickWait::Tick) {
            release();
            return false;
        }
    }
}

// Waits one tick before the first try, unlike waitForLock, and reports a timeout and a
// cancellation separately.
Result<ReceiptLockWait> waitForReceiptLock(const Context &ctx, LockFile &handle,
                                           Clock::Duration limit, Clock &clock) {
    auto release = WaitForDevice();
    auto giveUpAt = clock.steadyNow() + limit;
    detail::Ticker tick(clock, kLockRetryTick);
    for (;;) {
        switch (tick.wait(giveUpAt, &ctx)) {
        case detail::TickWait::Limit:
            release();
            return ReceiptLockWait::TimedOut;
        case detail::TickWait::Cancelled:
            release();
            return ReceiptLockWait::Cancelled;
        case detail::TickWait::Tick:
            break;
        }
        auto taken = handle.tryLock();
        if (!taken.ok()) {
            release();
            return taken.error();
        }
        if (*taken) {
            release();
            return ReceiptLockWait::Taken;
        }
    }
}

// A folder that cannot be resolved or opened counts as having no receipts.
bool localJournalReceiptsPending(const ReceiptScanSettings &cfg) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = fs::absolute(cfg.scanDir, ec);
    if (ec)
        return false;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return false;
    std::vector<std::string> extensions = cfg.extensions;
    if (extensions.empty())
        extensions = {".inp"};
    for (const auto &entry : it) {
        std::error_code entryError;
        // The intake takes regular files only: a link or a pipe named like a receipt stays in the
        // folder for good and must not hold the cloud's device reads back for ever.
        if (entry.symlink_status(entryError).type() != std::filesystem::file_type::regular)
            continue;
        std::string name = entry.path().filename().string();
        if (IsCommandFile(name) || !IsPermittedExtension(extensions, name))
            continue;
        auto size = fs::file_size(entry.path(), entryError);
        // The file may have vanished since it was listed; it is then skipped.
        if (entryError)
            continue;
        // The first receipt with an acceptable size settles the answer, so the rest are not
        // examined.
        if (VerificaMarimeFisierBon(entry.path().string(), static_cast<int64_t>(size)).ok())
            return true;
    }
    return false;
}

} // namespace morvane::device
