// The state of the long-running driver as the application shows it, why it stopped, and their
// JSON forms (the answer of driver_status and the payload of "driver://state").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/json.h"

namespace morvane::app {

// Why the driver stopped.
struct StopReason {
    enum class Kind { Requested, NeedsConfiguration, Failed };

    Kind kind = Kind::Requested;
    // Failed only: the exit code when the process exited normally, and the reason's text.
    std::optional<int32_t> code;
    std::string message;

    static StopReason Requested() { return {Kind::Requested, std::nullopt, {}}; }
    static StopReason NeedsConfiguration() { return {Kind::NeedsConfiguration, std::nullopt, {}}; }
    static StopReason Failed(std::optional<int32_t> code, std::string message) {
        return {Kind::Failed, code, std::move(message)};
    }
    bool operator==(const StopReason &) const = default;
};

// Why no driver can start for now although none runs: the data folder's driver lock is held by
// another application's driver (one that goes on after its application was killed, finishing its
// receipt), or its file cannot be opened (a read-only or foreign data folder; `message` names the
// folder and the system's text).
struct DriverLockProblem {
    enum class Kind { HeldElsewhere, Unavailable };

    Kind kind = Kind::HeldElsewhere;
    std::string message;

    bool operator==(const DriverLockProblem &) const = default;
};

// The state shown while another application's driver still holds the driver lock.
inline constexpr std::string_view kEarlierDriverFinishing =
    "Driverul pornit anterior își termină lucrul...";

struct DriverState {
    enum class Kind { Stopped, Starting, Running, Stopping };

    Kind kind = Kind::Stopped;
    // Stopped only; none before the first run.
    std::optional<StopReason> reason;
    // Stopped only: what keeps a driver from starting now (the Supervisor adds it to the state it
    // gives and publishes; the state it keeps has none).
    std::optional<DriverLockProblem> lock_problem;
    // Running only: what the driver's "ready" event said.
    std::optional<std::string> mode;
    std::optional<uint64_t> http_port;
    std::optional<uint64_t> app_port;
    std::optional<std::string> model;
    std::optional<std::string> serial_number;

    static DriverState Stopped(std::optional<StopReason> reason = std::nullopt) {
        DriverState s;
        s.reason = std::move(reason);
        return s;
    }
    static DriverState Starting() { return OfKind(Kind::Starting); }
    static DriverState Stopping() { return OfKind(Kind::Stopping); }
    static DriverState Running() { return OfKind(Kind::Running); }

    bool is(Kind k) const { return kind == k; }
    bool operator==(const DriverState &) const = default;

private:
    static DriverState OfKind(Kind k) {
        DriverState s;
        s.kind = k;
        return s;
    }
};

// {"kind": "requested"}, {"kind": "needs_configuration"} or
// {"kind": "failed", "code": exit code or null, "message": text}.
Json StopReasonJson(const StopReason &reason);
// {"kind": "held_elsewhere"} or {"kind": "unavailable", "message": text}.
Json DriverLockProblemJson(const DriverLockProblem &problem);
// {"state": "stopped", "reason": ...} (and "driver_lock" after it while a lock problem keeps the
// driver from starting), {"state": "starting"}, {"state": "stopping"} or
// {"state": "running", "mode", "http_port", "model", "serial_number", "app_port"} in this order,
// each null when absent.
Json DriverStateJson(const DriverState &state);

} // namespace morvane::app
