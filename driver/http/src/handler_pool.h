// The threads that run the handlers of one server: started when a job finds none free, up to a
// bound, and ended after a while without work. Jobs beyond the bound wait in order. The pool
// owns its threads and joins them when it stops. A handler may be held by the device past every
// time limit, so the join is bounded: a thread still running at the bound, and the thread the
// stop runs on (the pool may end with the last job that holds it), go to ProcessTasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "morvane/util/tasks.h"

namespace morvane::http {

class HandlerPool {
public:
    explicit HandlerPool(size_t maxThreads,
                         std::chrono::milliseconds idleLimit = std::chrono::seconds(30),
                         std::chrono::milliseconds stopLimit = std::chrono::seconds(1));
    HandlerPool(const HandlerPool &) = delete;
    HandlerPool &operator=(const HandlerPool &) = delete;
    // Stops the pool with the stop limit.
    ~HandlerPool();

    void submit(std::function<void()> job);
    // Lets the threads end once the jobs given so far have run, and joins them within `limit`;
    // true when every thread ended. A job given later still runs, on a thread that ends with it.
    bool stopAndJoin(std::chrono::milliseconds limit);
    // Threads alive now.
    size_t threads() const;

private:
    struct State {
        mutable std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        size_t threads = 0;
        size_t idle = 0;
        size_t max;
        std::chrono::milliseconds idleLimit;
        bool stopping = false;
        // The threads that run, by id, and those that ended on their own (a thread cannot join
        // itself) and wait for the next submit or stop to join them.
        std::map<std::thread::id, TaskHandle> running;
        std::vector<TaskHandle> ended;
    };
    static void work(const std::shared_ptr<State> &s);
    std::shared_ptr<State> s_;
    std::chrono::milliseconds stopLimit_;
};

} // namespace morvane::http
