// The output lines of a driver child: the bounded line reader of its two streams, event lines
// ("@mrv " and one JSON object) told from log lines, and the reason shown to the user, drawn from
// the last log lines of a driver that ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/app/driver_state.h"
#include "morvane/core/json.h"
#include "morvane/events/events.h"

namespace morvane::app {

// The marker at the very start of an event line: the driver's own.
inline constexpr std::string_view kEventMarker = events::kMarker;
// The most bytes of one line that a line reader keeps; the rest is read and dropped, and the line
// gets kLongLineMark once.
inline constexpr std::size_t kMaxLineBytes = 32768;
inline constexpr std::string_view kLongLineMark = " [\u2026]";

// One event line of the driver.
struct DriverEvent {
    std::string event;
    std::optional<std::string> message;
    // The driver's RFC 3339 stamp, kept as text.
    std::optional<std::string> time;
    // Every other key of the line, in ascending byte order of the keys (at every depth).
    Json fields = Json::object();

    bool operator==(const DriverEvent &) const = default;
};

// A line of the driver's output: an event, or a log line.
struct DriverLine {
    bool isEvent = false;
    DriverEvent event;
    std::string log;
};

// One output stream of a child read line by line through a buffer of 8192 bytes. It does not own
// the descriptor. A read that is interrupted by a signal is retried. When `cancelFd` is given
// (an eventfd or a pipe's read end), its becoming readable ends the stream as its end would.
class OutputStream {
public:
    explicit OutputStream(int fd, int cancelFd = -1) : fd_(fd), cancelFd_(cancelFd) {}
    OutputStream(const OutputStream &) = delete;
    OutputStream &operator=(const OutputStream &) = delete;

private:
    friend std::optional<std::string> read_output_line(OutputStream &stream);
    // Fills the buffer; false at the end of the stream, on a read error or on cancellation.
    bool fill();

    int fd_;
    int cancelFd_;
    char buf_[8192];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool ended_ = false;
};

// The next line of the stream without its line feed: at most kMaxLineBytes bytes (then the mark),
// one carriage return at its end dropped, invalid UTF-8 as U+FFFD. At the end of the stream the
// bytes read so far are the last line; nothing when there were none.
std::optional<std::string> read_output_line(OutputStream &stream);

// The field `key` of an event when it is a whole number of 0 or more (a port of "ready").
std::optional<uint64_t> event_port(const DriverEvent &event, std::string_view key);

// An event line, or a log line (without terminal escapes when it does not carry the marker; the
// whole line, escapes left in, when it carries the marker and no valid event).
DriverLine parse_event_line(std::string_view line);

// The text without terminal escape sequences.
std::string strip_ansi(std::string_view text);

// True when a log line reports an error: the console levels ERR and FTL, or "eroare", "error",
// " err ", " ftl ", " pnc " in any letter case.
bool is_error_line(std::string_view line);

// Why a driver ended: Requested when a stop was asked, NeedsConfiguration for exit code 3, else
// Failed: for a driver ended by a signal (`signal` above 0) "Driverul a fost oprit de semnalul
// {n} ({name}).", otherwise with the code and the message drawn from `lines` (oldest first; the
// caller gives only what this run wrote after its last "ready").
StopReason summarize_driver_log(bool stop_requested, std::optional<int32_t> code, int signal,
                                const std::vector<std::string> &lines);

// "SIGKILL", "SIGSEGV"...: the signal's name, "necunoscut" for a number without one.
std::string signal_name(int signal);

} // namespace morvane::app
