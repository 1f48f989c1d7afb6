#include "morvane/app/ranked_mutex.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace morvane::app {

namespace {

// The ranked mutexes the thread holds, in the order it took them.
thread_local std::vector<const RankedMutex *> tHeld;

[[noreturn]] void wrongOrder(const RankedMutex &taking, const RankedMutex &held) {
    std::string text = "morvane-app: lock order broken: \"" + std::string(taking.name()) +
                       "\" taken while \"" + held.name() + "\" is held\n";
    // A plain write: the process is ending and the stream may be locked by this thread.
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    (void)written;
    std::abort();
}

void checkOrder(const RankedMutex &taking) {
    for (const RankedMutex *held : tHeld) {
        bool alone = held->rank() == LockRank::Settings || taking.rank() == LockRank::Settings;
        if (alone || held->rank() >= taking.rank())
            wrongOrder(taking, *held);
    }
}

} // namespace

void RankedMutex::lock() {
    checkOrder(*this);
    mu_.lock();
    tHeld.push_back(this);
}

bool RankedMutex::try_lock() {
    checkOrder(*this);
    if (!mu_.try_lock())
        return false;
    tHeld.push_back(this);
    return true;
}

void RankedMutex::unlock() {
    // Locks may be released in any order (a condition variable's wait releases and takes one
    // of them again).
    for (auto it = tHeld.rbegin(); it != tHeld.rend(); ++it)
        if (*it == this) {
            tHeld.erase(std::next(it).base());
            break;
        }
    mu_.unlock();
}

int HeldRankedMutexes() { return static_cast<int>(tHeld.size()); }

} // namespace morvane::app
