// How the cloud tasks wait: each task waits for the first of its own timer (on the runtime's
// injected clock), a message in one of its queues, or the end of the cloud context. The queues
// hold one message each and never make their sender wait: the heartbeat hands on its outcome
// by replacing an unread one, a trigger that is already pending absorbs a second one.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"

namespace morvane::cloud {

// A wait without a timer: long enough never to end by itself while the driver runs.
inline constexpr Clock::Duration kNoDeadline = std::chrono::hours(24 * 365 * 10);

// Wakes one task out of its wait. The receiving task waits on it; its queues wake it.
class TaskWaker {
public:
    // Ends the running wait, or the next one at once when the task is not waiting now.
    void wake();
    // Waits until woken, `d` has passed on `clock`, or `ctx` ended.
    void wait(const Context &ctx, Clock &clock, Clock::Duration d);

private:
    std::mutex mu_;
    bool woken_ = false;
    std::optional<Context> waiting_;
};

// A queue of capacity 1 towards one task.
template <class T> class Mailbox {
public:
    explicit Mailbox(TaskWaker &receiver) : receiver_(&receiver) {}
    Mailbox(const Mailbox &) = delete;
    Mailbox &operator=(const Mailbox &) = delete;

    // Takes out a message still unread, then puts `value` in: the receiver finds only the
    // latest.
    void replace(T value) {
        {
            std::lock_guard lock(mu_);
            value_ = std::move(value);
        }
        receiver_->wake();
    }
    // Puts `value` in unless a message is pending; false when it was dropped.
    bool offer(T value) {
        {
            std::lock_guard lock(mu_);
            if (value_)
                return false;
            value_ = std::move(value);
        }
        receiver_->wake();
        return true;
    }
    std::optional<T> take() {
        std::lock_guard lock(mu_);
        return std::exchange(value_, std::nullopt);
    }
    TaskWaker &receiver() const { return *receiver_; }

private:
    TaskWaker *receiver_;
    std::mutex mu_;
    std::optional<T> value_;
};

// The message of a trigger.
struct Signal {};
using Trigger = Mailbox<Signal>;

// The timer of a task's loop: unarmed, or due at a point of the runtime's clock.
class TaskTimer {
public:
    explicit TaskTimer(Clock &clock) : clock_(&clock) {}
    void arm(Clock::Duration d) { due_ = clock_->steadyNow() + d; }
    void stop() { due_.reset(); }
    bool armed() const { return due_.has_value(); }
    // True once, when the armed timer is due; it is then unarmed.
    bool fired() {
        if (!due_ || clock_->steadyNow() < *due_)
            return false;
        due_.reset();
        return true;
    }
    // How long the task may wait before the timer is due.
    Clock::Duration remaining() const {
        if (!due_)
            return kNoDeadline;
        auto left = *due_ - clock_->steadyNow();
        return left < Clock::Duration::zero() ? Clock::Duration::zero() : left;
    }

private:
    Clock *clock_;
    std::optional<Clock::SteadyTime> due_;
};

} // namespace morvane::cloud
