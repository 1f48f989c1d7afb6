#include "morvane/app/driver_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace morvane::app {

DriverLock::DriverLock(std::string path, DriverLockTiming timing)
    : path_(std::move(path)), timing_(timing) {
    if (tryTake())
        return;
    retries_ = TaskHandle([this](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        while (!tryTake()) {
            cv.wait_for(lock, stop, timing_.retry, [] { return false; });
            if (stop.stop_requested())
                return;
        }
    });
}

DriverLock::~DriverLock() { retries_ = TaskHandle(); }

bool DriverLock::tryTake() {
    // A descriptor below 3 would be overwritten by a child's standard streams before it is
    // handed on as descriptor 3.
    auto opened = util::OpenFile(path_, O_RDWR | O_CREAT, 0666);
    if (!opened.ok())
        return false;
    OwnedFd file = std::move(*opened);
    if (file.get() < 3) {
        file = OwnedFd(::fcntl(file.get(), F_DUPFD_CLOEXEC, 3));
        if (!file.valid())
            return false;
    }
    int rc;
    do {
        rc = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return false;
    held_ = std::move(file);
    fd_.store(held_.get(), std::memory_order_release);
    return true;
}

} // namespace morvane::app
