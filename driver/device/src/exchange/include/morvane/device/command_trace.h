// The record of the device command in flight and of the cloud's hold on the device lock, the
// warning for slow commands, and the short texts that say why the device is busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/device/command.h"
#include "morvane/device/device_lock.h"

namespace morvane::device {

using SysTime = std::chrono::system_clock::time_point;

// The command in flight.
struct CommandTrace {
    uint16_t Command = 0;
    uint8_t Seq = 0;
    std::string Params;
    SysTime SentAt{};
    int Syn = 0;
    SysTime LastSynAt{};
    SysTime LastByteAt{};

    // One sentence about the command: "CMD48 (seq 7, parametri \"1\") trimisa la 10:15:00,
    // fara raspuns de 12s, niciun octet primit de la casa".
    std::string Describe(SysTime now) const;
};

// The data of a command as it may be shown: the operator password of the receipt-open command
// (Datecs: the second field; Daisy: the text after the first comma) becomes "****", and so
// does the fixed first field of the Daisy VAT programming (96).
std::string MaskOperatorPassword(DeviceCommand cmd, std::string_view data, DeviceFamily family);

class CommandTraceState {
public:
    explicit CommandTraceState(Clock &clock = RealClock()) : clock_(&clock) {}

    // Starts the record of a command; its data is masked, cleaned to printable ASCII and cut
    // to 40 bytes.
    void traceCommandSent(const Command &cmd, DeviceFamily family);
    // An answer began; `isSyn` when its first byte was SYN.
    void traceResponseByte(bool isSyn);
    void traceCommandDone();
    // The cloud took (true) or is about to release (false) the device lock.
    void traceCloudLock(bool held);

    std::optional<CommandTrace> current() const;
    SysTime cloudLockSince() const;

private:
    Clock *clock_;
    mutable std::mutex mu_;
    std::optional<CommandTrace> current_;
    SysTime cloudLockSince_{};
};

// The one record of the process.
CommandTraceState &ProcessCommandTrace();

// Why the device is busy, for the cloud: local waiters, a pending receipt file, the cloud's
// lock and the command in flight, joined by "; ".
std::string DeviceBusyReason(const ReceiptScanSettings &cfg, SysTime now,
                             const CommandTraceState &trace = ProcessCommandTrace());
// What the device is doing, for the cloud's shutdown warning.
std::string DeviceActivity(SysTime now, const CommandTraceState &trace = ProcessCommandTrace());

} // namespace morvane::device
