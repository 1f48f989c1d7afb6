// A log sink that keeps every record a test's logger writes, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/core/logger.h"

namespace morvane::testing {

class LogRecorder : public LogSink {
public:
    struct Record {
        LogLevel level;
        // The "msg" and "error" fields when they are texts, else empty.
        std::string msg;
        std::string error;
        JsonObject fields;
        // The line as written, with its newline.
        std::string line;

        const Json *find(const std::string &key) const {
            for (const auto &[k, v] : fields)
                if (k == key)
                    return &v;
            return nullptr;
        }
        std::vector<std::string> keys() const {
            std::vector<std::string> out;
            for (const auto &[k, v] : fields)
                out.push_back(k);
            return out;
        }
    };

    void write(const LogEntry &e) override {
        Record r{e.level, {}, {}, e.fields, std::string(e.line)};
        if (const Json *msg = r.find("msg"); msg && msg->isString())
            r.msg = msg->str();
        if (const Json *error = r.find("error"); error && error->isString())
            r.error = error->str();
        std::function<void(const Record &)> hook;
        {
            std::lock_guard lock(mu_);
            records_.push_back(r);
            hook = hook_;
        }
        if (hook)
            hook(r);
    }

    // Runs `hook` after each record is kept, on the writer's thread.
    void onRecord(std::function<void(const Record &)> hook) {
        std::lock_guard lock(mu_);
        hook_ = std::move(hook);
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
    // The records whose message starts with `prefix`.
    std::vector<Record> starting(const std::string &prefix) const {
        std::vector<Record> found;
        for (const auto &r : records())
            if (r.msg.starts_with(prefix))
                found.push_back(r);
        return found;
    }
    // Every line as written, in order.
    std::string text() const {
        std::string out;
        for (const auto &r : records())
            out += r.line;
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<Record> records_;
    std::function<void(const Record &)> hook_;
};

// A logger at Debug level into a recorder; fatal records do not end the test process.
struct RecordingLogger {
    std::shared_ptr<LogRecorder> log = std::make_shared<LogRecorder>();
    Logger logger = [this] {
        Logger l = Logger::Create(LogLevel::Debug, log);
        l.setFatalAction([] {});
        return l;
    }();
};

} // namespace morvane::testing
