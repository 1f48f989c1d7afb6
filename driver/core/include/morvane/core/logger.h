// The levelled, structured logger every component writes through. A record is built field by
// field in the order the code adds them; records below the minimum level are not built at all.
// The outputs (console and morvane.log) are sinks supplied by the log set-up; a fatal record
// ends the process with exit code 1 once it is written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "morvane/core/error.h"
#include "morvane/core/json.h"

namespace morvane {

class Clock;

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// "debug", "info", "warn", "error", "fatal".
const char *LogLevelName(LogLevel level);

// One finished record: its fields in order ("lvl", the record's own fields, "tm", "msg" when
// not empty) and the JSON line (with its line feed) built from them.
struct LogEntry {
    LogLevel level;
    const JsonObject &fields;
    std::string_view line;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry &entry) = 0;
};

// Runs for every record as it is finished, before it is written.
using LogHook = std::function<void(LogLevel level, std::string_view message)>;

class Logger;

class LogEvent {
public:
    LogEvent(LogEvent &&) noexcept;
    LogEvent &operator=(LogEvent &&) = delete;
    ~LogEvent();

    bool enabled() const { return core_ != nullptr; }

    LogEvent &str(std::string_view key, std::string_view value);
    LogEvent &i64(std::string_view key, int64_t value);
    LogEvent &u64(std::string_view key, uint64_t value);
    LogEvent &f64(std::string_view key, double value);
    LogEvent &boolean(std::string_view key, bool value);
    LogEvent &json(std::string_view key, Json value);
    // The error's text under "error".
    LogEvent &err(const Error &e);
    // A duration in milliseconds as a float.
    LogEvent &dur(std::string_view key, std::chrono::nanoseconds d);

    // Finishes the record with a message (empty: no "msg" key) and writes it.
    void msg(std::string_view message);
    void send() { msg({}); }

private:
    friend class Logger;
    struct Core;
    LogEvent(std::shared_ptr<Core> core, LogLevel level);
    std::shared_ptr<Core> core_;
    LogLevel level_;
    JsonObject fields_;
};

class Logger {
public:
    // A logger that writes nowhere and never ends the process.
    Logger();
    // A logger writing to `sink` from `minLevel` on; `clock` stamps "tm" (nullptr: real clock).
    static Logger Create(LogLevel minLevel, std::shared_ptr<LogSink> sink, Clock *clock = nullptr);

    LogEvent debug() const { return at(LogLevel::Debug); }
    LogEvent info() const { return at(LogLevel::Info); }
    LogEvent warn() const { return at(LogLevel::Warn); }
    LogEvent error() const { return at(LogLevel::Error); }
    LogEvent fatal() const { return at(LogLevel::Fatal); }
    LogEvent at(LogLevel level) const;

    bool enabled(LogLevel level) const;
    LogLevel minLevel() const;

    // Hooks are shared by every copy of the logger.
    void addHook(LogHook hook) const;
    // What a fatal record does after it is written (default: end the process with exit code 1).
    void setFatalAction(std::function<void()> action) const;

private:
    explicit Logger(std::shared_ptr<LogEvent::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<LogEvent::Core> core_;
};

} // namespace morvane
