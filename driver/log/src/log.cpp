// The chained output, the driver's logger and the start-up's fatal hook.
#include "morvane/log/log.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <string>

#include "morvane/core/discard.h"
#include "morvane/events/events.h"
#include "morvane/events/output.h"

namespace morvane {
namespace {

class ChainedOutput final : public LogSink {
public:
    explicit ChainedOutput(LogOutputOptions options) : options_(options) {
        events::IgnoreSigpipe();
    }
    ~ChainedOutput() override {
        if (options_.fileFd >= 0) {
            ::close(options_.fileFd);
        }
    }
    ChainedOutput(const ChainedOutput &) = delete;
    ChainedOutput &operator=(const ChainedOutput &) = delete;

    void write(const LogEntry &entry) override {
        std::string console = ConsoleLine(entry.level, entry.fields, options_.colours);
        {
            std::lock_guard lock(consoleMu_);
            Discard(events::WriteAll(options_.consoleFd, console),
                    "a failing console loses this record only");
        }
        if (options_.fileFd >= 0) {
            std::lock_guard lock(fileMu_);
            Discard(events::WriteAll(options_.fileFd, entry.line),
                    "a failing log file loses this record only");
        }
    }

private:
    const LogOutputOptions options_;
    std::mutex consoleMu_;
    std::mutex fileMu_;
};

} // namespace

Result<int> OpenLogFile(std::string_view path) {
    std::string name(path);
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return systemError("open", name, errno);
    }
    return fd;
}

std::shared_ptr<LogSink> NewLogOutput(LogOutputOptions options) {
    return std::make_shared<ChainedOutput>(options);
}

Logger NewLogger(LogLevel minLevel, LogOutputOptions options, Clock *clock) {
    return Logger::Create(minLevel, NewLogOutput(options), clock);
}

Logger InitializeNewLoggerWithConfig(LogLevel minLevel, int logFileFd) {
    LogOutputOptions options;
    options.consoleFd = STDERR_FILENO;
    options.fileFd = logFileFd;
    // The desktop application reads plain lines.
    options.colours = !events::Enabled();
    return NewLogger(minLevel, options);
}

void flushEventsOnFatal(LogLevel level, std::string_view /*message*/) {
    if (level == LogLevel::Fatal) {
        Discard(events::Flush(std::chrono::seconds(1)),
                "lines not out by the limit are lost with the process");
    }
}

} // namespace morvane
