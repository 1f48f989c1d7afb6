#include "morvane/cloud/task_waits.h"

namespace morvane::cloud {

void TaskWaker::wake() {
    std::optional<Context> waiting;
    {
        std::lock_guard lock(mu_);
        woken_ = true;
        waiting = waiting_;
    }
    // Outside the lock: ending the wait runs the clock's own wake-up at once.
    if (waiting)
        waiting->cancel();
}

void TaskWaker::wait(const Context &ctx, Clock &clock, Clock::Duration d) {
    Context wait = Context::WithCancel(ctx);
    {
        std::lock_guard lock(mu_);
        if (woken_) {
            woken_ = false;
            return;
        }
        waiting_ = wait;
    }
    clock.sleepFor(d, &wait);
    std::lock_guard lock(mu_);
    waiting_.reset();
    // A wake that came while the task was waking up is covered: the task looks at all of its
    // queues before it waits again.
    woken_ = false;
}

} // namespace morvane::cloud
