// What the probes share: the device byte streams as they use them, and their log lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "morvane/core/text.h"
#include "morvane/setup/detection.h"

#include "morvane/device/stream.h"
#include "morvane/setup/probe_frame.h"

namespace morvane::setup::detail {

inline void logTo(const DetectionLog &log, const std::string &line) {
    if (log)
        log(line);
}

// %q of a list of texts: ["a" "b"].
inline std::string quotedList(const std::vector<std::string> &items) {
    std::vector<std::string> quoted;
    for (const auto &item : items)
        quoted.push_back(quote(item));
    return listText(quoted);
}

// A stream offered to the frame reader. A TCP read whose time-out passed fails with an i/o
// timeout; the reader is given a read that brought nothing instead, so it stops waiting.
class StreamProbeReader : public ProbeFrameReader {
public:
    explicit StreamProbeReader(std::shared_ptr<device::Stream> stream)
        : stream_(std::move(stream)) {}

    Result<size_t> Read(char *buf, size_t n) override {
        auto got = stream_->readSome(buf, n, timeout_);
        if (!got.ok() && got.error().is(device::ErrIoTimeout))
            return size_t{0};
        return got;
    }
    Status SetReadTimeout(Duration timeout) override {
        timeout_ = timeout;
        return okStatus();
    }

private:
    std::shared_ptr<device::Stream> stream_;
    Duration timeout_{};
};

} // namespace morvane::setup::detail
