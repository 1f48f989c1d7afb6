// The reports the device prints on request: X and Z (with their daily totals files and the Z
// report's e-mail), the X reports by departments and by operators, the Z report by articles,
// the fiscal-memory report of a date range and the listing or printing of the journal
// documents of a time range. Every operation runs while its caller holds the device lock; each
// gives true exactly when the device accepted the report.
#pragma once

#include <iosfwd>
#include <string_view>

#include "morvane/core/result.h"
#include "morvane/core/text.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/device/report_email.h"

namespace morvane::device {

// Writes X.txt (in the working directory).
Status PrintXReport(ReadWriteCloserConn &link, const DeviceInformation &info);
// Writes Z.txt and, when `mail` names recipients, has the relay mail the totals; the lock stays
// held until the relay answered or failed. The file and the e-mail never change the outcome.
Status PrintZReport(ReadWriteCloserConn &link, const DeviceInformation &info,
                    const ReportMailSettings &mail);
Status PrintXDepartmentReport(ReadWriteCloserConn &link);
Status PrintXOperatorsReport(ReadWriteCloserConn &link);
Status PrintPluZReport(ReadWriteCloserConn &link);

// The fiscal-memory report of the dates DD-MM-YY `from` to `to`, each line written to `out`.
Status PrintReportFromMemory(ReadWriteCloserConn &link, std::string_view from, std::string_view to,
                             std::ostream &out);
Status PrintReportFromMemory(ReadWriteCloserConn &link, std::string_view from, std::string_view to);

// Which documents, and whether to print them or to list them.
struct JournalDocumentsRequest {
    SysTime from;
    SysTime to;
    bool print = false;
    bool fiscalReceipts = false;
    bool zReports = false;
};
// Lists (on `out`) or prints the journal documents of a time range.
Status PrintReportDocumentsFromMemory(ReadWriteCloserConn &link,
                                      const JournalDocumentsRequest &request, std::ostream &out);
Status PrintReportDocumentsFromMemory(ReadWriteCloserConn &link,
                                      const JournalDocumentsRequest &request);

} // namespace morvane::device
