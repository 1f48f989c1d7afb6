// Event lines for the desktop application: "@mrv " + one compact JSON object with its keys in
// ascending byte order + a line feed on standard output, written by one background writer fed
// through a bounded queue, so that no caller ever waits for the reader of the pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "morvane/core/json.h"
#include "morvane/core/result.h"

namespace morvane {
class Clock;
}

namespace morvane::events {

// The extra keys of one event line.
using Fields = std::map<std::string, Json, std::less<>>;

// The marker every event line starts with.
inline constexpr std::string_view kMarker = "@mrv ";
// How many lines (and flush markers) may wait for the writer.
inline constexpr std::size_t kQueueCapacity = 256;

// The process's event lines: on exactly when MORVANE_APP was "1" at process start; they go
// to standard output.
bool Enabled();
// Builds and queues one line; does nothing when event lines are off. Never blocks on output
// and never fails: a line that finds the queue full is lost and counted, and the count
// ("dropped_events") travels with the next line that gets through.
void Emit(std::string_view name, std::string_view message = {}, const Fields &fields = {});
// Waits until every line queued before the call has been written, at most `limit`. True when
// that happened, or at once when no line was ever emitted.
bool Flush(std::chrono::nanoseconds limit);

// True exactly for the value "1" of MORVANE_APP.
bool FlagFromEnvironment(const char *value);

// One event-line writer. The process-wide one behind Enabled/Emit/Flush is made with the
// MORVANE_APP flag, standard output and the real clock; tests make their own on a pipe.
class EventLines {
public:
    struct Options {
        bool enabled = false;
        int fd = 1;
        // Stamps "time" (nullptr: the real clock).
        Clock *clock = nullptr;
    };

    explicit EventLines(Options options);
    // Stops the writer task; a writer blocked on its output must be released first (close
    // the other end of the pipe).
    ~EventLines();
    EventLines(const EventLines &) = delete;
    EventLines &operator=(const EventLines &) = delete;

    bool enabled() const;
    void emit(std::string_view name, std::string_view message = {}, const Fields &fields = {});
    bool flush(std::chrono::nanoseconds limit);

    // Lines and flush markers waiting for the writer (0 before the first line).
    std::size_t pending() const;

    // Builds the framed line for `name`, `message` and `fields` at `time`; `dropped` above 0
    // adds "dropped_events". Fails when a value has no JSON form.
    static Result<std::string> BuildLine(std::string_view name, std::string_view message,
                                         const Fields &fields, std::string_view time,
                                         uint64_t dropped);

    class Writer;

private:
    Options options_;
    // Guards the whole of emit and the look-up of the writer in flush.
    mutable std::mutex mu_;
    std::unique_ptr<Writer> writer_;
};

// The process-wide writer (never destroyed: its task may be blocked on standard output when
// the process ends).
EventLines &ProcessEventLines();

} // namespace morvane::events
