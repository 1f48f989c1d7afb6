// Threads for blocking work (the handlers of a server, the application's driver runs and calls):
// started when a job finds none free, up to a bound, and ended after a while without work. Jobs
// beyond the bound wait in order, up to a bound of their own. The pool owns its threads and
// joins them when it stops. A job may be held by a device or a peer past every time limit, so
// the join is bounded: a thread still running at the bound, and the thread the stop runs on (the
// pool may end with the last job that holds it), go to ProcessTasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "morvane/util/tasks.h"

namespace morvane {

class ThreadPool {
public:
    struct Limits {
        std::size_t threads = 16;
        // Jobs that may wait for a thread.
        std::size_t queue = std::numeric_limits<std::size_t>::max();
        std::chrono::milliseconds idle{30000};
        // How long the pool's destruction waits for running jobs.
        std::chrono::milliseconds stop{1000};
    };
    struct Job {
        std::function<void()> run;
        // Called in place of `run` for a job that close() drops, after `run` has gone.
        std::function<void()> dropped;
    };
    enum class Admission { kTaken, kQueueFull, kClosed };

    explicit ThreadPool(Limits limits);
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;
    // finish() with the stop limit.
    ~ThreadPool();

    // Runs `job.run` on a pool thread, or refuses the job (which goes before the return) when
    // the queue is full or the pool closed. What a job holds goes when it has run, before its
    // thread takes the next one.
    Admission submit(Job job);
    // Lets the threads end once the jobs given so far have run, and joins them within `limit`;
    // true when every thread ended. A job given later still runs, on a thread that ends with it.
    bool finish(std::chrono::milliseconds limit);
    // Refuses the jobs given from now on, drops those still waiting (each told through its
    // `dropped`) and joins the threads within `limit`; true when every thread ended.
    bool close(std::chrono::milliseconds limit);
    // Threads alive now.
    std::size_t threads() const;

    struct State;

private:
    bool stop(bool closing, std::chrono::milliseconds limit);
    std::shared_ptr<State> s_;
};

} // namespace morvane
