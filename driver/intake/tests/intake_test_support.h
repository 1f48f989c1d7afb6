// Test support of the intake: a logger that keeps its records as (level, message, error) and can
// act when a given line is written, and a few folder helpers.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/logger.h"

namespace morvane::testing {

struct LogLine {
    LogLevel level;
    std::string msg;
    std::string error;
    // Every text field by its key.
    std::map<std::string, std::string> fields;
};

class LogCapture : public LogSink {
public:
    static std::shared_ptr<LogCapture> Make() { return std::make_shared<LogCapture>(); }

    void write(const LogEntry &e) override {
        LogLine line{e.level, {}, {}, {}};
        for (const auto &[k, v] : e.fields) {
            if (v.isString())
                line.fields[k] = v.str();
            if (k == "msg" && v.isString())
                line.msg = v.str();
            if (k == "error" && v.isString())
                line.error = v.str();
        }
        std::function<void(const LogLine &)> hook;
        {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
            hook = hook_;
        }
        if (hook)
            hook(line);
    }
    // Runs `hook` after each record is kept (on the writer's thread).
    void onLine(std::function<void(const LogLine &)> hook) {
        std::lock_guard lock(mu_);
        hook_ = std::move(hook);
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // The messages in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto &l : lines())
            out.push_back(l.msg);
        return out;
    }
    // How many records have this exact message.
    size_t count(const std::string &msg) const {
        auto all = messages();
        return static_cast<size_t>(std::count(all.begin(), all.end(), msg));
    }
    // How many records have a message that starts with `prefix`, or ends with `suffix`.
    size_t countStarting(const std::string &prefix) const {
        auto all = messages();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string &m) {
            return m.rfind(prefix, 0) == 0;
        }));
    }
    size_t countEnding(const std::string &suffix) const {
        auto all = messages();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string &m) {
            return m.size() >= suffix.size() &&
                   m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0;
        }));
    }
    // The first record whose message starts with `prefix`, or nullptr.
    std::unique_ptr<LogLine> find(const std::string &prefix) const {
        for (const auto &l : lines())
            if (l.msg.rfind(prefix, 0) == 0)
                return std::make_unique<LogLine>(l);
        return nullptr;
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
    std::function<void(const LogLine &)> hook_;
};

inline Logger CaptureLogger(const std::shared_ptr<LogCapture> &capture, Clock *clock = nullptr) {
    Logger logger = Logger::Create(LogLevel::Debug, capture, clock);
    logger.setFatalAction([] {});
    return logger;
}

// The names in a folder, sorted.
inline std::vector<std::string> NamesIn(const std::filesystem::path &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline mode_t ModeOf(const std::filesystem::path &p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace morvane::testing
