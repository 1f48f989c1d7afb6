#include "morvane/util/tasks.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <typeinfo>

namespace morvane {

namespace {

constexpr int kMaxFrames = 64;

std::string demangle(const std::type_info* type) {
    if (!type) return "unknown";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// The frames of the calling thread as text, one per line.
std::string stackTrace() {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (i) text += '\n';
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
        throw;
    } catch (const std::exception& e) {
        p.reason = Json(std::string_view(e.what()));
        p.error = e.what();
    } catch (const Error& e) {
        p.reason = Json(e.text());
        p.error = e.text();
    } catch (const std::string& s) {
        p.reason = Json(s);
    } catch (const char* s) {
        p.reason = Json(std::string_view(s ? s : ""));
    } catch (...) {
        p.reason = Json();
    }
    return p;
}

namespace {

void logTaskPanic(const std::string& name, const Logger& logger) {
    PanicReport p = DescribeCurrentPanic();
    LogEvent record = logger.fatal();
    record.str("task", name).str("panic_type", p.type).json("panic_reason", p.reason).str("stack_trace", p.stack);
    if (p.error) record.str("error", *p.error);
    record.msg("CRITICAL: Background task panicked, the service will crash!");
}

} // namespace

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.detach();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

TaskHandle::~TaskHandle() {
    if (thread_.joinable()) thread_.detach();
}

void TaskHandle::join() {
    if (thread_.joinable()) thread_.join();
}

TaskHandle SafeGo(std::string name, std::function<void()> fn, Logger logger) {
    return TaskHandle(std::thread([name = std::move(name), fn = std::move(fn), logger = std::move(logger)] {
        try {
            fn();
        } catch (...) {
            logTaskPanic(name, logger);
        }
    }));
}

void LogPanicRecovery(const Logger& logger) {
    if (!std::current_exception()) return;
    PanicReport p = DescribeCurrentPanic();
    logger.fatal()
        .str("stack", p.stack)
        .json("panic_reason", p.reason)
        .str("stack_trace", p.stack)
        .msg("CRITICAL: Application panicked and recovered!");
}

} // namespace morvane
