// The pool for blocking work of the application's runtime: driver runs, application-API calls,
// the folder dialog and the driver's stop during an update wait here, off the threads that answer
// the page. At most `threads` threads, started when a job finds none free and ended after a while
// without work; jobs beyond them wait in order, at most `queue` of them. The pool owns its threads:
// its end joins them within a bound and hands a job still running then to the process-wide owner.
//
// A job that cannot run (the queue is full, the pool has ended), that throws, or that is still
// waiting when the pool ends is answered through its failure function with the caller's prefix
// and the pool's text; what the job holds (a register guard) is let go before that answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "morvane/util/thread_pool.h"

namespace morvane::app {

// The pool's texts after the caller's prefix ("Comanda nu a putut rula: ").
inline constexpr std::string_view kPoolQueueFull = "prea multe lucrări așteaptă";
inline constexpr std::string_view kPoolEnded = "aplicația se închide";
inline constexpr std::string_view kPoolJobThrew = "lucrarea s-a oprit neașteptat";

class BlockingPool {
public:
    struct Limits {
        std::size_t threads = 16;
        std::size_t queue = 256;
        std::chrono::milliseconds idle{30000};
        // How long the pool's end waits for running jobs.
        std::chrono::milliseconds stop{1000};
    };
    using Failure = std::function<void(const std::string &text)>;

    explicit BlockingPool(Limits limits);
    BlockingPool() : BlockingPool(Limits{}) {}
    // shutdown() with the stop limit.
    ~BlockingPool();
    BlockingPool(const BlockingPool &) = delete;
    BlockingPool &operator=(const BlockingPool &) = delete;

    // Runs `job` on a pool thread. When it cannot run, throws, or is dropped at the end,
    // `failed` gets `prefix` followed by the pool's text (and, for a throw, the exception's).
    void submit(std::string prefix, std::function<void()> job, Failure failed);
    // Drops the jobs still waiting (each answered through its failure function), lets running
    // jobs end within `limit` and joins their threads; later submits are refused. True when every
    // thread ended.
    bool shutdown(std::chrono::milliseconds limit);
    // Threads alive now.
    std::size_t threads() const { return pool_.threads(); }

private:
    Limits limits_;
    ThreadPool pool_;
};

} // namespace morvane::app
