// The lock order of the desktop application, written down once. Every mutex that another may be
// taken under carries its rank; a thread takes them only in rising rank, and a lock taken out of
// order ends the process at once with both names, so a wrong order shows in the first test that
// runs it instead of as a rare deadlock:
//
//   0. the driver lock's listener (DriverLock), held while it tells the Supervisor of a change
//   1. the register mark (RegisterMark)
//   2. the supervisor's state (Supervisor: driver state, log ring, process, input, counter)
//   3. the process handle of one driver child (DriverProcess)
//   4. the event pump's queue (EventPump), which the supervisor's listener takes while the state
//      is held
//   5. the driver lock's last problem (DriverLock), read into the state the Supervisor gives
//
// The application settings' mutex is never nested: nothing is taken while it is held, and it is
// never taken while another ranked mutex is held.
#pragma once

#include <mutex>

namespace morvane::app {

enum class LockRank : int {
    DriverLockListener = 0,
    RegisterMark = 1,
    DriverState = 2,
    DriverProcess = 3,
    PumpQueue = 4,
    DriverLockProblem = 5,
    // Taken alone, and nothing under it.
    Settings = 100,
};

class RankedMutex {
public:
    RankedMutex(LockRank rank, const char *name) : rank_(rank), name_(name) {}
    RankedMutex(const RankedMutex &) = delete;
    RankedMutex &operator=(const RankedMutex &) = delete;

    void lock();
    bool try_lock();
    void unlock();

    LockRank rank() const { return rank_; }
    const char *name() const { return name_; }

private:
    std::mutex mu_;
    LockRank rank_;
    const char *name_;
};

// How many ranked mutexes the calling thread holds (tests of the order).
int HeldRankedMutexes();

} // namespace morvane::app
