// Shared pieces of the configuration tests: a scratch working directory and a log capture.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane/core/logger.h"

namespace morvane::testing_support {

// Runs each test inside a fresh temporary folder (relative configured folders land there).
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/morvane-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::filesystem::path old_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline mode_t fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

struct LogRecord {
    LogLevel level;
    std::string line;
};

struct LogCapture : LogSink {
    std::vector<LogRecord> records;
    void write(const LogEntry& e) override { records.push_back({e.level, std::string(e.line)}); }
};

inline std::pair<Logger, std::shared_ptr<LogCapture>> captureLogger() {
    auto sink = std::make_shared<LogCapture>();
    return {Logger::Create(LogLevel::Debug, sink), sink};
}

} // namespace morvane::testing_support
