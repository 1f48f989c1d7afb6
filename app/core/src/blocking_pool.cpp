#include "morvane/app/blocking_pool.h"

#include <algorithm>
#include <exception>

#include "morvane/util/tasks.h"

namespace morvane::app {

struct BlockingPool::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool ended = false;
    Limits limits;
    // The threads by id, and those that ended on their own (a thread cannot join itself), which
    // the next submit or the end joins.
    std::map<std::thread::id, TaskHandle> running;
    std::vector<TaskHandle> finished;
};

namespace {

using Job = BlockingPool::Job;
using State = BlockingPool::State;

// Answers a job that does not run to its end; the job, and what it holds, goes first.
void answerFailure(Job &job, std::string_view text) {
    job.work = nullptr;
    if (job.failed)
        job.failed(job.prefix + std::string(text));
}

void runJob(Job &job) {
    try {
        job.work();
        job.work = nullptr;
    } catch (const std::exception &e) {
        answerFailure(job, std::string(kPoolJobThrew) + ": " + e.what());
    } catch (...) {
        answerFailure(job, kPoolJobThrew);
    }
}

void work(const std::shared_ptr<State> &s) {
    std::unique_lock lock(s->mu);
    while (true) {
        if (s->jobs.empty()) {
            if (s->ended)
                break;
            ++s->idle;
            s->cv.wait_for(lock, s->limits.idle, [&] { return !s->jobs.empty() || s->ended; });
            --s->idle;
            if (s->jobs.empty())
                break;
        }
        Job job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        runJob(job);
        // What the job holds goes before the lock is taken again.
        job = Job{};
        lock.lock();
    }
    --s->threads;
    auto self = s->running.extract(std::this_thread::get_id());
    if (!self.empty())
        s->finished.push_back(std::move(self.mapped()));
}

} // namespace

BlockingPool::BlockingPool(Limits limits) : s_(std::make_shared<State>()), limits_(limits) {
    limits_.threads = std::max<std::size_t>(limits_.threads, 1);
    s_->limits = limits_;
}

BlockingPool::~BlockingPool() { (void)shutdown(limits_.stop); }

void BlockingPool::submit(std::string prefix, std::function<void()> job, Failure failed) {
    Job j{std::move(prefix), std::move(job), std::move(failed)};
    std::vector<TaskHandle> finished;
    std::string_view refusal;
    {
        std::lock_guard lock(s_->mu);
        finished.swap(s_->finished);
        if (s_->ended) {
            refusal = kPoolEnded;
        } else if (s_->jobs.size() >= s_->limits.queue) {
            refusal = kPoolQueueFull;
        } else {
            s_->jobs.push_back(std::move(j));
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
    finished.clear();
    if (!refusal.empty())
        answerFailure(j, refusal);
}

bool BlockingPool::shutdown(std::chrono::milliseconds limit) {
    std::deque<Job> dropped;
    std::vector<TaskHandle> all;
    {
        std::lock_guard lock(s_->mu);
        s_->ended = true;
        dropped.swap(s_->jobs);
        s_->cv.notify_all();
        for (auto &[id, thread] : s_->running)
            all.push_back(std::move(thread));
        s_->running.clear();
        for (auto &thread : s_->finished)
            all.push_back(std::move(thread));
        s_->finished.clear();
    }
    for (auto &job : dropped)
        answerFailure(job, kPoolEnded);
    return JoinOrHandOver(all, limit);
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(s_->mu);
    return s_->threads;
}

} // namespace morvane::app
