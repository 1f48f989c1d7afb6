// Helpers of the in-process tests of the start-up pieces: the shared log recorder, and a
// device link on a port that never answers (for code that only hands the link on).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/core/logger.h"
#include "morvane/device/conn.h"
#include "morvane/testing/log_recorder.h"

namespace morvane::cli::testing {

using RecordingLog = ::morvane::testing::LogRecorder;
using ::morvane::testing::RecordingLogger;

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
