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

namespace morvane::http::testing {

class RecordingLog : public LogSink {
public:
    struct Record {
        LogLevel level;
        std::string msg;
        std::string line;
    };
    void write(const LogEntry &e) override {
        Record r{e.level, {}, std::string(e.line)};
        for (const auto &[key, value] : e.fields)
            if (key == "msg" && value.isString()) r.msg = value.str();
        std::lock_guard lock(mu_);
        records_.push_back(std::move(r));
    }
    std::vector<Record> records() const {
        std::lock_guard lock(mu_);
        return records_;
    }
    // The records whose message starts with `prefix`.
    std::vector<Record> starting(const std::string &prefix) const {
        std::vector<Record> found;
        for (const auto &r : records())
            if (r.msg.starts_with(prefix)) found.push_back(r);
        return found;
    }

private:
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

struct RecordingLogger {
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    Logger logger = [this] {
        Logger l = Logger::Create(LogLevel::Debug, log);
        l.setFatalAction([] {});
        return l;
    }();
};

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/morvane-http-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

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
    if (!cfg.ValidateConfig().ok()) throw std::runtime_error("test configuration");
    std::filesystem::create_directories(dir / "bonuri");
    return cfg;
}

} // namespace morvane::http::testing
