// The two console reports for whoever runs the driver from a terminal: the device status
// (option "s") and the device's network settings (option "sn", Datecs only). Both build the
// whole text and never fail: a read that fails shows as "-", as an empty value or as a
// missing block.
#pragma once

#include <string>

#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"

namespace morvane::device {

// What the status text shows of the run section of the configuration.
struct StatusRunSettings {
    bool resident = false;     // `rezident`
    bool embedded = false;     // `embedded`
    std::string scanDirectory; // `directorBonuri`, shown as an absolute path
};
// The run section of the configuration.
StatusRunSettings StatusRunSettingsFromConfig(const Config &cfg);

std::string ShowDeviceStatusToCustomer(ReadWriteCloserConn &link, const DeviceInformation &info,
                                       const StatusRunSettings &run);
std::string ShowDeviceNetworkStatusToCustomer(ReadWriteCloserConn &link);

} // namespace morvane::device
