// The lock that keeps two applications' drivers off one data folder: an exclusive flock(2) on
// "morvane-driver.lock" in the data folder, taken by the application at its start and handed to
// every driver run that opens the device as its descriptor 3 (the one descriptor a child gets
// beside its standard streams). The lock belongs to the open file, so it stays held while the
// application or any driver it started still has it open: a driver that goes on after its
// application was killed (finishing a receipt) keeps it until it ends.
//
// An application that finds it held tries again every `retry` until it has it; until then the
// runs that open the device are refused (kDriverStartingOrStopping, register_mark.h). The
// application's instance lock
// ("morvane-app.lock") is another file and never reaches a child.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "morvane/app/owned_fd.h"
#include "morvane/util/tasks.h"

namespace morvane::app {

inline constexpr std::string_view kDriverLockName = "morvane-driver.lock";

struct DriverLockTiming {
    // How often a lock held elsewhere is tried again.
    std::chrono::milliseconds retry{500};
};

class DriverLock {
public:
    // Tries once at once; when the lock is held elsewhere (or the file cannot be opened yet) a
    // thread of its own tries again every `retry` until it has it.
    explicit DriverLock(std::string path, DriverLockTiming timing = {});
    // Ends the retries and lets the lock go (a driver that inherited it keeps holding it).
    ~DriverLock();
    DriverLock(const DriverLock &) = delete;
    DriverLock &operator=(const DriverLock &) = delete;

    // The descriptor that holds the lock (close-on-exec), or -1 while it is not held. Once held
    // it stays held, on the same descriptor, until the DriverLock goes.
    int fd() const { return fd_.load(std::memory_order_acquire); }
    bool held() const { return fd() >= 0; }
    const std::string &path() const { return path_; }

private:
    bool tryTake();

    std::string path_;
    DriverLockTiming timing_;
    OwnedFd held_;
    std::atomic<int> fd_{-1};
    TaskHandle retries_;
};

} // namespace morvane::app
