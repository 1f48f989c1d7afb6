// The sequences that differ as a whole between the families, as the family implementations
// call them. Each caller holds the device lock.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "morvane/core/result.h"
#include "morvane/device/device_information.h"
#include "morvane/device/device_settings.h"
#include "morvane/device/link.h"

namespace morvane::device {

// The start-up reads of each family (device_information.cpp).
Result<std::shared_ptr<DeviceInformation>>
retriveDatecsDeviceInformation(ReadWriteCloserConn &link, int64_t logicalNumber,
                               std::ostream &console);
Result<std::shared_ptr<DeviceInformation>>
retriveDaisyDeviceInformation(ReadWriteCloserConn &link, int64_t logicalNumber);

// The firm data and the fiscal state of each family (device_settings.cpp).
Result<std::shared_ptr<FirmInformation>> datecsFirmInformation(ReadWriteCloserConn &link);
std::shared_ptr<FirmInformation> daisyFirmInformation(ReadWriteCloserConn &link);
Result<bool> datecsIsFiscalized(ReadWriteCloserConn &link);
Result<bool> daisyIsFiscalized(ReadWriteCloserConn &link);

// Cancels the fiscal receipt; when the device does not confirm it, closes the non-fiscal
// receipt instead (device_probes.cpp).
bool cancelOrCloseNonFiscal(ReadWriteCloserConn &link);

} // namespace morvane::device
