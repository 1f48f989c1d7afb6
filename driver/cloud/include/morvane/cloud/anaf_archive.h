// The ANAF archive task: the cloud service keeps an archive of the signed XML files the device
// holds for the tax authority, decides what it still lacks and hands out tasks; the archive
// task asks for them, reads the requested files from the device through the device adapter and
// uploads each one, or why it could not be read, then reports each task as done. It works in
// turns, only while the heartbeat reports the enrollment active: 15 s apart while the device is
// busy, 60 s after files were stored, 300 s after an error, an hour when nothing was due.
//
// Beside it, the start-up's question whether the monthly export of the previous month's XML
// files into the ANAF folder is still needed: not when the cloud archive already covers it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "morvane/cloud/client.h"
#include "morvane/cloud/device_adapter.h"
#include "morvane/cloud/runtime.h"

namespace morvane::cloud {

// The waits between turns.
inline constexpr std::chrono::seconds kArchiveBusyTurn{15};
inline constexpr std::chrono::seconds kArchiveWorkTurn{60};
inline constexpr std::chrono::seconds kArchiveClockUnknownTurn{60};
inline constexpr std::chrono::seconds kArchiveAfterZReport{120};
inline constexpr std::chrono::seconds kArchiveErrorTurn{300};
inline constexpr std::chrono::hours kArchiveIdleTurn{1};
// The start-up's question waits at most this long for the server.
inline constexpr std::chrono::seconds kLegacyExportQuestionLimit{20};

// "P7B_EXP/Perioada_raportare.p7b", the device's name of the period file.
inline constexpr const char *kPeriodDeviceName = "P7B_EXP/Perioada_raportare.p7b";

// Asks the server which archive tasks it wants done, for the device's year-month-day.
using AnafStateRequestFn =
    std::function<Result<AnafStateResponse>(const Context &, const std::string &deviceDate)>;
// Uploads one ANAF file request; gives the server's status.
using AnafUploadFn = std::function<Result<std::string>(const Context &, const AnafFileRequest &)>;

struct AnafArchiveRemote {
    AnafStateRequestFn state;
    AnafUploadFn upload;
};
// The state request and the upload bound to the cloud client.
AnafArchiveRemote newAnafArchiveRemote(std::shared_ptr<Client> client);

// One turn; gives the wait before the next one.
Clock::Duration runAnafArchiveTurn(const Context &ctx, const AnafArchiveRemote &remote,
                                   AnafArchiveDevice &device, DeviceClock &deviceClock,
                                   const Logger &logger);

// The body of "CloudAnafArchive"; returns when the cloud context ends.
void syncCloudAnafArchive(const Context &cloud, const AnafArchiveRemote &remote,
                          AnafArchiveDevice &device, DeviceClock &deviceClock,
                          Mailbox<HeartbeatResponse> &outcomes, Trigger &zReport,
                          const Logger &logger, Clock &clock);

// Whether the configuration runs the cloud archive for this device.
bool cloudArchiveConfigured(const Config &cfg);

// True when the monthly export of `month` (four-digit year, "-", two-digit month) is skipped
// because the cloud archive covers it; false on any doubt, and the export runs as before.
bool SkipLegacyXmlExport(const Context &ctx, const device::DeviceInformation &info,
                         const Config &cfg, const std::string &month, const Logger &logger);
bool skipLegacyXmlExport(const Context &ctx, const AnafStateRequestFn &state,
                         const std::string &deviceTime, const std::string &month,
                         const Logger &logger);

} // namespace morvane::cloud
