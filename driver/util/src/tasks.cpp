/*
 * Runs functions on threads that are asked to stop and joined when their handle goes, and reports
 * exceptions that escape them. A TaskHandle shares an End record with its thread, which marks it
 * done on the way out; that is what lets joinFor wait with a limit. TaskGroup keeps handles under
 * a mutex, and JoinOrHandOver moves the tasks that miss its limit into the process-wide group.
 * SafeGo adds a catch around the function, and its log record is built by DescribeCurrentPanic
 * from the exception in flight.
 */
#include "morvane/util/tasks.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <typeinfo>

namespace morvane {

namespace {

constexpr int kMaxFrames = 64;

std::string demangle(const std::type_info *type) {
    if (!type)
        return "unknown";
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// The frames of the calling thread as text, one per line.
std::string stackTrace() {
    void *frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    // backtrace_symbols returns one malloc block holding the pointers and their texts, so a single
    // free releases it all.
    std::unique_ptr<char *, void (*)(void *)> symbols(backtrace_symbols(frames, n), std::free);
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (i)
            text += '\n';
        text += symbols ? symbols.get()[i] : "?";
    }
    return text;
}

} // namespace

PanicReport DescribeCurrentPanic() {
    PanicReport p;
    p.type = demangle(abi::__cxa_current_exception_type());
    p.stack = stackTrace();
    try {
        // Rethrows to sort the exception by type, so this must run inside a catch handler: with no
        // exception in flight, throw ends the process.
        throw;
    } catch (const std::exception &e) {
        p.reason = Json(std::string_view(e.what()));
        p.error = e.what();
    } catch (const Error &e) {
        p.reason = Json(e.text());
        p.error = e.text();
    } catch (const std::string &s) {
        p.reason = Json(s);
    } catch (const char *s) {
        p.reason = Json(std::string_view(s ? s : ""));
    } catch (...) {
        p.reason = Json();
    }
    return p;
}

namespace {

void logTaskPanic(const std::string &name, const Logger &logger) {
    PanicReport p = DescribeCurrentPanic();
    LogEvent record = logger.fatal();
    record.str("task", name)
        .str("panic_type", p.type)
        .json("panic_reason", p.reason)
        .str("stack_trace", p.stack);
    if (p.error)
        record.str("error", *p.error);
    record.msg("CRITICAL: Background task panicked, the service will crash!");
}

} // namespace

TaskHandle::TaskHandle(std::function<void(std::stop_token)> fn) : end_(std::make_shared<End>()) {
    // The thread holds its own reference to End, so moving the handle does not pull the record
    // away from the thread.
    thread_ = std::jthread([fn = std::move(fn), end = end_](std::stop_token stop) {
        // The end is told even when the function throws (a task without a panic boundary then
        // ends the process with std::terminate, as a thread does).
        struct Told {
            End &end;
            ~Told() {
                std::lock_guard lock(end.mu);
                end.done = true;
                end.cv.notify_all();
            }
        } told{*end};
        fn(std::move(stop));
    });
}

TaskHandle &TaskHandle::operator=(TaskHandle &&other) noexcept {
    if (this != &other) {
        // The old thread is stopped and joined first, so an assignment blocks until its function
        // returns.
        requestStop();
        join();
        end_ = std::move(other.end_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

TaskHandle::~TaskHandle() {
    requestStop();
    join();
}

void TaskHandle::requestStop() {
    if (thread_.joinable())
        thread_.request_stop();
}

void TaskHandle::join() {
    if (thread_.joinable())
        thread_.join();
}

bool TaskHandle::joinFor(std::chrono::milliseconds limit) {
    if (!thread_.joinable())
        return true;
    {
        std::unique_lock lock(end_->mu);
        if (!end_->cv.wait_for(lock, limit, [this] { return end_->done; }))
            return false;
    }
    // done is set just before the thread itself ends, so this join still waits for its last steps.
    thread_.join();
    return true;
}

TaskGroup::~TaskGroup() {
    std::lock_guard lock(mu_);
    // All are asked before the first join, so that they wind down side by side.
    for (auto &task : tasks_)
        task.requestStop();
    tasks_.clear();
}

void TaskGroup::add(TaskHandle task) {
    std::lock_guard lock(mu_);
    // Tasks that ended meanwhile leave the group.
    std::erase_if(tasks_, [](TaskHandle &t) { return t.joinFor(std::chrono::milliseconds(0)); });
    tasks_.push_back(std::move(task));
}

bool TaskGroup::stopAndJoin(std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    for (auto &task : tasks_)
        task.requestStop();
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::erase_if(tasks_, [deadline](TaskHandle &t) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The limit is shared: with 1000 ms, a first task that takes 700 leaves 300 for the next.
        // Once it has passed, 0 still collects tasks that have ended, and the others stay in the
        // group.
        return t.joinFor(std::max(left, std::chrono::milliseconds(0)));
    });
    return tasks_.empty();
}

TaskGroup &ProcessTasks() {
    // Never deleted, so no destructor joins these tasks at process exit.
    static TaskGroup *tasks = new TaskGroup();
    return *tasks;
}

bool JoinOrHandOver(std::vector<TaskHandle> &tasks, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool allEnded = true;
    for (auto &task : tasks) {
        // A thread cannot join itself, so the caller's own task is handed over without waiting.
        if (task.id() != std::this_thread::get_id()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (task.joinFor(std::max(left, std::chrono::milliseconds(0))))
                continue;
        }
        allEnded = false;
        ProcessTasks().add(std::move(task));
    }
    // The handles left here are joined or moved from, so clearing does not block.
    tasks.clear();
    return allEnded;
}

TaskHandle SafeGo(std::string name, std::function<void(std::stop_token)> fn, Logger logger) {
    return TaskHandle([name = std::move(name), fn = std::move(fn),
                       logger = std::move(logger)](std::stop_token stop) {
        try {
            fn(std::move(stop));
        } catch (...) {
            logTaskPanic(name, logger);
        }
    });
}

TaskHandle SafeGo(std::string name, std::function<void()> fn, Logger logger) {
    // fn does not see the stop token, so a stop request cannot shorten it.
    return SafeGo(
        std::move(name), [fn = std::move(fn)](std::stop_token) { fn(); }, std::move(logger));
}

void LogPanicRecovery(const Logger &logger) {
    // Without this check DescribeCurrentPanic would rethrow nothing and end the process.
    if (!std::current_exception())
        return;
    PanicReport p = DescribeCurrentPanic();
    logger.fatal()
        .str("stack", p.stack)
        .json("panic_reason", p.reason)
        .str("stack_trace", p.stack)
        .msg("CRITICAL: Application panicked and recovered!");
}

} // namespace morvane
