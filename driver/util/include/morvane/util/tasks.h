// Background tasks whose panic never passes unnoticed. A panic is a C++ exception that escapes
// a task past all of its own error handling; it is caught at the task's boundary, described in
// one fatal record (the exception's type name, its text, a stack trace) and, through the
// logger's fatal action, ends the process with exit code 1 rather than leaving it half alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "morvane/core/logger.h"

namespace morvane {

// The thread of a background task. The handle owns it: dropping the handle (or assigning
// another to it) asks the task to stop through its stop token and joins it, so whoever starts a
// task that outlives the caller keeps the handle (a TaskGroup, the server it serves, the run).
class TaskHandle {
public:
    TaskHandle() = default;
    // Starts `fn` on a thread of its own, handing it the handle's stop token.
    explicit TaskHandle(std::function<void(std::stop_token)> fn);
    TaskHandle(TaskHandle &&) noexcept = default;
    TaskHandle &operator=(TaskHandle &&other) noexcept;
    TaskHandle(const TaskHandle &) = delete;
    TaskHandle &operator=(const TaskHandle &) = delete;
    ~TaskHandle();

    // Asks the task to stop; a task that does not look at its token runs on.
    void requestStop();
    // Waits for the task to end.
    void join();
    // Waits up to `limit` for the task's function to return and joins the thread when it did;
    // true when the task has ended.
    bool joinFor(std::chrono::milliseconds limit);
    bool joinable() const { return thread_.joinable(); }
    // The thread's id; the default id when there is no thread.
    std::thread::id id() const { return thread_.get_id(); }

private:
    struct End {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<End> end_;
    std::jthread thread_;
};

// The owner of the background tasks of a run: it keeps their handles, and at the run's end asks
// them all to stop and waits for them within a bound. A task still running at the bound (one
// stuck on a device or a peer past every time limit) stays owned here and ends with the
// process; the group's destruction joins it.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup &) = delete;
    TaskGroup &operator=(const TaskGroup &) = delete;
    ~TaskGroup();

    void add(TaskHandle task);
    // Asks every task to stop, then waits up to `limit` in all; true when every task ended.
    bool stopAndJoin(std::chrono::milliseconds limit);

private:
    std::mutex mu_;
    std::vector<TaskHandle> tasks_;
};

// The owner of last resort: tasks whose owner stopped waiting for them at its bound (one held
// on a device or a peer past every time limit). They end with the process; the group is never
// destroyed, as that would wait for them.
TaskGroup &ProcessTasks();

// Joins `tasks` within `limit` in all. A task still running at the bound, and the calling
// thread's own task (a thread cannot join itself), go to ProcessTasks. True when every task ended.
bool JoinOrHandOver(std::vector<TaskHandle> &tasks, std::chrono::milliseconds limit);

// Starts `fn` as the background task `name` and returns at once. A panic of the task writes a
// fatal record with "task" (the name), "panic_type", "panic_reason" (the exception's text as a
// JSON text), "stack_trace" and, when the exception is an error rather than a thrown text,
// "error", then the message "CRITICAL: Background task panicked, the service will crash!".
// A function that returns ends the task quietly. The second form hands `fn` the handle's stop
// token.
TaskHandle SafeGo(std::string name, std::function<void()> fn, Logger logger);
TaskHandle SafeGo(std::string name, std::function<void(std::stop_token)> fn, Logger logger);

// What a panic was: the exception's type name, its value (a text for a thrown text or an
// exception's message, null for anything else), the text of an error value, and the stack of
// the thread that caught it.
struct PanicReport {
    std::string type;
    Json reason;
    std::optional<std::string> error;
    std::string stack;
};
// Describes the exception being handled; call only inside a catch handler.
PanicReport DescribeCurrentPanic();

// Call from a catch-all handler around the driver's main flow: writes the fatal record of the
// exception being handled ("stack", "panic_reason", "stack_trace", message "CRITICAL:
// Application panicked and recovered!"). Outside a handler it does nothing.
void LogPanicRecovery(const Logger &logger);

} // namespace morvane
