// The state of the device's last transmission to ANAF, kept by the device in four parameters
// and read with command 255 whatever the device type.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "morvane/core/json.h"
#include "morvane/core/result.h"
#include "morvane/core/text.h"
#include "morvane/device/conn.h"

namespace morvane::device {

// "TRIMIS" (the last Z report was sent) or "NETRIMIS"; empty only in a record not filled.
using ZReportConnectionState = std::string;
inline constexpr const char *kZReportSent = "TRIMIS";
inline constexpr const char *kZReportNotSent = "NETRIMIS";

struct ZReportSyncStatus {
    // The device's last connection to ANAF, read as UTC; absent when unknown.
    std::optional<SysTime> LastConnectionDate;
    int64_t LastConnectionZNum = 0;
    ZReportConnectionState LastConnectionState;
    std::string LastConnectionErrorCode;
};

// {"lastSyncDate", "lastSyncZNum", "lastSyncState", "lastSyncErrorCode"}; an unknown date is
// the zero time "0001-01-01T00:00:00Z".
Json ZReportSyncStatusToJson(const ZReportSyncStatus &s);

// Reads the four parameters in order; the first failure ends the call. The caller holds the
// device lock.
Result<ZReportSyncStatus> GetReportZSyncStatus(ReadWriteCloserConn &link);

// The status as the command line prints it; nothing for no record.
void PrintSyncStatus(const ZReportSyncStatus *status, std::ostream &out);

// "DD-MM-YY hh:mm:ss" read as UTC (two-digit years 69 to 99 are 1969 to 1999, the others
// 2000 to 2068).
Result<SysTime> parseDeviceClockUtc(std::string_view text);

} // namespace morvane::device
