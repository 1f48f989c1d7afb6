// Background tasks whose panic never passes unnoticed. A panic is a C++ exception that escapes
// a task past all of its own error handling; it is caught at the task's boundary, described in
// one fatal record (the exception's type name, its text, a stack trace) and, through the
// logger's fatal action, ends the process with exit code 1 rather than leaving it half alive.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "morvane/core/logger.h"

namespace morvane {

// The thread of a background task. Dropping the handle leaves the task running (it lives until
// its function returns, its context ends or the process ends); join() waits for it.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::thread thread) : thread_(std::move(thread)) {}
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle();

    void join();
    bool joinable() const { return thread_.joinable(); }

private:
    std::thread thread_;
};

// Starts `fn` as the background task `name` and returns at once. A panic of the task writes a
// fatal record with "task" (the name), "panic_type", "panic_reason" (the exception's text as a
// JSON text), "stack_trace" and, when the exception is an error rather than a thrown text,
// "error", then the message "CRITICAL: Background task panicked, the service will crash!".
// A function that returns ends the task quietly.
TaskHandle SafeGo(std::string name, std::function<void()> fn, Logger logger);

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
void LogPanicRecovery(const Logger& logger);

} // namespace morvane
