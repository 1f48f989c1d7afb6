// The command-line device actions: the options that work the fiscal device once (reports, the
// fiscal memory and the journal, the ANAF state and exports, the clock, test receipts, cash,
// the drawer, VAT rates), each carried out in its fixed order with its outcome on standard
// output. The operations come from a table, so that a build without a component says which
// part it misses before anything is sent.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/cli/options.h"
#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/result.h"
#include "morvane/core/text.h"
#include "morvane/device/action_outcome.h"
#include "morvane/device/anaf_sync_status.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"

namespace morvane::cli {

using Link = device::ReadWriteCloserConn;
using device::ActionOutcome;
using device::DeviceInformation;

// The journal documents of -fmd: the time range, what to do with them and which kind.
struct MemoryDocumentsRequest {
    SysTime from;
    SysTime to;
    bool list = false;
    bool print = false;
    // Both false with -toate: every document.
    bool fiscalReceipts = false;
    bool zReports = false;
};

// The device operations the actions call. An empty one is an operation this build lacks.
struct DeviceOperations {
    std::function<Status(Link &, const MemoryDocumentsRequest &, std::ostream &)>
        printReportDocumentsFromMemory;
    std::function<Status(Link &, std::string_view from, std::string_view to, std::ostream &)>
        printReportFromMemory;
    std::function<Result<device::ZReportSyncStatus>(Link &)> getReportZSyncStatus;
    std::function<Status(Link &, const DeviceInformation &)> printXReport;
    std::function<Status(Link &, const DeviceInformation &, const Config &)> printZReport;
    std::function<Status(Link &)> printXDepartmentReport;
    std::function<Status(Link &)> printPluZReport;
    std::function<Status(Link &)> printXOperatorsReport;
    std::function<Result<std::string>(Link &)> getDatetime;
    std::function<Status(Link &)> setDatetime;
    std::function<Status(Link &)> printBonNefiscal;
    std::function<Status(Link &, const std::vector<std::string> &)> printBonNefiscalMesajeClient;
    std::function<Status(Link &, std::string_view amount)> depunereNumerar;
    std::function<Status(Link &, std::string_view amount)> retragereNumerar;
    std::function<Status(Link &, const DeviceInformation &, const Config &, std::string_view from,
                         std::string_view to)>
        getXMLReportByZNumber;
    std::function<Status(Link &, const DeviceInformation &, const Config &, std::string_view from,
                         std::string_view to)>
        getXMLReportByDate;
    std::function<Status(Link &, const DeviceInformation &, const Config &)>
        getXMLReportByPreviousMonth;
    std::function<Status(Link &)> deschidereSertar;
    std::function<ActionOutcome(Link &, std::string_view rates, std::ostream &)> changeVatRates;
};

// How a dispatch ended.
struct DeviceActionsResult {
    // At least one action was requested (also when its arguments were refused or it failed).
    bool carriedOut = false;
    bool failed = false;
    bool refused = false;
    // A stop request ended the dispatch between two device commands.
    bool stopped = false;

    // 0 when every requested action was carried out, 2 when arguments were refused, else 1
    // (also after a stop).
    int exitCode() const { return stopped ? 1 : refused ? 2 : failed ? 1 : 0; }
};

// Whether any action is requested: a switch on, a cash amount above 0, a text not empty.
bool deviceActionRequested(const OptionValues &values);

// The part of the driver a requested action needs but this build lacks, or nothing.
std::optional<std::string> missingDeviceActionPart(const OptionValues &values,
                                                   const DeviceOperations &operations);

// Runs every requested action in its fixed order, writing each outcome to `out`. `clock` gives
// the previous month of -xm. A stop request on the link (its stop context) ends the dispatch
// before the next action.
DeviceActionsResult HandleCommandsFromCommandLine(Link &link, const DeviceInformation &info,
                                                  const Config &cfg, const OptionValues &values,
                                                  const DeviceOperations &operations,
                                                  std::ostream &out, Clock &clock = RealClock());

// A -fmd time: DD-MM-YYThh:mm:ss, read as UTC.
Result<SysTime> parseMemoryDocumentTime(std::string_view text);

} // namespace morvane::cli
