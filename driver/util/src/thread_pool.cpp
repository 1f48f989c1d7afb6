#include "morvane/util/thread_pool.h"

#include <algorithm>
#include <utility>

#include "morvane/core/discard.h"

namespace morvane {

struct ThreadPool::State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    Limits limits;
    // Threads end once the queue is empty; closed, the pool takes no more jobs.
    bool stopping = false;
    bool closed = false;
    // The threads that run, by id, and those that ended on their own (a thread cannot join
    // itself) and wait for the next submit or stop to join them.
    std::map<std::thread::id, TaskHandle> running;
    std::vector<TaskHandle> ended;
};

namespace {

void work(const std::shared_ptr<ThreadPool::State> &s) {
    std::unique_lock lock(s->mu);
    while (true) {
        if (s->jobs.empty()) {
            if (s->stopping)
                break;
            ++s->idle;
            s->cv.wait_for(lock, s->limits.idle, [&] { return !s->jobs.empty() || s->stopping; });
            --s->idle;
            if (s->jobs.empty())
                break;
        }
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        job.run();
        // What the job holds goes before the lock is taken again: it may hold the pool's owner.
        job = {};
        lock.lock();
    }
    --s->threads;
    // A stop that took the handle joins it; otherwise the next submit or stop does.
    auto self = s->running.extract(std::this_thread::get_id());
    if (!self.empty())
        s->ended.push_back(std::move(self.mapped()));
}

} // namespace

ThreadPool::ThreadPool(Limits limits) : s_(std::make_shared<State>()) {
    limits.threads = std::max<std::size_t>(limits.threads, 1);
    s_->limits = limits;
}

ThreadPool::~ThreadPool() {
    Discard(finish(s_->limits.stop), "a thread still at work ends with its job");
}

ThreadPool::Admission ThreadPool::submit(Job job) {
    std::vector<TaskHandle> ended;
    auto admission = Admission::kTaken;
    {
        std::lock_guard lock(s_->mu);
        ended.swap(s_->ended);
        if (s_->closed) {
            admission = Admission::kClosed;
        } else if (s_->jobs.size() >= s_->limits.queue) {
            admission = Admission::kQueueFull;
        } else {
            s_->jobs.push_back(std::move(job));
            if (s_->idle >= s_->jobs.size()) {
                s_->cv.notify_one();
            } else if (s_->threads < s_->limits.threads) {
                ++s_->threads;
                // The thread waits for the lock, so it is listed before it looks for itself.
                TaskHandle thread([s = s_](std::stop_token) { work(s); });
                auto id = thread.id();
                s_->running.emplace(id, std::move(thread));
            }
        }
    }
    // Threads that ended: joining them waits at most for their last few instructions.
    ended.clear();
    if (admission != Admission::kTaken)
        job = {};
    return admission;
}

bool ThreadPool::finish(std::chrono::milliseconds limit) { return stop(false, limit); }

bool ThreadPool::close(std::chrono::milliseconds limit) { return stop(true, limit); }

bool ThreadPool::stop(bool closing, std::chrono::milliseconds limit) {
    std::deque<Job> dropped;
    std::vector<TaskHandle> all;
    {
        std::lock_guard lock(s_->mu);
        s_->stopping = true;
        if (closing) {
            s_->closed = true;
            dropped.swap(s_->jobs);
        }
        s_->cv.notify_all();
        for (auto &[id, thread] : s_->running)
            all.push_back(std::move(thread));
        s_->running.clear();
        for (auto &thread : s_->ended)
            all.push_back(std::move(thread));
        s_->ended.clear();
    }
    for (auto &job : dropped) {
        job.run = nullptr;
        if (job.dropped)
            job.dropped();
        job = {};
    }
    return JoinOrHandOver(all, limit);
}

std::size_t ThreadPool::threads() const {
    std::lock_guard lock(s_->mu);
    return s_->threads;
}

} // namespace morvane
