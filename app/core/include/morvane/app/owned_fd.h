// One file descriptor owned by the application, closed when its holder goes. Every descriptor the
// application opens for a driver child is made close-on-exec, so that no other child keeps it.
#pragma once

#include <unistd.h>

#include <utility>

namespace morvane::app {

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd &operator=(OwnedFd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Closes it (errors of the close are of no use to anyone here).
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// An eventfd that wakes the threads waiting on a run's streams: once fired it stays readable.
class WakeFd {
public:
    WakeFd();
    WakeFd(const WakeFd &) = delete;
    WakeFd &operator=(const WakeFd &) = delete;

    int get() const { return fd_.get(); }
    void fire();

private:
    OwnedFd fd_;
};

} // namespace morvane::app
