// Finding the fiscal device on the serial ports, and checking the device on one serial port or
// TCP address. The serial probe opens the port by itself and exchanges exactly one frame, so a
// wrong port, speed or device type fails within a fraction of a second; only the check of a TCP
// address goes through the device link. Nothing here takes the device lock: a caller that must
// keep other users off the device holds it around these calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/context.h"
#include "morvane/core/json.h"
#include "morvane/core/result.h"
#include "morvane/device/command.h"

namespace morvane::setup {

// A found fiscal device.
struct DetectedDevice {
    std::string Port;          // the serial port as listed, or "tcp://host:port"
    std::string EquipmentType; // "datecs" or "daisy"
    std::uint64_t BaudRate = 0;
    std::string Model;
    std::string SerialNumber;

    bool operator==(const DetectedDevice &) const = default;
};

// {"port", "equipment_type", "baud_rate", "model", "serial_number"}, every key written.
Json ToJson(const DetectedDevice &device);

// Receives one formatted line.
using DetectionLog = std::function<void(const std::string &line)>;

// How long a serial probe waits for the answer to its identification command.
inline constexpr std::chrono::milliseconds kSerialProbeLimit{400};
// The time limit every caller gives a whole detection.
inline constexpr std::chrono::seconds kDetectionLimit{20};

struct DeviceDetectionOptions {
    // The port to try first (detection), or the port or "tcp://" address to verify.
    std::string PreferredPort;
    // "datecs" or "daisy" in any case for a verification; only logged by a detection.
    std::string EquipmentType;
    // Required by a verification; only logged by a detection.
    std::uint64_t BaudRate = 0;
    DetectionLog InfoLog;  // progress lines
    DetectionLog DebugLog; // the bytes sent and received
    // The wait of one serial probe for its answer.
    std::chrono::milliseconds SerialProbeLimit = kSerialProbeLimit;
};

// Tries every device type, port and speed until one device answers the identification command.
// The context is looked at between attempts only.
Result<DetectedDevice> DetectFiscalDevice(const Context &ctx,
                                          const DeviceDetectionOptions &options);

// Checks the device on the one port or "tcp://" address of the options. A TCP check ends when
// the context ends, whatever the device does.
Result<DetectedDevice> VerifyFiscalDevice(const Context &ctx,
                                          const DeviceDetectionOptions &options);

// One attempt on one serial port.
Result<DetectedDevice> probeFiscalDevice(const std::string &port, const std::string &deviceType,
                                         std::uint64_t speed,
                                         const DeviceDetectionOptions &options);

Result<DetectedDevice> detectedDeviceFromResponse(const std::optional<device::Response> &answer,
                                                  const std::string &port,
                                                  std::string_view deviceType, std::uint64_t speed);

// The identification command (90, sequence number 1, internal) for the device type, encoded.
std::string identificationFrame(std::string_view deviceType);

// The innermost cause of an error.
Error rootDeviceDetectionError(const Error &err);

} // namespace morvane::setup
