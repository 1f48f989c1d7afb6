#include "morvane/events/events.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <pthread.h>
#include <unistd.h>

#include "morvane/core/clock.h"
#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/events/output.h"
#include "morvane/util/tasks.h"

namespace morvane::events {

// The queue and its one writer task. A queue entry is a line or a flush marker; the writer
// takes them in order, writes each line with one write call and signals each marker.
class EventLines::Writer {
public:
    explicit Writer(int fd) : fd_(fd) {
        IgnoreSigpipe();
        thread_ = TaskHandle([this](std::stop_token) { run(); });
    }

    ~Writer() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        notEmpty_.notify_all();
        thread_.join();
    }

    // Queues a line without waiting; false when the queue is full.
    bool offer(std::string line) {
        {
            std::lock_guard lock(mu_);
            if (queue_.size() >= kQueueCapacity) {
                return false;
            }
            queue_.push_back(Entry{std::move(line), nullptr});
        }
        notEmpty_.notify_one();
        return true;
    }

    // Queues a flush marker (waiting for room) and waits for the writer to reach it, both
    // within `deadline`.
    bool flushUntil(std::chrono::steady_clock::time_point deadline) {
        auto mark = std::make_shared<bool>(false);
        std::unique_lock lock(mu_);
        if (!notFull_.wait_until(lock, deadline, [&] { return queue_.size() < kQueueCapacity; })) {
            return false;
        }
        queue_.push_back(Entry{{}, mark});
        notEmpty_.notify_one();
        return markDone_.wait_until(lock, deadline, [&] { return *mark; });
    }

    std::size_t pending() const {
        std::lock_guard lock(mu_);
        return queue_.size();
    }

    uint64_t takeDropped() { return dropped_.exchange(0); }
    void addDropped(uint64_t n) { dropped_.fetch_add(n); }

private:
    struct Entry {
        std::string line;
        // Set for a flush marker.
        std::shared_ptr<bool> mark;
    };

    void run() {
        // The writer serves no signals: they belong to the driver's own handling, and a write
        // is never cut short by one.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            Entry entry;
            {
                std::unique_lock lock(mu_);
                notEmpty_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (stop_) {
                    return;
                }
                entry = std::move(queue_.front());
                queue_.pop_front();
                if (entry.mark) {
                    *entry.mark = true;
                    markDone_.notify_all();
                }
            }
            notFull_.notify_all();
            if (!entry.mark) {
                Discard(WriteAll(fd_, entry.line), "a failing output loses this line only");
            }
        }
    }

    const int fd_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::condition_variable markDone_;
    std::deque<Entry> queue_;
    bool stop_ = false;
    std::atomic<uint64_t> dropped_{0};
    TaskHandle thread_;
};

bool FlagFromEnvironment(const char *value) {
    return value != nullptr && std::string_view(value) == "1";
}

EventLines::EventLines(Options options) : options_(options) {}

EventLines::~EventLines() = default;

bool EventLines::enabled() const { return options_.enabled; }

Result<std::string> EventLines::BuildLine(std::string_view name, std::string_view message,
                                          const Fields &fields, std::string_view time,
                                          uint64_t dropped) {
    Fields all = fields;
    all.insert_or_assign("event", Json(name));
    all.insert_or_assign("time", Json(time));
    if (!message.empty()) {
        all.insert_or_assign("message", Json(message));
    }
    if (dropped > 0) {
        all.insert_or_assign("dropped_events", Json(dropped));
    }
    JsonObject object;
    object.reserve(all.size());
    for (auto &[key, value] : all) {
        object.emplace_back(key, std::move(value));
    }
    JsonWriteOptions writeOptions;
    writeOptions.sortKeys = true;
    writeOptions.escapeHtml = true;
    auto json = WriteJson(Json(std::move(object)), writeOptions);
    if (!json) {
        return json.error();
    }
    std::string line;
    line.reserve(kMarker.size() + json->size() + 1);
    line.append(kMarker).append(*json).push_back('\n');
    return line;
}

void EventLines::emit(std::string_view name, std::string_view message, const Fields &fields) {
    if (!options_.enabled) {
        return;
    }
    std::lock_guard lock(mu_);
    Clock &clock = options_.clock != nullptr ? *options_.clock : RealClock();
    std::string time = rfc3339Local(clock.systemNow());
    if (!writer_) {
        writer_ = std::make_unique<Writer>(options_.fd);
    }
    uint64_t dropped = writer_->takeDropped();
    auto line = BuildLine(name, message, fields, time, dropped);
    if (!line) {
        // The line itself is lost uncounted; the count waits for the next line.
        writer_->addDropped(dropped);
        return;
    }
    if (!writer_->offer(std::move(line).value())) {
        writer_->addDropped(dropped + 1);
    }
}

bool EventLines::flush(std::chrono::nanoseconds limit) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    Writer *writer = nullptr;
    {
        std::lock_guard lock(mu_);
        writer = writer_.get();
    }
    if (writer == nullptr) {
        return true;
    }
    return writer->flushUntil(deadline);
}

std::size_t EventLines::pending() const {
    std::lock_guard lock(mu_);
    return writer_ ? writer_->pending() : 0;
}

EventLines &ProcessEventLines() {
    // Never destroyed: the writer task may still be blocked on standard output while the
    // process ends.
    static EventLines *lines =
        new EventLines({FlagFromEnvironment(std::getenv("MORVANE_APP")), STDOUT_FILENO, nullptr});
    return *lines;
}

namespace {
// Fixes the flag at process start, before any code can change the environment.
[[maybe_unused]] const bool kFlagFixedAtStart = (ProcessEventLines(), true);
} // namespace

bool Enabled() { return ProcessEventLines().enabled(); }

void Emit(std::string_view name, std::string_view message, const Fields &fields) {
    ProcessEventLines().emit(name, message, fields);
}

bool Flush(std::chrono::nanoseconds limit) { return ProcessEventLines().flush(limit); }

} // namespace morvane::events
