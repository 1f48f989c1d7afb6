// The identification probe's own small frame reader: one whole answer frame of a Datecs or
// Daisy device, read within a time limit, stopping at once when a read brings nothing. Shared by
// the serial probe and the network probe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/core/result.h"
#include "morvane/device/family.h"

namespace morvane::setup {

using Duration = std::chrono::steady_clock::duration;

// What the frame reader needs of a connection. A read that waited out its time-out gives 0
// bytes and no error.
class ProbeFrameReader {
public:
    virtual ~ProbeFrameReader() = default;
    virtual Result<size_t> Read(char *buf, size_t n) = 0;
    virtual Status SetReadTimeout(Duration timeout) = 0;
};

// The bytes received and how the read ended; on success exactly one whole frame.
struct ProbeFrame {
    std::string bytes;
    Status status;
};

// An answer larger than this is given up.
inline constexpr size_t kMaxProbeFrame = 4096;

ProbeFrame readSerialProbeFrame(ProbeFrameReader &reader, std::string_view deviceType,
                                Duration limit, Clock &clock = RealClock());
// The family a detection word names ("daisy" in any letter case; any other word: Datecs).
const device::Family &familyOfType(std::string_view deviceType);
// Sets the read time-out, then reads once.
Result<size_t> readProbeChunk(ProbeFrameReader &reader, char *buf, size_t n, Duration limit);
Status checkProbeFrameStart(std::string_view frame);

struct ProbeFrameLength {
    size_t length = 0;
    bool known = false;
};
Result<ProbeFrameLength> probeFrameLength(std::string_view frame, std::string_view deviceType);

// "<gol>", or the bytes as upper-case hexadecimal pairs (the first 64 of a longer frame).
std::string formatSerialFrame(std::string_view bytes);

} // namespace morvane::setup
