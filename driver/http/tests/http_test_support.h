// Helpers of the HTTP component's tests: a log that keeps every record with its JSON line, a
// temporary folder, and a configuration whose folders lie in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/config/config.h"
#include "morvane/core/logger.h"
#include "morvane/testing/log_recorder.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::http::testing {

using RecordingLog = ::morvane::testing::LogRecorder;
using ::morvane::testing::RecordingLogger;

using ::morvane::testing::TempDir;

inline std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::filesystem::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The default configuration with its folders under `dir`, validated.
inline Config testConfig(const std::filesystem::path &dir) {
    Config cfg = DefaultConfig();
    cfg.Echipament->ConnectionTimeout = 3;
    cfg.Rulare->DirectorBonuri = (dir / "bonuri").string();
    cfg.General->DirectorBonuriExecutate = (dir / "executate").string();
    cfg.General->DirectorBonuriRaspuns = (dir / "raspuns").string();
    cfg.General->DirectorRapoarteAnaf = (dir / "ANAF").string();
    if (!cfg.ValidateConfig().ok())
        throw std::runtime_error("test configuration");
    std::filesystem::create_directories(dir / "bonuri");
    return cfg;
}

} // namespace morvane::http::testing
