// The command-line detection runs: -auto-configure-device searches the serial ports (or, with
// -conexiune=tcp, the local network) for the fiscal device, -verify-device checks the device on
// one port; the device found goes into config.json unless -faraSalvare. Each run holds the
// device lock for its whole duration, so it never disturbs a driver using the device.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/cli/console.h"
#include "morvane/cli/options.h"
#include "morvane/config/config.h"
#include "morvane/core/result.h"
#include "morvane/setup/detection.h"

namespace morvane::cli {

// The report of one run: JSON answers on standard output with -json (progress lines then go
// to standard error), else lines for a person. Each answer gives the run's exit code.
class DetectionReport {
public:
    DetectionReport(bool json, bool noSave, Console &console)
        : json(json), noSave(noSave), console_(console) {}

    int fail(std::string_view message);
    int saved(std::string_view label, const setup::DetectedDevice &device);
    int found(const setup::DetectedDevice &device);
    int multiple(const std::vector<setup::DetectedDevice> &devices);
    void progressf(const std::string &line);
    // Debug lines of the bytes exchanged, on standard error.
    void debugf(const std::string &line);

    bool json;
    bool noSave;

private:
    Console &console_;
};

// "DATECS, port /dev/ttyUSB0, 115200 baud, model M1, seria S1".
std::string describeDevice(const setup::DetectedDevice &device);

// The limits of a run; tests shorten them.
struct DetectionLimits {
    std::chrono::steady_clock::duration search = setup::kDetectionLimit;
    std::chrono::milliseconds serialProbe = setup::kSerialProbeLimit;
};

// The exit code: 0 found (and saved unless -faraSalvare), 2 failure or busy device lock, 4
// several devices in the network. `cfg` is the configuration as loaded (none when missing).
int runDeviceDetection(Config *cfg, const std::string &path, DetectionReport &report,
                       const OptionValues &values, const DetectionLimits &limits = {});

// What -verify-device checks: the port (a "tcp://" address for an IP address), type and speed.
Result<setup::DeviceDetectionOptions> verifyOptions(const Config &cfg, const OptionValues &values);

} // namespace morvane::cli
