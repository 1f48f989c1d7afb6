// The pool's threads: it joins them when it stops, a job held past the bound does not hold the
// stop, the pool may end on one of its own threads, with the last job that holds it, and a
// closed pool drops what waits and refuses what comes.
#include "morvane/util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace morvane {
namespace {

using namespace std::chrono_literals;

// A latch a job waits on and the test opens.
struct JobGate {
    std::promise<void> opened;
    std::shared_future<void> wait = opened.get_future().share();
    void open() { opened.set_value(); }
};

// Tells when the thread that made it has ended (thread-local objects go at the thread's exit).
void watchThreadEnd(std::shared_ptr<std::promise<void>> ended) {
    thread_local struct Watch {
        std::shared_ptr<std::promise<void>> ended;
        ~Watch() {
            if (ended)
                ended->set_value();
        }
    } watch;
    watch.ended = std::move(ended);
}

// Waits for a promise the pool's threads keep, without hanging a broken run.
template <class T> bool arrives(std::future<T> &f) {
    return f.wait_for(10s) == std::future_status::ready;
}

TEST(ThreadPool, AStopJoinsEveryThreadOnceTheJobsGivenSoFarHaveRun) {
    ThreadPool pool({.threads = 3});
    std::atomic<int> ran{0};
    JobGate gate;
    for (int i = 0; i < 5; ++i)
        pool.submit({[&] {
            gate.wait.wait();
            ++ran;
        }});
    EXPECT_EQ(pool.threads(), 3u);
    gate.open();
    // The idle limit is far off: the stop itself ends the threads.
    EXPECT_TRUE(pool.finish(10s));
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(pool.threads(), 0u);

    // A job given after the stop still runs, and its thread ends with it.
    std::promise<void> late;
    auto lateRan = late.get_future();
    pool.submit({[&] { late.set_value(); }});
    ASSERT_TRUE(arrives(lateRan));
    EXPECT_TRUE(pool.finish(10s));
    EXPECT_EQ(pool.threads(), 0u);
}

TEST(ThreadPool, AJobHeldPastTheBoundIsLeftRunningAndTheStopReturns) {
    ThreadPool pool({.threads = 2});
    JobGate held;
    auto stuckEnded = std::make_shared<std::promise<void>>();
    auto stuckThreadEnded = stuckEnded->get_future();
    std::promise<void> started;
    pool.submit({[&, stuckEnded] {
        watchThreadEnd(stuckEnded);
        started.set_value();
        held.wait.wait();
    }});
    started.get_future().wait();
    std::promise<void> quick;
    auto quickRan = quick.get_future();
    pool.submit({[&] { quick.set_value(); }});
    ASSERT_TRUE(arrives(quickRan));

    EXPECT_FALSE(pool.finish(20ms));
    // The held thread runs on, owned by the process, and ends when its job does.
    held.open();
    EXPECT_TRUE(arrives(stuckThreadEnded));
}

TEST(ThreadPool, TheLastJobThatHoldsThePoolEndsItOnThePoolsOwnThread) {
    // The pool's owner goes when the job's captures do, after the job returned.
    struct Owner {
        std::shared_ptr<std::promise<void>> gone = std::make_shared<std::promise<void>>();
        struct Told {
            std::shared_ptr<std::promise<void>> gone;
            ~Told() { gone->set_value(); }
        } told{gone}; // destroyed after the pool
        // A stop that waited for its own thread would never end.
        ThreadPool pool{{.threads = 3, .stop = 1h}};
    };
    auto owner = std::make_shared<Owner>();
    auto ownerGone = owner->gone->get_future();
    auto threadEnded = std::make_shared<std::promise<void>>();
    auto lastThreadEnded = threadEnded->get_future();

    JobGate others;
    std::atomic<int> othersRan{0};
    for (int i = 0; i < 2; ++i)
        owner->pool.submit({[&] {
            others.wait.wait();
            ++othersRan;
        }});
    owner->pool.submit({[&, holder = owner, threadEnded] {
        watchThreadEnd(threadEnded);
        others.wait.wait();
    }});
    owner.reset();
    others.open();

    ASSERT_TRUE(arrives(ownerGone));
    // The other threads were joined by the end of the pool, after their jobs ran.
    EXPECT_EQ(othersRan.load(), 2);
    EXPECT_TRUE(arrives(lastThreadEnded));
}

TEST(ThreadPool, AFullQueueAndAClosedPoolRefuseAndTheCloseDropsWhatWaits) {
    ThreadPool pool({.threads = 1, .queue = 1});
    JobGate held;
    std::promise<void> started;
    EXPECT_EQ(pool.submit({[&] {
        started.set_value();
        held.wait.wait();
    }}),
              ThreadPool::Admission::kTaken);
    started.get_future().wait();

    std::atomic<bool> waitingRan{false};
    auto waitingHolds = std::make_shared<int>(0);
    std::weak_ptr<int> waitingHeld = waitingHolds;
    bool goneBeforeTold = false;
    EXPECT_EQ(pool.submit({[&, h = std::move(waitingHolds)] { waitingRan = true; },
                           [&] { goneBeforeTold = waitingHeld.expired(); }}),
              ThreadPool::Admission::kTaken);

    auto refusedHolds = std::make_shared<int>(0);
    std::weak_ptr<int> refusedHeld = refusedHolds;
    EXPECT_EQ(pool.submit({[h = std::move(refusedHolds)] {}}), ThreadPool::Admission::kQueueFull);
    EXPECT_TRUE(refusedHeld.expired()) << "a refused job goes before the refusal returns";

    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        held.open();
    });
    EXPECT_TRUE(pool.close(10s));
    opener.join();
    EXPECT_FALSE(waitingRan.load());
    EXPECT_TRUE(goneBeforeTold) << "a dropped job lets go of what it holds before it is told";
    EXPECT_EQ(pool.submit({[] {}}), ThreadPool::Admission::kClosed);
    EXPECT_EQ(pool.threads(), 0u);
}

} // namespace
} // namespace morvane
