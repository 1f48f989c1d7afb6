#include "handler_pool.h"

#include <thread>

namespace morvane::http {

HandlerPool::HandlerPool(size_t maxThreads, std::chrono::milliseconds idleLimit)
    : s_(std::make_shared<State>()) {
    s_->max = maxThreads > 0 ? maxThreads : 1;
    s_->idleLimit = idleLimit;
}

void HandlerPool::submit(std::function<void()> job) {
    std::lock_guard lock(s_->mu);
    s_->jobs.push_back(std::move(job));
    if (s_->idle >= s_->jobs.size()) {
        s_->cv.notify_one();
        return;
    }
    if (s_->threads < s_->max) {
        ++s_->threads;
        std::thread(work, s_).detach();
    }
}

size_t HandlerPool::threads() const {
    std::lock_guard lock(s_->mu);
    return s_->threads;
}

void HandlerPool::work(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    while (true) {
        ++s->idle;
        bool got = s->cv.wait_for(lock, s->idleLimit, [&] { return !s->jobs.empty(); });
        --s->idle;
        if (!got) {
            --s->threads;
            return;
        }
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

} // namespace morvane::http
