// The threads that run the handlers of one server: started when a job finds none free, up to a
// bound, and ended after a while without work. Jobs beyond the bound wait in order. The threads
// are not joined: a handler may be waiting for the device when the driver ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace morvane::http {

class HandlerPool {
public:
    explicit HandlerPool(size_t maxThreads,
                         std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
    void submit(std::function<void()> job);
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
    };
    static void work(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

} // namespace morvane::http
