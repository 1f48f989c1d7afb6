/*
 * Copies the values that the directory scan and the FTP intake need out of the driver's
 * configuration into their own settings structures. Both get the same scan directory and the same
 * extension list.
 */
#include "morvane/intake/intake_settings.h"

#include "morvane/device/device_lock.h"

namespace morvane::intake {

namespace {

// An empty list in the configuration becomes ".inp" alone, so neither intake starts with no
// extension to look for.
std::vector<std::string> extensionsOf(const Config &cfg) {
    auto list = cfg.GetPermittedExtensionList();
    if (list.empty())
        list = {".inp"};
    return list;
}

} // namespace

ScanSettings ScanSettingsFromConfig(const Config &cfg) {
    ScanSettings s;
    s.scanDir = cfg.Rulare->DirectorBonuri;
    s.executedDir = cfg.GetExecutedReceiptsDir();
    s.responseDir = cfg.GetResponseReceiptsDir();
    s.extensions = extensionsOf(cfg);
    // The lock path is a constant of the device code, not a configured value.
    s.lockPath = device::kDeviceLockFile;
    return s;
}

FtpSettings FtpSettingsFromConfig(const Config &cfg) {
    FtpSettings s;
    s.server = cfg.GetFTPServerAddress();
    s.user = cfg.GetFTPUsername();
    s.password = cfg.GetFTPPassword();
    s.directory = cfg.GetFTPDirectory();
    s.intervalSeconds = cfg.GetFTPIntervalDurationInSeconds();
    s.connTimeout = std::chrono::seconds(cfg.GetConnectionTimeout());
    s.scanDir = cfg.Rulare->DirectorBonuri;
    s.extensions = extensionsOf(cfg);
    return s;
}

bool NrbFileWanted(const Config &cfg) { return cfg.General->GenerareFisierCuNrBonFiscal; }

} // namespace morvane::intake
