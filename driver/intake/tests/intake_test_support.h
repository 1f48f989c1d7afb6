// Test support of the intake: a logger that keeps its records as (level, message, error) and a
// few file helpers.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/logger.h"

namespace morvane::testing {

struct LogLine {
    LogLevel level;
    std::string msg;
    std::string error;
};

class LogCapture : public LogSink {
public:
    static std::shared_ptr<LogCapture> Make() { return std::make_shared<LogCapture>(); }

    void write(const LogEntry& e) override {
        LogLine line{e.level, {}, {}};
        for (const auto& [k, v] : e.fields) {
            if (k == "msg" && v.isString()) line.msg = v.str();
            if (k == "error" && v.isString()) line.error = v.str();
        }
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // The messages in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.msg);
        return out;
    }
    // How many records have this exact message.
    size_t count(const std::string& msg) const {
        auto all = messages();
        return static_cast<size_t>(std::count(all.begin(), all.end(), msg));
    }
    // The first record whose message starts with `prefix`, or nullptr.
    std::unique_ptr<LogLine> find(const std::string& prefix) const {
        for (const auto& l : lines())
            if (l.msg.rfind(prefix, 0) == 0) return std::make_unique<LogLine>(l);
        return nullptr;
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
};

inline Logger CaptureLogger(const std::shared_ptr<LogCapture>& capture, Clock* clock = nullptr) {
    Logger logger = Logger::Create(LogLevel::Debug, capture, clock);
    logger.setFatalAction([] {});
    return logger;
}

inline std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteAll(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The names in a folder, sorted.
inline std::vector<std::string> NamesIn(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline mode_t ModeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Polls `condition` for up to `limit`.
template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace morvane::testing
