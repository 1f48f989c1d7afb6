/*
 * Turns the driver's raw output into text lines, events and a reason for its stop.
 * read_output_line takes bytes from an OutputStream, which refills its buffer through fill, and
 * returns bounded, valid UTF-8 lines. parse_event_line then sorts a line into an event, when it
 * carries the marker and readable JSON, or a log line. When the driver has ended,
 * summarize_driver_log picks the most telling line and shortens it to a message. strip_ansi and
 * is_error_line are the shared tools for that and for the command answers.
 */
#include "morvane/app/driver_lines.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "morvane/app/json_value.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"

namespace morvane::app {

namespace {

constexpr std::string_view kReplacement = "\uFFFD";

// The error words of a log line, looked for in the line lower-cased with one blank on each side.
constexpr std::array<std::string_view, 5> kErrorWords = {" err ", " ftl ", " pnc ", "eroare",
                                                         "error"};
// The console's level words.
constexpr std::array<std::string_view, 7> kLevelWords = {"TRC", "DBG", "INF", "WRN",
                                                         "ERR", "FTL", "PNC"};

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Gives none unless the text is a JSON object whose "event" is a string; the caller then treats
// the line as log text. "message" and "time" get places of their own, and the other members end up
// in `fields`.
std::optional<DriverEvent> eventOf(std::string_view json) {
    auto parsed = ParseJson(json);
    if (!parsed.ok() || parsed->kind != JsonKind::Object)
        return std::nullopt;
    const JsonNode *name = parsed->exactMember("event");
    if (!name || name->kind != JsonKind::String)
        return std::nullopt;
    DriverEvent event;
    event.event = name->text;
    Json all = JsonFromNode(*parsed, JsonKeys::Sorted);
    JsonObject fields;
    for (auto &[key, value] : all.members()) {
        if (key == "event")
            continue;
        // Skipped even when the value is not a string, so these two names never appear in
        // `fields`. From {"event":"a","time":5,"port":80} the time stays unset and `fields` holds
        // just the port.
        if (key == "message" || key == "time") {
            if (value.isString())
                (key == "message" ? event.message : event.time) = value.str();
            continue;
        }
        fields.emplace_back(key, std::move(value));
    }
    event.fields = Json(std::move(fields));
    return event;
}

std::string_view trimmed(std::string_view s) { return trimSpace(s); }

// Step 5 of the summary: a leading RFC 3339 stamp and the blanks after it.
std::string_view withoutTimeStamp(std::string_view text) {
    size_t space = text.find(' ');
    if (space == std::string_view::npos || space == 0)
        return text;
    std::string_view first = text.substr(0, space);
    // A rough test, not a parse: the first word must start with a digit and hold both a "T" and a
    // ":". So "10:15 ready" stays whole, because its first word has no T.
    if (!isAsciiDigit(first[0]) || first.find('T') == std::string_view::npos ||
        first.find(':') == std::string_view::npos)
        return text;
    return trimmed(text.substr(space));
}

// Step 6: a leading level word and the blanks after it.
std::string_view withoutLevel(std::string_view text) {
    // The blank must follow exactly three characters: "ERR port closed" becomes "port closed",
    // while "ERROR port closed" and a lone "ERR" are left as they are.
    if (text.size() < 4 || text[3] != ' ')
        return text;
    std::string_view word = text.substr(0, 3);
    if (std::find(kLevelWords.begin(), kLevelWords.end(), word) == kLevelWords.end())
        return text;
    return trimmed(text.substr(3));
}

// Step 7: "prefix error=value" becomes "prefix: value".
std::string withErrorField(std::string_view text) {
    // For example, Open failed! error="no \"COM3\"" becomes Open failed: no "COM3". The closing
    // punctuation of the prefix is dropped so that it does not stand next to the new colon.
    constexpr std::string_view kField = " error=";
    size_t at = text.find(kField);
    if (at == std::string_view::npos)
        return std::string(text);
    std::string_view prefix = trimmed(text.substr(0, at));
    while (!prefix.empty() &&
           (prefix.back() == '!' || prefix.back() == '.' || prefix.back() == ':'))
        prefix.remove_suffix(1);
    std::string_view rest = text.substr(at + kField.size());
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
        std::string_view quoted = rest.substr(1);
        // Searching from the end passes over the escaped quotes inside the value. If no further
        // quote exists, the value runs to the end of the line.
        size_t last = quoted.rfind('"');
        if (last != std::string_view::npos)
            quoted = quoted.substr(0, last);
        for (size_t i = 0; i < quoted.size(); ++i) {
            if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '"') {
                value += '"';
                ++i;
            } else {
                value += quoted[i];
            }
        }
    } else {
        // An unquoted value ends at the first blank; without one, find gives npos and the whole
        // rest is taken.
        value = std::string(rest.substr(0, rest.find(' ')));
    }
    std::string message(prefix);
    if (!value.empty())
        message += ": " + value;
    return message;
}

} // namespace

// Blocks until bytes arrive, the stream ends or the cancel descriptor is signalled. The end is
// final: once ended_ is set, later calls return false without touching the descriptors. It
// overwrites the buffer from its start, so callers must have used up the old bytes first.
bool OutputStream::fill() {
    if (ended_)
        return false;
    while (true) {
        if (cancelFd_ >= 0) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            // Looked at before the read, so a cancel wins even when output is waiting. Any event
            // on the cancel descriptor counts, including a hang-up.
            if (ready < 0 || fds[1].revents != 0) {
                ended_ = true;
                return false;
            }
        }
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error are treated alike, as the end of the output.
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return true;
    }
}

// Returns none only when the stream ends before a single byte of a new line; an empty line gives
// an empty string, and a last line without a line feed is still returned. A line may span several
// fills.
std::optional<std::string> read_output_line(OutputStream &stream) {
    std::string line;
    bool sawBytes = false;
    bool cut = false;
    while (true) {
        if (stream.pos_ == stream.len_ && !stream.fill())
            break;
        const char *start = stream.buf_ + stream.pos_;
        size_t avail = stream.len_ - stream.pos_;
        const char *feed = static_cast<const char *>(std::memchr(start, '\n', avail));
        size_t chunk = feed ? static_cast<size_t>(feed - start) : avail;
        // Cannot wrap below zero, because each append adds at most `room` bytes. With room for 4
        // and a chunk of 10, 4 bytes are kept and `cut` is set, yet pos_ moves on by 10, so the
        // surplus is dropped and not taken for the next line.
        size_t room = kMaxLineBytes - line.size();
        line.append(start, std::min(chunk, room));
        cut = cut || chunk > room;
        sawBytes = true;
        stream.pos_ += chunk;
        if (feed) {
            ++stream.pos_;
            break;
        }
    }
    if (!sawBytes)
        return std::nullopt;
    // A carriage return is removed only from a line kept whole; in a cut line the last byte kept
    // is not the line's end.
    if (cut)
        line += kLongLineMark;
    else if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Done last, because the cut can fall in the middle of a multi-byte character and leave
    // invalid UTF-8.
    return isValidUtf8(line) ? line : toValidUtf8(line, kReplacement);
}

std::optional<uint64_t> event_port(const DriverEvent &event, std::string_view key) {
    const Json *v = event.fields.find(key);
    if (!v)
        return std::nullopt;
    // The number may be held as either integer type, so both are tried. A negative number, a
    // fraction or a string gives none.
    if (auto *u = std::get_if<uint64_t>(&v->variant()))
        return *u;
    if (auto *i = std::get_if<int64_t>(&v->variant()); i && *i >= 0)
        return static_cast<uint64_t>(*i);
    return std::nullopt;
}

// A line that has the marker but no readable event is kept as log text with its marker, unchanged,
// so nothing the driver wrote is lost; lines without the marker lose their colour codes.
DriverLine parse_event_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    DriverLine out;
    if (line.size() < kEventMarker.size() || !line.starts_with(kEventMarker)) {
        out.log = strip_ansi(line);
        return out;
    }
    if (auto event = eventOf(line.substr(kEventMarker.size()))) {
        out.isEvent = true;
        out.event = std::move(*event);
        return out;
    }
    out.log = std::string(line);
    return out;
}

std::string strip_ansi(std::string_view text) {
    // Every byte of a multi-byte character is outside ASCII, so a byte walk meets ESC, "[" and
    // the letters exactly where a walk over the characters would.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out += text[i];
            continue;
        }
        // In ESC "[31mERR" the walk passes "31", stops on "m", and the loop's ++i goes on to "E",
        // leaving "ERR". A sequence without a closing letter drops the rest of the text, and an
        // ESC without "[" drops just itself.
        if (i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && !isAsciiLetter(text[j]))
                ++j;
            i = j; // the letter, or the end
        }
    }
    return out;
}

bool is_error_line(std::string_view line) {
    // Lower-casing only ASCII letters finds the same words as a Unicode lower case: the only
    // characters outside ASCII whose lower case holds an ASCII letter are the Kelvin sign (k)
    // and the dotted capital I (i), and no error word has a k or an i.
    std::string padded;
    padded.reserve(line.size() + 2);
    // The added blanks let the short words match at either end of the line: "ERR port" becomes "
    // err port " and is found. "stderr closed" is not, since no blank stands before its "err".
    padded += ' ';
    padded += toLowerAscii(line);
    padded += ' ';
    return std::any_of(kErrorWords.begin(), kErrorWords.end(), [&](std::string_view word) {
        return padded.find(word) != std::string::npos;
    });
}

std::string signal_name(int signal) {
    // Gives the name without its prefix, "KILL" for 9, or null for a number that is no known
    // signal.
    const char *abbrev = ::sigabbrev_np(signal);
    return abbrev ? "SIG" + std::string(abbrev) : "necunoscut";
}

// The order of the tests sets the priority: a requested stop outranks whatever the code or signal
// says, exit code 3 asks for configuration, and a signal is reported by name without looking at
// the log. Only then are the log lines searched.
StopReason summarize_driver_log(bool stop_requested, std::optional<int32_t> code, int signal,
                                const std::vector<std::string> &lines) {
    if (stop_requested)
        return StopReason::Requested();
    if (code && *code == 3)
        return StopReason::NeedsConfiguration();
    if (!code && signal > 0)
        return StopReason::Failed(std::nullopt, "Driverul a fost oprit de semnalul " +
                                                    std::to_string(signal) + " (" +
                                                    signal_name(signal) + ").");
    std::vector<std::string_view> kept;
    for (const auto &line : lines)
        if (std::string_view t = trimmed(line); !t.empty())
            kept.push_back(t);
    if (kept.empty())
        return StopReason::Failed(code, "Driverul s-a oprit fără mesaj.");
    // Falls back to the last line that is not blank; the loop replaces it with the newest error
    // line, if there is one.
    std::string_view chosen = kept.back();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        if (is_error_line(*it)) {
            chosen = *it;
            break;
        }
    // `text` is a view into this string, so `plain` has to stay alive until the message is built.
    std::string plain = strip_ansi(chosen);
    // The stamp must go before the level, which is recognised only at the start of the text. After
    // a stamp, "ERR Open failed! error=timeout" ends as "Open failed: timeout".
    std::string_view text = withoutLevel(withoutTimeStamp(trimmed(plain)));
    return StopReason::Failed(code, withErrorField(text));
}

} // namespace morvane::app
