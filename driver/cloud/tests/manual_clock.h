// A clock whose time moves only when the test moves it, for the cloud tasks' waits: a sleeper
// waits until the clock reaches its deadline or its context ends (at once, as on the real
// clock), and the test sees who sleeps and for how long. In automatic mode, whenever the given
// number of tasks all sleep, time jumps to the earliest deadline, so a task runs through hours
// of its schedule in moments while every network call and device read still happens for real.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"

namespace morvane::cloud::testing {

using namespace std::chrono_literals;

class ManualClock : public Clock {
public:
    // Sleeps of a year or more have no deadline: they end only with their context.
    static constexpr Duration kForever = std::chrono::hours(24 * 365);

    explicit ManualClock(SysTime start = std::chrono::system_clock::now()) : system_(start) {}

    SteadyTime steadyNow() override {
        std::lock_guard lock(mu_);
        return steady_;
    }
    SysTime systemNow() override {
        std::lock_guard lock(mu_);
        return system_ + std::chrono::duration_cast<SysTime::duration>(steady_ - kStart);
    }

    bool sleepFor(Duration d, const Context *ctx) override {
        if (ctx && ctx->done())
            return false;
        auto s = std::make_shared<Sleeper>();
        uint64_t id = 0;
        if (ctx)
            id = ctx->onDone([this, s] {
                std::lock_guard lock(mu_);
                s->cancelled = true;
                sleepers_.erase(s);
                cv_.notify_all();
            });
        std::unique_lock lock(mu_);
        sleeps_.push_back(d);
        if (!s->cancelled) {
            if (d < kForever)
                s->deadline = steady_ + std::max(d, Duration::zero());
            if (s->deadline && *s->deadline <= steady_) {
                s->due = true;
            } else {
                sleepers_.insert(s);
                autoStep();
            }
            cv_.notify_all();
        }
        cv_.wait(lock, [&] { return s->due || s->cancelled; });
        sleepers_.erase(s);
        bool whole = s->due && !s->cancelled;
        lock.unlock();
        if (ctx)
            ctx->removeOnDone(id);
        return whole && !(ctx && ctx->done());
    }

    // Moves time on by `d`, waking the sleepers whose deadline came.
    void advance(Duration d) {
        std::lock_guard lock(mu_);
        moveTo(steady_ + d);
    }

    // Waits (in real time) until `n` tasks sleep.
    bool awaitSleepers(size_t n, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return sleepers_.size() >= n; });
    }

    // Once `n` tasks sleep, moves time to the earliest deadline among them; gives how far.
    Duration step(size_t n = 1) {
        if (!awaitSleepers(n))
            throw std::runtime_error("the tasks did not go to sleep");
        std::lock_guard lock(mu_);
        auto next = earliest();
        if (!next)
            return Duration::zero();
        Duration d = *next - steady_;
        moveTo(*next);
        return d;
    }

    // Every `participants` sleepers at once make time jump to the earliest deadline.
    void autoAdvance(size_t participants) {
        std::lock_guard lock(mu_);
        participants_ = participants;
        autoStep();
    }

    // The waits asked for, in order.
    std::vector<Duration> sleeps() const {
        std::lock_guard lock(mu_);
        return sleeps_;
    }

private:
    struct Sleeper {
        std::optional<SteadyTime> deadline;
        bool due = false;
        bool cancelled = false;
    };

    std::optional<SteadyTime> earliest() const {
        std::optional<SteadyTime> best;
        for (const auto &s : sleepers_)
            if (s->deadline && (!best || *s->deadline < *best))
                best = s->deadline;
        return best;
    }

    void moveTo(SteadyTime t) {
        if (t > steady_)
            steady_ = t;
        for (auto it = sleepers_.begin(); it != sleepers_.end();) {
            if ((*it)->deadline && *(*it)->deadline <= steady_) {
                (*it)->due = true;
                it = sleepers_.erase(it);
            } else {
                ++it;
            }
        }
        cv_.notify_all();
    }

    void autoStep() {
        if (participants_ == 0 || sleepers_.size() < participants_)
            return;
        if (auto next = earliest())
            moveTo(*next);
    }

    static constexpr SteadyTime kStart = SteadyTime{} + std::chrono::hours(1);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    SteadyTime steady_ = kStart;
    SysTime system_;
    std::set<std::shared_ptr<Sleeper>> sleepers_;
    std::vector<Duration> sleeps_;
    size_t participants_ = 0;
};

} // namespace morvane::cloud::testing
