/*
 * Builds structured log records field by field and hands each finished one to a sink as a line of
 * JSON. Logger::at returns an event that shares the logger's Core when the level passes the
 * minimum, and one without a core otherwise, on which the field methods and msg do nothing. The
 * chain has to end in msg: an event destroyed before that writes nothing. Settings changed through
 * a Logger live in the shared Core, so they also reach events already handed out.
 */
#include "morvane/core/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/text.h"

namespace morvane {

const char *LogLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Warn:
        return "warn";
    case LogLevel::Error:
        return "error";
    case LogLevel::Fatal:
        return "fatal";
    }
    return "info";
}

// The mutex guards hooks and fatalAction, which can change at any time. The other settings are
// filled in by Create before the core is shared, and are then read without the lock.
struct LogEvent::Core {
    LogLevel minLevel = LogLevel::Info;
    std::shared_ptr<LogSink> sink;
    // Held as a plain pointer and not owned, so it must outlive the core. Null selects RealClock
    // in msg.
    Clock *clock = nullptr;
    std::mutex mu;
    std::vector<LogHook> hooks;
    std::function<void()> fatalAction;
};

LogEvent::LogEvent(std::shared_ptr<Core> core, LogLevel level)
    : core_(std::move(core)), level_(level) {
    if (core_)
        fields_.emplace_back("lvl", LogLevelName(level));
}

LogEvent::LogEvent(LogEvent &&other) noexcept
    : core_(std::move(other.core_)), level_(other.level_), fields_(std::move(other.fields_)) {
    other.core_.reset();
}

LogEvent::~LogEvent() = default;

LogEvent &LogEvent::str(std::string_view key, std::string_view value) {
    if (core_)
        fields_.emplace_back(std::string(key), Json(value));
    return *this;
}
LogEvent &LogEvent::i64(std::string_view key, int64_t value) {
    if (core_)
        fields_.emplace_back(std::string(key), Json(static_cast<long long>(value)));
    return *this;
}
LogEvent &LogEvent::u64(std::string_view key, uint64_t value) {
    if (core_)
        fields_.emplace_back(std::string(key), Json(static_cast<unsigned long long>(value)));
    return *this;
}
LogEvent &LogEvent::f64(std::string_view key, double value) {
    if (core_)
        fields_.emplace_back(std::string(key), Json(value));
    return *this;
}
LogEvent &LogEvent::boolean(std::string_view key, bool value) {
    if (core_)
        fields_.emplace_back(std::string(key), Json(value));
    return *this;
}
LogEvent &LogEvent::json(std::string_view key, Json value) {
    if (core_)
        fields_.emplace_back(std::string(key), std::move(value));
    return *this;
}
LogEvent &LogEvent::err(const Error &e) {
    if (core_)
        fields_.emplace_back("error", Json(e.text()));
    return *this;
}
// Written as fractional milliseconds: 1,500,000 ns becomes 1.5.
LogEvent &LogEvent::dur(std::string_view key, std::chrono::nanoseconds d) {
    if (core_)
        fields_.emplace_back(std::string(key), Json(static_cast<double>(d.count()) / 1e6));
    return *this;
}

void LogEvent::msg(std::string_view message) {
    if (!core_)
        return;
    // Taking the core out makes the event single-use, so a second msg returns at the check above.
    auto core = std::move(core_);
    core_.reset();
    std::vector<LogHook> hooks;
    std::function<void()> fatalAction;
    {
        // Copies are taken so that the hooks and the action run unlocked; a hook that calls
        // addHook would otherwise deadlock on this mutex.
        std::lock_guard lock(core->mu);
        hooks = core->hooks;
        fatalAction = core->fatalAction;
    }
    for (auto &h : hooks)
        h(level_, message);
    Clock &clock = core->clock ? *core->clock : RealClock();
    fields_.emplace_back("tm", Json(rfc3339Local(clock.systemNow())));
    if (!message.empty())
        fields_.emplace_back("msg", Json(message));
    JsonWriteOptions opt;
    opt.escapeHtml = false;
    auto line = WriteJson(Json(fields_), opt);
    std::string text;
    if (line.ok()) {
        text = std::move(line).value();
    } else {
        // A field without a JSON form (NaN): keep the record, with that field as text.
        for (auto &[k, v] : fields_)
            if (auto *d = std::get_if<double>(&v.variant()))
                v = Json(floatText(*d));
        // If the record still cannot be written, the line is an empty object, though the sink also
        // receives the fields themselves.
        text = WriteJson(Json(fields_), opt).valueOr("{}");
    }
    text += '\n';
    if (core->sink)
        core->sink->write(LogEntry{level_, fields_, text});
    // The fatal step comes last so the sink has the record first. _Exit runs no destructors or
    // exit handlers, hence the explicit flush of the stdio streams. When an action is set and
    // returns, so does msg.
    if (level_ == LogLevel::Fatal) {
        if (fatalAction) {
            fatalAction();
        } else {
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }
}

Logger::Logger() = default;

Logger Logger::Create(LogLevel minLevel, std::shared_ptr<LogSink> sink, Clock *clock) {
    auto core = std::make_shared<LogEvent::Core>();
    core->minLevel = minLevel;
    core->sink = std::move(sink);
    core->clock = clock;
    return Logger(std::move(core));
}

LogEvent Logger::at(LogLevel level) const {
    if (!core_ || level < core_->minLevel)
        return LogEvent(nullptr, level);
    return LogEvent(core_, level);
}

bool Logger::enabled(LogLevel level) const { return core_ && level >= core_->minLevel; }

// Without a core this reports Fatal, yet enabled is false even for that level.
LogLevel Logger::minLevel() const { return core_ ? core_->minLevel : LogLevel::Fatal; }

void Logger::addHook(LogHook hook) const {
    if (!core_)
        return;
    std::lock_guard lock(core_->mu);
    core_->hooks.push_back(std::move(hook));
}

void Logger::setFatalAction(std::function<void()> action) const {
    if (!core_)
        return;
    std::lock_guard lock(core_->mu);
    core_->fatalAction = std::move(action);
}

} // namespace morvane
