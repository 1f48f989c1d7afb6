// The chained output, the driver's logger and the start-up's fatal hook.
#include "morvane/log/log.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "morvane/core/discard.h"
#include "morvane/events/events.h"
#include "morvane/events/output.h"
#include "morvane/util/disk_space.h"
#include "morvane/util/posix.h"

namespace morvane {
namespace {

// The notices of the log file itself. They cannot go through the logger: the record that
// fails is being written by it.
constexpr std::string_view kLogFileFull =
    "Nu mai este loc pe disc in folderul {}: morvane.log nu mai poate fi scris, inregistrarile "
    "jurnalului se pierd pana se elibereaza spatiu";
constexpr std::string_view kLogFileFailing =
    "morvane.log din folderul {} nu mai poate fi scris: inregistrarile jurnalului se pierd pana "
    "cand se poate scrie din nou";
constexpr std::string_view kLogFileBack =
    "morvane.log din folderul {} se scrie din nou; {} inregistrari ale jurnalului s-au pierdut "
    "cat timp nu a putut fi scris";

std::string lineOf(const JsonObject &fields) {
    JsonWriteOptions opt;
    opt.escapeHtml = false;
    return WriteJson(Json(fields), opt).valueOr("{}") + "\n";
}

std::string timeOf(const LogEntry &entry) {
    for (const auto &[k, v] : entry.fields)
        if (k == "tm" && v.isString())
            return v.str();
    return {};
}

class ChainedOutput final : public LogSink {
public:
    explicit ChainedOutput(LogOutputOptions options) : options_(std::move(options)) {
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
        writeConsole(ConsoleLine(entry.level, entry.fields, options_.colours));
        if (options_.fileFd < 0)
            return;
        std::string notice;
        {
            std::lock_guard lock(fileMu_);
            notice = writeFile(entry);
        }
        if (!notice.empty())
            writeConsole(notice);
    }

private:
    void writeConsole(std::string_view line) {
        std::lock_guard lock(consoleMu_);
        Discard(events::WriteAll(options_.consoleFd, line),
                "a failing console loses this record only");
    }

    // Each record reaches the file whole or not at all; one that does not fit is counted as
    // lost. The first failure is told on the console at once, and in the file, before the
    // first record that fits again, together with how many were lost. Gives the console line
    // of a change, or nothing.
    std::string writeFile(const LogEntry &entry) {
        if (lost_ == 0) {
            int code = util::AppendWhole(options_.fileFd, entry.line);
            if (code == 0)
                return {};
            lost_ = 1;
            Error cause = systemError("write", kLogFileName, code);
            bool noSpace = util::IsNoSpace(cause);
            JsonObject failure{
                {"lvl", "error"},
                {"error", cause.text()},
                {"folder", options_.fileFolder},
                {"tm", timeOf(entry)},
                {"msg", fmt::format(fmt::runtime(noSpace ? kLogFileFull : kLogFileFailing),
                                    options_.fileFolder)}};
            failureLine_ = lineOf(failure);
            return ConsoleLine(LogLevel::Error, failure, options_.colours);
        }
        JsonObject back{{"lvl", "warn"},
                        {"folder", options_.fileFolder},
                        {"inregistrariPierdute", Json(static_cast<unsigned long long>(lost_))},
                        {"tm", timeOf(entry)},
                        {"msg", fmt::format(kLogFileBack, options_.fileFolder, lost_)}};
        std::string bytes = failureLine_ + lineOf(back);
        bytes.append(entry.line);
        if (util::AppendWhole(options_.fileFd, bytes) != 0) {
            ++lost_;
            return {};
        }
        lost_ = 0;
        failureLine_.clear();
        return ConsoleLine(LogLevel::Warn, back, options_.colours);
    }

    const LogOutputOptions options_;
    std::mutex consoleMu_;
    std::mutex fileMu_;
    // Guarded by fileMu_: the records lost since the first failure, and that failure's record.
    uint64_t lost_ = 0;
    std::string failureLine_;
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
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    options.fileFolder = ec ? "." : here.string();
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
