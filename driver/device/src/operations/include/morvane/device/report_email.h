// The two device messages the e-mail relay mails out: the Z report's totals after each Z
// report, and the notice that too many Z reports have not reached ANAF. The relay calls never
// retry; their failures are only logged by their callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/util/email_relay.h"

namespace morvane {
struct Config;
}

namespace morvane::device {

// The JSON body of both relay calls: {"deviceSerialNumber", "reportContent", "emails"}.
struct EmailReport {
    std::string DeviceSerialNumber;
    std::string ReportContent;
    std::vector<std::string> Emails;
};
using SyncStatusReport = EmailReport;

// What the relay calls of the device read of the configuration.
struct ReportMailSettings {
    // The valid addresses of "trimiteRaportZPeEmail".
    std::vector<std::string> reportEmails;
    // The fixed proxy URL, when "httpProxy" is not blank.
    std::optional<std::string> proxy;
    // "nrMaximRapoarteZNetrimiseNotificare".
    uint64_t unsentZNoticeThreshold = 0;
    util::RelayEndpoint endpoint;
};
// Reads them from a validated configuration (nothing when its general section is missing).
ReportMailSettings ReportMailSettingsFrom(const Config &cfg);

// POST "/email/report/z" and "/email/report/syncstatus" with "device_sn" in the query.
Status sendZReportByEmail(const EmailReport &report, const std::optional<std::string> &proxy,
                          const util::RelayEndpoint &endpoint = {});
Status sendZReportSyncStatusByEmail(const SyncStatusReport &report,
                                    const std::optional<std::string> &proxy,
                                    const util::RelayEndpoint &endpoint = {});

// The header of the Z report's e-mail from the firm data (empty when they are unknown).
std::string zReportEmailHeader(const DeviceInformation &info);

// The HTML content of the notice; the device's texts are escaped for HTML.
std::string syncStatusNoticeContent(const DeviceInformation &info, uint64_t threshold,
                                    int64_t count);

// Builds and sends the notice of `count` Z reports not sent to ANAF to `recipients`, logging
// the outcome on the link's logger. Sends no device command and takes no device lock.
void SendNotificationOnSyncStatus(ReadWriteCloserConn &link, const DeviceInformation &info,
                                  int64_t count, const std::vector<std::string> &recipients,
                                  const ReportMailSettings &mail);

} // namespace morvane::device
