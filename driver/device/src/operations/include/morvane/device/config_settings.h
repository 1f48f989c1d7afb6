// What the device code reads of config.json, read from the shared Config at every use.
#pragma once

#include "morvane/config/config.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_lock.h"

namespace morvane::device {

// The link's settings from the device section: port, baud rate, connection time-out, transport
// and family, read again at each call. `cfg` must outlive the source and have its sections.
SettingsSource SettingsFromConfig(const Config &cfg);

// The run mode, scan directory and permitted receipt extensions.
ReceiptScanSettings ScanSettingsFromConfig(const Config &cfg);

} // namespace morvane::device
