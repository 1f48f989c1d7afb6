// What the intake reads of the shared configuration.
#pragma once

#include "morvane/config/config.h"
#include "morvane/intake/ftp_intake.h"
#include "morvane/intake/scan_loop.h"

namespace morvane::intake {

// The scan directory as configured (the loop makes it absolute), the executed folder and the
// response directory as absolute paths, the permitted extensions and the device lock file.
// `cfg` must have its sections and be validated.
ScanSettings ScanSettingsFromConfig(const Config &cfg);

// The FTP server, account, folder, interval and connection time-out, the scan directory as
// configured and the permitted extensions.
FtpSettings FtpSettingsFromConfig(const Config &cfg);

// Whether a printed sale receipt also gets its ".nrb" file.
bool NrbFileWanted(const Config &cfg);

} // namespace morvane::intake
