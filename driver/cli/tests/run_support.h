// Helpers of the in-process tests of the start-up pieces: a log that records every record, and
// a device link on a port that never answers (for code that only hands the link on).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/core/logger.h"
#include "morvane/device/link.h"

namespace morvane::cli::testing {

class RecordingLog : public LogSink {
public:
    struct Record {
        LogLevel level;
        std::string msg;
        std::string error;
    };

    void write(const LogEntry &e) override {
        Record r{e.level, {}, {}};
        for (const auto &[key, value] : e.fields) {
            if (key == "msg" && value.isString())
                r.msg = value.str();
            if (key == "error" && value.isString())
                r.error = value.str();
        }
        std::lock_guard lock(mu_);
        records_.push_back(std::move(r));
    }

    std::vector<Record> records() const {
        std::lock_guard lock(mu_);
        return records_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto &r : records())
            out.push_back(r.msg);
        return out;
    }
    bool has(LogLevel level, const std::string &msg) const {
        for (const auto &r : records())
            if (r.level == level && r.msg == msg)
                return true;
        return false;
    }

private:
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

struct RecordingLogger {
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    // Fatal records do not end the test process.
    Logger logger = [this] {
        Logger l = Logger::Create(LogLevel::Debug, log);
        l.setFatalAction([] {});
        return l;
    }();
};

// A stream that never brings a byte.
class SilentStream : public device::Stream {
public:
    Result<size_t> readSome(char *, size_t, device::Duration) override { return size_t{0}; }
    Status writeAll(std::string_view, device::Duration) override { return okStatus(); }
    Status close() override { return okStatus(); }
};

inline std::shared_ptr<device::ReadWriteCloserConn> silentLink() {
    device::DeviceSettings settings;
    settings.port = "/dev/ttyTEST";
    device::LinkEnvironment env;
    env.serialOpen = [](const device::SerialOptions &) -> Result<std::shared_ptr<device::Stream>> {
        return std::shared_ptr<device::Stream>(std::make_shared<SilentStream>());
    };
    env.emit = [](std::string_view, std::string_view, const device::EventFields &) {};
    return *device::ReadWriteCloserConn::NewClient(device::FixedSettings(settings), Logger(), env);
}

} // namespace morvane::cli::testing
