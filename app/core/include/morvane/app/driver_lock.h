// The lock that keeps two applications' drivers off one data folder: an exclusive flock(2) on
// "morvane-driver.lock" in the data folder, taken by the application at its start and handed to
// every driver run that opens the device as its descriptor 3 (the one descriptor a child gets
// beside its standard streams). The lock belongs to the open file, so it stays held while the
// application or any driver it started still has it open: a driver that goes on after its
// application was killed (finishing a receipt) keeps it until it ends.
//
// An application that does not have it tries again every `retry` until it has it; until then the
// runs that open the device are refused: while another holds it with kDriverStartingOrStopping
// (register_mark.h), while its file cannot be opened (a read-only data folder, one of another
// user) with a text of its own that names the folder and the system's reason. The application's
// instance lock ("morvane-app.lock") is another file and never reaches a child.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/app/driver_state.h"
#include "morvane/app/owned_fd.h"
#include "morvane/app/ranked_mutex.h"
#include "morvane/core/result.h"
#include "morvane/util/tasks.h"

namespace morvane::app {

inline constexpr std::string_view kDriverLockName = "morvane-driver.lock";

struct DriverLockTiming {
    // How often a lock that is not held is tried again.
    std::chrono::milliseconds retry{500};
};

class DriverLock {
public:
    // Tries once at once; when the lock is held elsewhere (or its file cannot be opened yet) a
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

    // What keeps a driver from starting: nothing once held, else the last try's outcome.
    std::optional<DriverLockProblem> problem() const;
    // The descriptor for a run that opens the device, or the refusal while it is not held.
    Result<int> for_device_run() const;

    // Called on the retry thread after each change of problem() (with no lock of the caller's
    // held); nullptr ends the calls, and returns once a call under way has ended.
    void set_listener(std::function<void()> listener);

private:
    bool tryTake();

    std::string path_;
    DriverLockTiming timing_;
    OwnedFd held_;
    std::atomic<int> fd_{-1};

    // The last try's problem; the listener and its calls.
    mutable RankedMutex problemMu_{LockRank::DriverLockProblem, "driver lock's problem"};
    std::optional<DriverLockProblem> problem_;
    RankedMutex listenerMu_{LockRank::DriverLockListener, "driver lock's listener"};
    std::function<void()> listener_;

    TaskHandle retries_;
};

} // namespace morvane::app
