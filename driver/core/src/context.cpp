/*
 * Implements cancellation as shared State objects linked from parent to child by callbacks.
 * Whatever ends a context goes through finish, which records the first error, wakes waiters and
 * runs the callbacks, and these in turn end the children. Real-clock deadlines are served by one
 * timer thread, while fake-clock deadlines are compared with the clock when the context is
 * queried. Children own their parent, but the parent reaches them through weak pointers, so a
 * dropped child can go away before its parent ends.
 */
#include "morvane/core/context.h"

#include <map>
#include <thread>

#include "morvane/core/clock.h"

namespace morvane {

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> err;
    std::optional<TimePoint> deadline;
    Clock *clock = nullptr;
    std::map<uint64_t, std::function<void()>> callbacks;
    // Starts at 1 because onDone returns 0 for a callback that was never registered.
    uint64_t nextId = 1;
    // Keeps the parent's callback registration so it can be removed when this ends first.
    std::shared_ptr<State> parent;
    uint64_t parentCallback = 0;

    void finish(const Error &e);
    // Ends the context when its deadline passed on a fake clock (checked lazily).
    void checkDeadline();
};

namespace {

// One thread serves the deadlines of contexts on the real clock.
class DeadlineTimer {
public:
    static DeadlineTimer &instance() {
        // Never destroyed: a context with a deadline may be made by any thread up to the
        // process's last moment, after the destruction of statics has begun.
        static DeadlineTimer *t = new DeadlineTimer();
        return *t;
    }
    void add(std::chrono::steady_clock::time_point when, std::weak_ptr<Context::State> s) {
        // The new entry may be earlier than the one being waited for; the notify makes run() look
        // at the front of the queue again.
        std::lock_guard lock(mu_);
        queue_.emplace(when, std::move(s));
        cv_.notify_one();
    }

private:
    DeadlineTimer() : thread_([this] { run(); }) {}
    void run() {
        std::unique_lock lock(mu_);
        while (true) {
            if (queue_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto it = queue_.begin();
            if (std::chrono::steady_clock::now() < it->first) {
                // Woken by the time, by add() or for no reason, the loop starts over and reads the
                // front afresh, since the queue may have changed while the lock was released.
                cv_.wait_until(lock, it->first);
                continue;
            }
            // The entry is taken out before unlocking because add() may alter the queue meanwhile.
            // finish runs without mu_, as its callbacks may create another deadline and so call
            // add(). A context that is already gone is skipped, and one that already ended ignores
            // the call.
            auto weak = it->second;
            queue_.erase(it);
            lock.unlock();
            if (auto s = weak.lock())
                s->finish(ErrDeadlineExceeded);
            lock.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Context::State>> queue_;
    // Last: it starts once the rest is made.
    std::jthread thread_;
};

} // namespace

// The first caller wins: later calls see err set and return, so the error never changes. State is
// taken out under the lock and acted on after it, because callbacks may query this context or,
// when a child ends, lock it to remove their registration.
void Context::State::finish(const Error &e) {
    std::map<uint64_t, std::function<void()>> toRun;
    std::shared_ptr<State> p;
    uint64_t pid = 0;
    {
        std::lock_guard lock(mu);
        if (err)
            return;
        err = e;
        toRun.swap(callbacks);
        p = std::move(parent);
        pid = parentCallback;
    }
    cv.notify_all();
    // Unregisters from the parent, which may live much longer and would otherwise collect
    // callbacks of ended children. If the parent itself is finishing, its map was already swapped
    // out and the erase finds nothing.
    if (p) {
        std::lock_guard lock(p->mu);
        p->callbacks.erase(pid);
    }
    for (auto &[id, fn] : toRun)
        fn();
}

// Does nothing on a real clock, where DeadlineTimer does the work. The clock is read while mu is
// held, so a clock must not call back into the context from steadyNow. finish takes mu again,
// hence the inner scope.
void Context::State::checkDeadline() {
    if (!deadline || !clock || clock->isReal())
        return;
    bool passed;
    {
        std::lock_guard lock(mu);
        passed = !err && clock->steadyNow() >= *deadline;
    }
    if (passed)
        finish(ErrDeadlineExceeded);
}

Context Context::Background() { return Context(std::make_shared<State>()); }

namespace {

// Creates a state that inherits deadline and clock, and registers onParentDone with the parent. If
// the parent has already ended, the child starts out with its error and no link is made.
std::shared_ptr<Context::State>
childOf(const std::shared_ptr<Context::State> &parent,
        std::function<void(std::shared_ptr<Context::State>)> onParentDone) {
    auto child = std::make_shared<Context::State>();
    std::weak_ptr<Context::State> weak = child;
    {
        // One lock covers the check of err and the registration, so the parent cannot end
        // unnoticed in between. The child's link fields are also set before the callback can run,
        // since finish needs this lock to fetch it.
        std::lock_guard lock(parent->mu);
        child->deadline = parent->deadline;
        child->clock = parent->clock;
        if (parent->err) {
            child->err = parent->err;
            return child;
        }
        uint64_t id = parent->nextId++;
        parent->callbacks.emplace(id, [weak, onParentDone] {
            if (auto c = weak.lock())
                onParentDone(c);
        });
        child->parent = parent;
        child->parentCallback = id;
    }
    return child;
}

} // namespace

Context Context::WithCancel(const Context &parent) {
    // Weak, because the callback is stored in the parent itself: a strong pointer would form a
    // cycle and keep the parent alive.
    std::weak_ptr<State> weakParent = parent.s_;
    return Context(childOf(parent.s_, [weakParent](std::shared_ptr<State> c) {
        std::optional<Error> e;
        if (auto p = weakParent.lock()) {
            std::lock_guard lock(p->mu);
            e = p->err;
        }
        c->finish(e ? *e : ErrCanceled);
    }));
}

Context Context::WithDeadline(const Context &parent, TimePoint deadline, Clock *clock) {
    Context c = WithCancel(parent);
    Clock *clk = clock ? clock : &RealClock();
    {
        std::lock_guard lock(c.s_->mu);
        // A child can shorten the inherited deadline but not extend it: with 10 s left on the
        // parent, asking for 30 s keeps 10 s. The timer entry below is then for 30 s, but the
        // parent's end arrives first.
        if (!c.s_->deadline || deadline < *c.s_->deadline)
            c.s_->deadline = deadline;
        c.s_->clock = clk;
    }
    if (clk->isReal()) {
        // A deadline already reached ends the context before it is returned, without a trip
        // through the timer thread.
        if (std::chrono::steady_clock::now() >= deadline)
            c.s_->finish(ErrDeadlineExceeded);
        else
            DeadlineTimer::instance().add(deadline, c.s_);
    } else {
        c.s_->checkDeadline();
    }
    return c;
}

Context Context::WithTimeout(const Context &parent, Duration timeout, Clock *clock) {
    Clock *clk = clock ? clock : &RealClock();
    return WithDeadline(parent, clk->steadyNow() + timeout, clk);
}

// The child ignores the parent's error and deadline and gets its own deadline when the parent
// ends: with a grace of 5 s and a parent ending at 100 s, it expires at 105 s. Cancelling the
// child directly still works at any time.
Context Context::Detached(const Context &parent, Duration grace, Clock *clock) {
    Clock *clk = clock ? clock : &RealClock();
    auto p = parent.s_;
    auto child = std::make_shared<State>();
    child->clock = clk;
    std::weak_ptr<State> weak = child;
    auto onParent = [weak, grace, clk] {
        auto c = weak.lock();
        if (!c)
            return;
        TimePoint when = clk->steadyNow() + grace;
        {
            std::lock_guard lock(c->mu);
            if (!c->deadline || when < *c->deadline)
                c->deadline = when;
        }
        if (clk->isReal())
            DeadlineTimer::instance().add(when, c);
        else
            c->checkDeadline();
    };
    bool parentDone;
    {
        std::lock_guard lock(p->mu);
        parentDone = p->err.has_value();
        if (!parentDone) {
            uint64_t id = p->nextId++;
            p->callbacks.emplace(id, onParent);
            child->parent = p;
            child->parentCallback = id;
        }
    }
    // Called after p->mu is released. With a parent that has already ended, the grace period
    // starts now.
    if (parentDone)
        onParent();
    return Context(child);
}

void Context::cancel() const { s_->finish(ErrCanceled); }

bool Context::done() const {
    s_->checkDeadline();
    std::lock_guard lock(s_->mu);
    return s_->err.has_value();
}

std::optional<Error> Context::err() const {
    s_->checkDeadline();
    std::lock_guard lock(s_->mu);
    return s_->err;
}

std::optional<Context::TimePoint> Context::deadline() const {
    std::lock_guard lock(s_->mu);
    return s_->deadline;
}

bool Context::waitFor(Duration d) const {
    Clock *clk = s_->clock;
    if (clk && !clk->isReal()) {
        // On a fake clock the wait advances time: up to the deadline when it comes first.
        if (done())
            return true;
        Duration step = d;
        // With 30 ms left and a wait of 50 ms, the clock moves by 30 ms and done() below then
        // finds the deadline reached.
        if (auto dl = deadline()) {
            Duration left = *dl - clk->steadyNow();
            if (left < step)
                step = left < Duration::zero() ? Duration::zero() : left;
        }
        clk->sleepFor(step, nullptr);
        return done();
    }
    std::unique_lock lock(s_->mu);
    // The predicate's value is returned: true when the context ended, false when the time ran out.
    // It also filters out spurious wake-ups.
    return s_->cv.wait_for(lock, d, [&] { return s_->err.has_value(); });
}

// Blocks until finish is called. It does not check a fake-clock deadline itself, so another thread
// has to cancel or query the context.
void Context::wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->err.has_value(); });
}

// Runs fn on the thread that ends the context, or right here if it has already ended. The direct
// call is made outside the lock, so fn may use this context.
uint64_t Context::onDone(std::function<void()> fn) const {
    {
        std::lock_guard lock(s_->mu);
        if (!s_->err) {
            uint64_t id = s_->nextId++;
            s_->callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

// Unknown ids, including 0, are ignored. Once the context has ended the callbacks have left the
// map, so this neither stops nor waits for one that is running.
void Context::removeOnDone(uint64_t id) const {
    std::lock_guard lock(s_->mu);
    s_->callbacks.erase(id);
}

} // namespace morvane
