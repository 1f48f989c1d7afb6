#include "handler_pool.h"

#include <algorithm>
#include <utility>

#include "morvane/core/discard.h"

namespace morvane::http {

HandlerPool::HandlerPool(size_t maxThreads, std::chrono::milliseconds idleLimit,
                         std::chrono::milliseconds stopLimit)
    : s_(std::make_shared<State>()), stopLimit_(stopLimit) {
    s_->max = maxThreads > 0 ? maxThreads : 1;
    s_->idleLimit = idleLimit;
}

HandlerPool::~HandlerPool() {
    Discard(stopAndJoin(stopLimit_), "a thread still at work ends with its job");
}

void HandlerPool::submit(std::function<void()> job) {
    std::vector<TaskHandle> ended;
    {
        std::lock_guard lock(s_->mu);
        ended.swap(s_->ended);
        s_->jobs.push_back(std::move(job));
        if (s_->idle >= s_->jobs.size()) {
            s_->cv.notify_one();
        } else if (s_->threads < s_->max) {
            ++s_->threads;
            // The thread waits for the lock, so it is listed before it looks for itself.
            TaskHandle thread([s = s_](std::stop_token) { work(s); });
            auto id = thread.id();
            s_->running.emplace(id, std::move(thread));
        }
    }
    // Threads that ended: joining them waits at most for their last few instructions.
    ended.clear();
}

bool HandlerPool::stopAndJoin(std::chrono::milliseconds limit) {
    std::vector<TaskHandle> all;
    {
        std::lock_guard lock(s_->mu);
        s_->stopping = true;
        s_->cv.notify_all();
        for (auto &[id, thread] : s_->running)
            all.push_back(std::move(thread));
        s_->running.clear();
        for (auto &thread : s_->ended)
            all.push_back(std::move(thread));
        s_->ended.clear();
    }
    return JoinOrHandOver(all, limit);
}

size_t HandlerPool::threads() const {
    std::lock_guard lock(s_->mu);
    return s_->threads;
}

void HandlerPool::work(const std::shared_ptr<State> &s) {
    std::unique_lock lock(s->mu);
    while (true) {
        if (s->jobs.empty()) {
            if (s->stopping)
                break;
            ++s->idle;
            s->cv.wait_for(lock, s->idleLimit, [&] { return !s->jobs.empty() || s->stopping; });
            --s->idle;
            if (s->jobs.empty())
                break;
        }
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        job();
        // What the job holds goes before the lock is taken again: it may hold the pool's owner.
        job = nullptr;
        lock.lock();
    }
    --s->threads;
    // A stop that took the handle joins it; otherwise the next submit or stop does.
    auto self = s->running.extract(std::this_thread::get_id());
    if (!self.empty())
        s->ended.push_back(std::move(self.mapped()));
}

} // namespace morvane::http
