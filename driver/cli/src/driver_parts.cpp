// The one place where the driver's components are bound into the start-up.
#include "morvane/cli/driver_parts.h"

#include "morvane/device/anaf_export.h"
#include "morvane/device/anaf_sync_status.h"
#include "morvane/device/clock_cash.h"
#include "morvane/device/report_email.h"
#include "morvane/device/reports.h"
#include "morvane/device/vat_programming.h"
#include "morvane/intake/device_receipt_run.h"
#include "morvane/intake/ftp_intake.h"
#include "morvane/intake/intake_settings.h"
#include "morvane/intake/scan_loop.h"
#include "morvane/intake/single_file.h"
#include "morvane/intake/ticker.h"

namespace morvane::cli {

namespace {

void bindReports(DeviceOperations &ops) {
    ops.printReportDocumentsFromMemory = [](Link &link, const MemoryDocumentsRequest &r,
                                            std::ostream &out) {
        device::JournalDocumentsRequest request{r.from, r.to, r.print, r.fiscalReceipts,
                                                r.zReports};
        return device::PrintReportDocumentsFromMemory(link, request, out);
    };
    ops.printReportFromMemory = [](Link &link, std::string_view from, std::string_view to,
                                   std::ostream &out) {
        return device::PrintReportFromMemory(link, from, to, out);
    };
    ops.printXReport = [](Link &link, const DeviceInformation &info) {
        return device::PrintXReport(link, info);
    };
    ops.printZReport = [](Link &link, const DeviceInformation &info, const Config &cfg) {
        return device::PrintZReport(link, info, device::ReportMailSettingsFrom(cfg));
    };
    ops.printXDepartmentReport = [](Link &link) { return device::PrintXDepartmentReport(link); };
    ops.printPluZReport = [](Link &link) { return device::PrintPluZReport(link); };
    ops.printXOperatorsReport = [](Link &link) { return device::PrintXOperatorsReport(link); };
}

void bindAnafExports(DeviceOperations &ops) {
    ops.getXMLReportByZNumber = [](Link &link, const DeviceInformation &info, const Config &cfg,
                                   std::string_view from, std::string_view to) {
        return device::GetXMLReportByZNumber(link, info, cfg, from, to);
    };
    ops.getXMLReportByDate = [](Link &link, const DeviceInformation &info, const Config &cfg,
                                std::string_view from, std::string_view to) {
        return device::GetXMLReportByDate(link, info, cfg, from, to);
    };
    ops.getXMLReportByPreviousMonth = [](Link &link, const DeviceInformation &info,
                                         const Config &cfg) {
        return device::GetXMLReportByPreviousMonth(link, info, cfg);
    };
}

DeviceOperations builtOperations() {
    DeviceOperations ops;
    bindReports(ops);
    bindAnafExports(ops);
    ops.getReportZSyncStatus = [](Link &link) { return device::GetReportZSyncStatus(link); };
    ops.getDatetime = [](Link &link) { return device::GetDatetime(link); };
    ops.setDatetime = [](Link &link) { return device::SetDatetime(link); };
    ops.printBonNefiscal = [](Link &link) { return device::PrintBonNefiscal(link); };
    ops.printBonNefiscalMesajeClient = [](Link &link, const std::vector<std::string> &lines) {
        return device::PrintBonNefiscalMesajeClient(link, lines);
    };
    ops.depunereNumerar = [](Link &link, std::string_view amount) {
        return device::DepunereNumerar(link, amount);
    };
    ops.retragereNumerar = [](Link &link, std::string_view amount) {
        return device::RetragereNumerar(link, amount);
    };
    ops.deschidereSertar = [](Link &link) { return device::DeschidereSertar(link); };
    ops.changeVatRates = [](Link &link, std::string_view rates, std::ostream &out) {
        return device::ChangeVatRatesFromCommandLine(link, rates, out);
    };
    return ops;
}

// A receipt file's run on the device, with the result files the configuration asks for.
intake::ReceiptProcessing receiptProcessing(const ReceiptRunContext &r) {
    intake::ReceiptProcessing run;
    run.execute = intake::DeviceReceiptRun(r.link, r.info, r.cfg);
    run.generareFisierCuNrBonFiscal = intake::NrbFileWanted(r.cfg);
    return run;
}

ReceiptIntake builtIntake() {
    ReceiptIntake in;
    in.printRezidentReceiptFiles = [](const ReceiptRunContext &r, const Context &scan,
                                      CloudCommandSlot &slot) {
        intake::printRezidentReceiptFiles(scan, intake::ScanSettingsFromConfig(r.cfg),
                                          receiptProcessing(r), slot, r.logger);
    };
    in.VerifyFilesInFTPFolder = [](const Context &scan, Clock::Duration period, const Config &cfg,
                                   const Logger &logger) {
        intake::IntervalTicker ticker(period);
        intake::VerifyFilesInFTPFolder(scan, ticker, intake::FtpSettingsFromConfig(cfg), logger);
    };
    in.printSingleReceiptFile = [](const ReceiptRunContext &r, LockFile &lock,
                                   const std::string &receiptId, const std::string &path) {
        intake::printSingleReceiptFile(lock, r.logger, receiptId, path, r.executedDir,
                                       receiptProcessing(r), r.responseDir);
    };
    in.removeLeftoverCloudFiles = intake::removeLeftoverCloudFiles;
    in.reportTakenReceipts = intake::reportTakenReceipts;
    return in;
}

} // namespace

DriverParts BuiltParts() {
    DriverParts parts;
    parts.operations = builtOperations();
    parts.intake = builtIntake();
    return parts;
}

} // namespace morvane::cli
