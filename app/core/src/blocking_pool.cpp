/*
 * Runs blocking work on a thread pool with limits and turns a job that does not finish into one
 * text for its failure callback: the job's prefix, then the reason. A job can miss its end by
 * throwing, by being refused at submission or by the pool ending first.
 */
#include "morvane/app/blocking_pool.h"

#include <exception>
#include <memory>

#include "morvane/core/discard.h"

namespace morvane::app {

namespace {

struct Job {
    std::string prefix;
    std::function<void()> work;
    BlockingPool::Failure failed;
};

// Answers a job that does not run to its end; the job, and what it holds, goes first.
void answerFailure(Job &job, std::string_view text) {
    job.work = nullptr;
    if (job.failed)
        job.failed(job.prefix + std::string(text));
}

void runJob(Job &job) {
    try {
        job.work();
        // Lets go what the work captured as soon as it ends, since the pool's two callbacks may
        // keep the shared job longer.
        job.work = nullptr;
    } catch (const std::exception &e) {
        answerFailure(job, std::string(kPoolJobThrew) + ": " + e.what());
    } catch (...) {
        answerFailure(job, kPoolJobThrew);
    }
}

} // namespace

BlockingPool::BlockingPool(Limits limits)
    : limits_(limits), pool_({.threads = limits.threads,
                              .queue = limits.queue,
                              .idle = limits.idle,
                              .stop = limits.stop}) {}

BlockingPool::~BlockingPool() {
    Discard(shutdown(limits_.stop), "a job still running ends with the process");
}

void BlockingPool::submit(std::string prefix, std::function<void()> job, Failure failed) {
    // Shared by the run callback, the drop callback and the refusal below, which still needs the
    // prefix and the failure callback after the pool's copies are gone.
    auto j = std::make_shared<Job>(Job{std::move(prefix), std::move(job), std::move(failed)});
    auto admission = pool_.submit({[j] { runJob(*j); }, [j] { answerFailure(*j, kPoolEnded); }});
    if (admission != ThreadPool::Admission::kTaken)
        answerFailure(*j,
                      admission == ThreadPool::Admission::kQueueFull ? kPoolQueueFull : kPoolEnded);
}

bool BlockingPool::shutdown(std::chrono::milliseconds limit) { return pool_.close(limit); }

} // namespace morvane::app
