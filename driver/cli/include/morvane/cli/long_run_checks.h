// The checks a run makes once its one-shot work is done and before its run mode starts: the
// limit on the Z reports the device has not yet sent to ANAF (a stop at one threshold, an
// e-mail notice at another, Datecs only) and the monthly archive of the previous month's ANAF
// XML files, e-mailed through the relay and kept in the ANAF folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/util/dates.h"
#include "morvane/util/email_relay.h"
#include "morvane/util/tasks.h"

namespace morvane::cli {

// Whether the cloud's ANAF archive covers `month` ("YYYY-MM"), so that the monthly export at
// start is left to it.
using MonthCoveredByCloud =
    std::function<bool(const Context &, const device::DeviceInformation &, const Config &,
                       const std::string &month, const Logger &)>;

// What the checks take from outside the run; the defaults are the process's.
struct LongRunChecks {
    // Today's day of the month and the month before it. The device export reads the month
    // from the link's own clock, which is the same one in a run.
    Clock *clock = &RealClock();
    // Where the notice and the archive are mailed.
    util::RelayEndpoint relay;
    // Empty: no cloud archive, every month is exported at start.
    MonthCoveredByCloud SkipLegacyXmlExport;
};

struct LongRunCheckContext {
    const Config &cfg;
    std::shared_ptr<device::ReadWriteCloserConn> link;
    std::shared_ptr<device::DeviceInformation> info;
    Logger logger;
    const LongRunChecks &parts;
};

struct LongRunCheckOutcome {
    // The limit of unsent Z reports was reached: the fatal record is written and nothing else
    // ran; the driver ends.
    bool stop = false;
    // The notice task, when one was started (it runs beside the long run).
    std::optional<TaskHandle> notice;
};

// Both checks in their order, in the caller's task; the export can take long (the device's
// files and an e-mail call), and the run mode waits for it.
LongRunCheckOutcome RunChecksBeforeLongRun(const LongRunCheckContext &run);

// Steps of the checks, open to tests.

// CurrentZNumber minus LastConnectionZNum, when both are above 0.
std::optional<int64_t> unsentZReports(const device::DeviceInformation &info);

// Whether a start on `day` of the month falls in the export window that opens on `firstDay`.
bool monthlyExportDue(int day, int64_t firstDay);

// The names of the monthly export of the month that begins at `month`.
struct MonthlyExportNames {
    std::string monthText;    // "03-26"
    std::string exportFolder; // <ANAF>/03-26
    std::string archiveName;  // "03-26.zip"
    std::string keptArchive;  // <ANAF>/03-26.zip
    std::string firstDay;     // "01.03.2026"
    std::string lastDay;      // "31.03.2026"
    std::string cloudMonth;   // "2026-03"
};
MonthlyExportNames monthlyExportNames(const ZonedTime &month, const std::string &anafDir);

// The monthly export (when it is due, not kept yet and not left to the cloud).
void runMonthlyXmlExport(const LongRunCheckContext &run);

} // namespace morvane::cli
