// A log sink that keeps every record a test's logger writes, from any thread.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/context.h"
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
        // The text of field `key`, empty when it is missing or not a text.
        std::string field(const std::string &key) const {
            const Json *v = find(key);
            return v && v->isString() ? v->str() : std::string();
        }
        std::vector<std::string> keys() const {
            std::vector<std::string> out;
            for (const auto &[k, v] : fields)
                out.push_back(k);
            return out;
        }
    };

    // With `echo`, every line is also written there as it comes (standard error, where a death
    // test or the process that started this one reads it).
    explicit LogRecorder(std::FILE *echo = nullptr) : echo_(echo) {}

    static std::shared_ptr<LogRecorder> Make(std::FILE *echo = nullptr) {
        return std::make_shared<LogRecorder>(echo);
    }

    void write(const LogEntry &e) override {
        if (echo_) {
            std::fwrite(e.line.data(), 1, e.line.size(), echo_);
            std::fflush(echo_);
        }
        Record r{e.level, {}, {}, e.fields, std::string(e.line)};
        r.msg = r.field("msg");
        r.error = r.field("error");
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
    void clear() {
        std::lock_guard lock(mu_);
        records_.clear();
    }

    // The messages in order, of every level or of one.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto &r : records())
            out.push_back(r.msg);
        return out;
    }
    std::vector<std::string> messages(LogLevel level) const {
        std::vector<std::string> out;
        for (const auto &r : records())
            if (r.level == level)
                out.push_back(r.msg);
        return out;
    }

    // Whether a record has exactly this message, at any level or at one.
    bool has(std::string_view msg) const { return count(msg) > 0; }
    bool has(LogLevel level, const std::string &msg) const {
        for (const auto &r : records())
            if (r.level == level && r.msg == msg)
                return true;
        return false;
    }
    // How many records have exactly this message.
    size_t count(std::string_view msg) const {
        size_t n = 0;
        for (const auto &r : records())
            n += r.msg == msg;
        return n;
    }

    // The records whose message starts with `prefix`; with `lvl`, only those written at that
    // level ("info", "warn"...).
    std::vector<Record> starting(std::string_view prefix, std::string_view lvl = {}) const {
        std::vector<Record> found;
        for (const auto &r : records())
            if (r.msg.starts_with(prefix) && (lvl.empty() || r.field("lvl") == lvl))
                found.push_back(r);
        return found;
    }
    size_t countStarting(std::string_view prefix, std::string_view lvl = {}) const {
        return starting(prefix, lvl).size();
    }
    size_t countEnding(std::string_view suffix) const {
        size_t n = 0;
        for (const auto &r : records())
            n += r.msg.ends_with(suffix);
        return n;
    }
    // The first record whose message starts with `prefix`, or nullptr.
    std::unique_ptr<Record> find(std::string_view prefix) const {
        for (auto &r : records())
            if (r.msg.starts_with(prefix))
                return std::make_unique<Record>(std::move(r));
        return nullptr;
    }

    // Every line as written, in order.
    std::string text() const {
        std::string out;
        for (const auto &r : records())
            out += r.line;
        return out;
    }

private:
    std::FILE *echo_ = nullptr;
    mutable std::mutex mu_;
    std::vector<Record> records_;
    std::function<void(const Record &)> hook_;
};

// A recorder that ends `ctx` once it holds `limit` records: a periodic task that writes one
// record per pass stops after that many passes.
inline std::shared_ptr<LogRecorder> CancelAfterRecords(Context ctx, size_t limit) {
    auto recorder = LogRecorder::Make();
    recorder->onRecord([r = recorder.get(), ctx, limit](const LogRecorder::Record &) mutable {
        if (r->records().size() >= limit)
            ctx.cancel();
    });
    return recorder;
}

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
