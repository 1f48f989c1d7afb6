// One line of the driver's standard output or error as the desktop application reads it: an
// event line or a log line. An event is written back as the driver writes it (the marker and
// the object with its keys sorted) and must read as the same event (numbers once written keep
// their value; a whole number read as a float comes back as an integer, so the fields are
// compared from the second reading on); a log line never keeps an escape sequence unless it
// carries the marker. The input's lines are also the last lines of a driver that failed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/app/driver_lines.h"
#include "morvane/core/text.h"

using namespace morvane;
using namespace morvane::app;

namespace {

std::string eventLine(const DriverEvent &e) {
    Json object = e.fields;
    object.set("event", Json(e.event));
    if (e.message)
        object.set("message", Json(*e.message));
    if (e.time)
        object.set("time", Json(*e.time));
    auto text = WriteJson(object, {.indent = "", .sortKeys = true, .escapeHtml = true});
    if (!text.ok())
        std::abort();
    return std::string(kEventMarker) + *text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    DriverLine line = parse_event_line(text);
    if (line.isEvent) {
        if (!text.starts_with(kEventMarker) || !line.event.fields.isObject())
            std::abort();
        for (std::string_view taken : {"event", "message", "time"})
            if (line.event.fields.find(taken))
                std::abort();
        // The application reads lines made valid UTF-8; only those must come back whole.
        if (isValidUtf8(text)) {
            DriverLine again = parse_event_line(eventLine(line.event));
            if (!again.isEvent || again.event.event != line.event.event ||
                again.event.message != line.event.message || again.event.time != line.event.time)
                std::abort();
            DriverLine third = parse_event_line(eventLine(again.event));
            if (!third.isEvent || !(third.event == again.event))
                std::abort();
        }
    } else if (!text.starts_with(kEventMarker) && line.log.find('\x1b') != std::string::npos) {
        std::abort();
    }

    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        (void)is_error_line(lines.back());
        start = end + 1;
    }
    StopReason reason = summarize_driver_log(false, 1, 0, lines);
    if (reason.kind != StopReason::Kind::Failed || reason.code != 1)
        std::abort();
    return 0;
}
