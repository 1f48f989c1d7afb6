/*
 * Holds an exclusive lock on a file and offers its descriptor for driver runs. The constructor
 * tries once and, if that fails, leaves a background task trying at a fixed interval until the
 * lock is taken or a stop is asked for. Each attempt records its problem, if any, and tells the
 * listener when that outcome has changed.
 */
#include "morvane/app/driver_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "morvane/app/driver_process.h"
#include "morvane/app/register_mark.h"
#include "morvane/core/error.h"

namespace morvane::app {

namespace {

// "Driverul nu poate porni: fișierul morvane-driver.lock din directorul <folder> nu poate fi
// <what>: <the system's text>".
DriverLockProblem unavailable(const std::string &path, std::string_view what, int code) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    return {DriverLockProblem::Kind::Unavailable,
            "Driverul nu poate porni: fișierul " + std::string(kDriverLockName) +
                " din directorul " + folder + " nu poate fi " + std::string(what) + ": " +
                SystemText(code)};
}

} // namespace

DriverLock::DriverLock(std::string path, DriverLockTiming timing)
    : path_(std::move(path)), timing_(timing) {
    if (tryTake())
        return;
    // The mutex and condition variable are local and guard nothing; they provide a sleep that a
    // stop request can cut short. The predicate is always false, so the wait lasts the full
    // interval otherwise.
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

// Drops the retry task before the members go, because its loop calls tryTake on this object.
DriverLock::~DriverLock() { retries_ = TaskHandle(); }

std::optional<DriverLockProblem> DriverLock::problem() const {
    if (held())
        return std::nullopt;
    std::lock_guard lock(problemMu_);
    return problem_;
}

// The descriptor stays owned by held_, so callers must not close it. A file that cannot be opened
// or locked gives its own message, and otherwise the driver is reported as starting or stopping.
Result<int> DriverLock::for_device_run() const {
    if (int fd = this->fd(); fd >= 0)
        return fd;
    auto why = problem();
    if (why && why->kind == DriverLockProblem::Kind::Unavailable)
        return Error(why->message);
    return Error(std::string(kDriverStartingOrStopping));
}

void DriverLock::set_listener(std::function<void()> listener) {
    std::lock_guard lock(listenerMu_);
    listener_ = std::move(listener);
}

bool DriverLock::tryTake() {
    std::optional<DriverLockProblem> why;
    // A descriptor below 3 would be overwritten by a child's standard streams before it is
    // handed on as descriptor 3.
    auto opened = util::OpenFile(path_, O_RDWR | O_CREAT, 0666);
    OwnedFd file;
    if (!opened.ok()) {
        const auto *system = as<SystemDetail>(opened.error());
        why = unavailable(path_, "deschis", system ? system->code : EIO);
    } else {
        file = std::move(*opened);
        // The duplicate gets the lowest free number from 3 up; if that fails, the -1 is caught by
        // the validity test.
        if (file.get() < 3)
            file = OwnedFd(::fcntl(file.get(), F_DUPFD_CLOEXEC, 3));
        if (!file.valid())
            why = unavailable(path_, "deschis", errno);
    }
    if (!why) {
        int rc;
        do {
            // Never waits: a lock held elsewhere returns at once with EWOULDBLOCK, and the retry
            // task tries again later.
            rc = ::flock(file.get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            // Ownership is settled before the number is published, so a thread that sees the
            // descriptor sees one already locked.
            held_ = std::move(file);
            fd_.store(held_.get(), std::memory_order_release);
        } else if (errno == EWOULDBLOCK) {
            why = DriverLockProblem{DriverLockProblem::Kind::HeldElsewhere, {}};
        } else {
            why = unavailable(path_, "blocat", errno);
        }
    }
    bool changed;
    {
        std::lock_guard lock(problemMu_);
        changed = why != problem_;
        problem_ = why;
    }
    if (changed) {
        // problemMu_ is free again here, so the listener may call problem(). listenerMu_ is still
        // held, so it must not call set_listener.
        std::lock_guard lock(listenerMu_);
        if (listener_)
            listener_();
    }
    return !why;
}

} // namespace morvane::app
