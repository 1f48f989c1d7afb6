// The descriptor, wake and wait machinery shared by the serial and TCP streams.
#pragma once

#include <atomic>

#include "morvane/device/stream.h"

namespace morvane::device::detail {

enum class Wait { Ready, Timeout, Closed };

class FdStream : public Stream {
public:
    // Takes ownership of `fd` (non-blocking).
    explicit FdStream(int fd);
    ~FdStream() override;
    FdStream(const FdStream &) = delete;
    FdStream &operator=(const FdStream &) = delete;

    Status close() override;

protected:
    // Waits until `events` are ready on the descriptor (an error or hang-up counts as ready),
    // `maxWait` passed, or close() was called.
    Wait waitFor(short events, Duration maxWait) const;
    // Waits out `d` unless close() comes first.
    Wait pause(Duration d) const;
    bool closed() const { return closed_.load(); }
    // Extra work of close() (a TCP connection shuts down at once).
    virtual void onClose() {}

    int fd_;

private:
    int wake_;
    std::atomic<bool> closed_{false};
};

using SteadyPoint = std::chrono::steady_clock::time_point;
// The end of a wait of `d` from now (no end for kNoLimit).
SteadyPoint deadlineAfter(Duration d);
// What is left of a wait until `end` (kNoLimit for no end).
Duration leftUntil(SteadyPoint end);

// Milliseconds for poll(): -1 for no limit, rounded up so a short wait still waits.
int pollMillis(Duration d);

} // namespace morvane::device::detail
