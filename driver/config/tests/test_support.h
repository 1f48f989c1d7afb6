// Shared pieces of the configuration tests: a scratch working directory and a log recorder.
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
#include "morvane/testing/log_recorder.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::testing_support {

// Runs each test inside a fresh temporary folder (relative configured folders land there).
class ScratchDir : public ::testing::Test {
private:
    testing::InTempDir dir_{"morvane-config"};
};

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline mode_t fileMode(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

inline std::pair<Logger, std::shared_ptr<testing::LogRecorder>> captureLogger() {
    auto sink = testing::LogRecorder::Make();
    return {Logger::Create(LogLevel::Debug, sink), sink};
}

} // namespace morvane::testing_support
