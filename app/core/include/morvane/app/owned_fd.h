// One file descriptor owned by the application, closed when its holder goes. Every descriptor the
// application opens for a driver child is made close-on-exec, so that no other child keeps it.
#pragma once

#include "morvane/util/posix.h"

namespace morvane::app {

// The driver's owned descriptor (util): closes it when its holder goes.
using OwnedFd = util::UniqueFd;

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
