// Test support of the intake: a logger into the shared log recorder, on the test's clock, and the
// mode of a file.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "morvane/core/clock.h"
#include "morvane/core/logger.h"
#include "morvane/testing/log_recorder.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::testing {

inline Logger CaptureLogger(const std::shared_ptr<LogRecorder> &capture, Clock *clock = nullptr) {
    Logger logger = Logger::Create(LogLevel::Debug, capture, clock);
    logger.setFatalAction([] {});
    return logger;
}

inline mode_t ModeOf(const std::filesystem::path &p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace morvane::testing
