// Context: cancellation and deadlines handed down to background work. A child ends with its
// parent; a detached child outlives its parent's cancellation by a grace period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "morvane/core/error.h"

namespace morvane {

class Clock;

class Context {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    // A context that never ends by itself.
    static Context Background();
    // A child that ends when cancel() is called or the parent ends.
    static Context WithCancel(const Context &parent);
    // A child that also ends at the deadline (ErrDeadlineExceeded); `clock` supplies the
    // steady time (nullptr: the real clock).
    static Context WithDeadline(const Context &parent, TimePoint deadline, Clock *clock = nullptr);
    static Context WithTimeout(const Context &parent, Duration timeout, Clock *clock = nullptr);
    // A child that ends `grace` after the parent ends (or when cancelled itself).
    static Context Detached(const Context &parent, Duration grace, Clock *clock = nullptr);

    void cancel() const;
    bool done() const;
    // nullopt while running; ErrCanceled or ErrDeadlineExceeded once done.
    std::optional<Error> err() const;
    std::optional<TimePoint> deadline() const;

    // Waits until the context is done or `d` passed; true when it is done. Wakes at once on
    // cancellation. The fake clock of tests advances instead of sleeping.
    bool waitFor(Duration d) const;
    // Blocks until done.
    void wait() const;

    // Runs `fn` once when the context ends (at once when already done). Returns an id for
    // removeOnDone.
    uint64_t onDone(std::function<void()> fn) const;
    void removeOnDone(uint64_t id) const;

    struct State;

private:
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

} // namespace morvane
