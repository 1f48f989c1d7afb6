/*
 * Maps the program's Config onto the settings that the device link and the receipt scan take.
 */
#include "morvane/device/config_settings.h"

namespace morvane::device {

SettingsSource SettingsFromConfig(const Config &cfg) {
    // Holds cfg by reference and reads it on each call, so cfg must outlive the returned source.
    return [&cfg] {
        DeviceSettings s;
        s.port = cfg.Echipament->Port;
        s.baudRate = cfg.Echipament->BaudRate;
        s.connTimeout = std::chrono::seconds(cfg.GetConnectionTimeout());
        s.tcp = cfg.EsteConectareTCP();
        s.family = FamilyFromConfig(cfg);
        return s;
    };
}

ReceiptScanSettings ScanSettingsFromConfig(const Config &cfg) {
    return ReceiptScanSettings{cfg.Rulare->Rezident, cfg.GetScanReceiptsDir(),
                               cfg.GetPermittedExtensionList()};
}

} // namespace morvane::device
