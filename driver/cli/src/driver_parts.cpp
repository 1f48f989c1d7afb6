// The one place where the driver's components are bound into the start-up.
#include <filesystem>

#include "morvane/cli/driver_parts.h"
#include "morvane/cli/run_modes.h"

#include "morvane/cloud/anaf_archive.h"
#include "morvane/cloud/commands.h"
#include "morvane/cloud/configure.h"
#include "morvane/cloud/runtime.h"
#include "morvane/core/discard.h"
#include "morvane/device/anaf_export.h"
#include "morvane/device/anaf_sync_status.h"
#include "morvane/device/clock_cash.h"
#include "morvane/device/report_email.h"
#include "morvane/device/reports.h"
#include "morvane/device/vat_programming.h"
#include "morvane/http/app_server.h"
#include "morvane/http/embedded_dispatch.h"
#include "morvane/http/main_server.h"
#include "morvane/intake/device_receipt_run.h"
#include "morvane/intake/ftp_intake.h"
#include "morvane/intake/intake_settings.h"
#include "morvane/intake/leftovers.h"
#include "morvane/intake/scan_loop.h"
#include "morvane/intake/single_file.h"
#include "morvane/intake/ticker.h"
#include "morvane/intake/unfinished_receipts.h"
#include "morvane/setup/config_server.h"

namespace morvane::cli {

namespace {

// Fills the report entries of the operations table with lambdas that capture nothing: the link,
// the information and the configuration arrive with the call, so the table holds no device state
// and may be built before a device is connected.
void bindReports(DeviceOperations &ops) {
    ops.printReportDocumentsFromMemory = [](Link &link, const MemoryDocumentsRequest &r,
                                            std::ostream &out) {
        // The fields are filled by position. The last three are the print choice, the fiscal
        // receipts and the Z reports, in that order; a swap there could still compile and would
        // select other documents.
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
    // Unlike the X report, the Z report needs the configuration. The mail settings are derived
    // from it at the moment of the call, so a change made to the configuration before the report
    // is printed still counts.
    ops.printZReport = [](Link &link, const DeviceInformation &info, const Config &cfg) {
        return device::PrintZReport(link, info, device::ReportMailSettingsFrom(cfg));
    };
    ops.printXDepartmentReport = [](Link &link) { return device::PrintXDepartmentReport(link); };
    ops.printPluZReport = [](Link &link) { return device::PrintPluZReport(link); };
    ops.printXOperatorsReport = [](Link &link) { return device::PrintXOperatorsReport(link); };
}

// These exports hand over the whole configuration. The monthly export before a long run does not
// pass through this table: it calls the overload of GetXMLReportByPreviousMonth that takes the
// ANAF folder, so a change to one path does not reach the other.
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

// The two bind functions write to different fields of the same table, so their order does not
// matter. An operation added to DeviceOperations has to be bound in one of these three functions,
// or its entry stays as the default constructor left it.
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
    // The amount stays text here and is passed on as typed; nothing in this layer parses it or
    // checks its range.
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
    // The same constant goes to reportTakenReceipts below. Both must name one directory, or the
    // report would look elsewhere than where the receipt run was told to work.
    run.unfinishedReceiptsDir = std::string(intake::kUnfinishedReceiptsDir);
    // The link, the information and the configuration are captured by reference and the logger by
    // copy. The returned ReceiptProcessing must therefore not be used after those three are gone,
    // while the logger needs no such care.
    run.settleFirst = [&link = r.link, &info = r.info, &cfg = r.cfg, log = r.logger] {
        return intake::SettleBeforeReceipt({.link = link, .info = info, .cfg = &cfg, .log = log});
    };
    // The journal directory is worked out from the configuration file's name at the time of the
    // call. removeLeftoverCloudFiles derives it the same way, so both consult one journal about a
    // command file.
    run.cloudCommandWork = [log = r.logger](const std::string &name) {
        return cloud::CommandFileWork(cloud::CommandJournalDir(kConfigFileName), name, log);
    };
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
        // The ticker lives on this stack frame, so it is destroyed as soon as the folder check
        // returns; nothing started by that check may keep a reference to it.
        intake::IntervalTicker ticker(period);
        intake::VerifyFilesInFTPFolder(scan, ticker, intake::FtpSettingsFromConfig(cfg), logger);
    };
    in.printSingleReceiptFile = [](const ReceiptRunContext &r, LockFile &lock,
                                   const std::string &receiptId, const std::string &path) {
        intake::printSingleReceiptFile(lock, r.logger, receiptId, path, r.executedDir,
                                       receiptProcessing(r), r.responseDir);
    };
    in.recoverInterruptedReceipts = [](const Config &cfg, const Logger &logger) {
        intake::recoverInterruptedReceipts(intake::ScanSettingsFromConfig(cfg),
                                           cfg.FTPServerAddressIsPresent(), logger);
    };
    in.removeLeftoverCloudFiles = [](const std::string &scanDir, const Logger &logger) {
        // The intake knows nothing of the cloud's journal. For a leftover file it asks through
        // this callback whether the command had already reached the device, which the file's name
        // alone answers.
        intake::removeLeftoverCloudFiles(scanDir, logger, [](const std::string &name) {
            return cloud::CommandFileReachedDevice(cloud::CommandJournalDir(kConfigFileName), name);
        });
    };
    in.reportTakenReceipts = [](const std::string &scanDir, const Logger &logger) {
        intake::reportTakenReceipts(scanDir, logger, std::string(intake::kUnfinishedReceiptsDir));
    };
    in.settleUnfinishedReceipts = [](Link &link, DeviceInformation &info, const Config &cfg,
                                     const Logger &logger) {
        // atStart marks the settlement made while the driver starts. The one bound as settleFirst
        // in receiptProcessing leaves the field out and returns its result to the receipt run
        // instead of discarding it.
        Discard(intake::SettleUnfinishedReceipts(
                    {.link = link, .info = info, .cfg = &cfg, .log = logger, .atStart = true}),
                "each outcome is in its response file and the log");
    };
    return in;
}

// The link and the information belong to the start-up, which keeps them until the process
// ends; the handlers only borrow them.
std::shared_ptr<Link> borrowed(Link &link) { return {std::shared_ptr<Link>{}, &link}; }
// This is the aliasing constructor with an empty owner: get() gives the address, use_count() is 0,
// and dropping the last copy deletes nothing. A weak_ptr made from it would count as expired at
// once, so code that receives it must keep the shared_ptr or the plain address.
std::shared_ptr<DeviceInformation> borrowed(DeviceInformation &info) {
    return {std::shared_ptr<DeviceInformation>{}, &info};
}

// Both actions hold a copy of the shared pointer, so the server object stays alive as long as
// either action does. They are filled by position, Shutdown first and Close second; swapping them
// would compile, since both take the same time limit.
ServerShutdown serverStop(const std::shared_ptr<http::Server> &server) {
    return ServerShutdown{
        [server](std::chrono::milliseconds limit) { return server->Shutdown(limit); },
        [server](std::chrono::milliseconds limit) { return server->Close(limit); }};
}

HttpServers builtHttpServers() {
    HttpServers servers;
    servers.StartHttpServer = [](const Config &cfg, Link &link, DeviceInformation &info,
                                 const Logger &logger) -> ServerShutdown {
        auto server = http::StartHttpServer(borrowed(link), borrowed(info), cfg, logger);
        return serverStop(server);
    };
    servers.StartAppServer = [](const Config &cfg, Link &link, DeviceInformation &info,
                                const std::string &token,
                                const Logger &logger) -> Result<AppServerRun> {
        // TRY hands a failed start straight back to the caller, so no ServerShutdown is ever made
        // for a server that did not start. Below this line the server and its port are present.
        auto started =
            TRY(http::StartAppServer(borrowed(link), borrowed(info), cfg, token, logger));
        auto server = started.server;
        return AppServerRun{serverStop(server), started.port};
    };
    return servers;
}

CloudRuntime builtCloud() {
    CloudRuntime cloud;
    cloud.Launch = [](const Context &ctx, std::shared_ptr<Link> link,
                      std::shared_ptr<DeviceInformation> info, const Config &cfg,
                      std::shared_ptr<CloudCommandSlot> slot, const Logger &logger) {
        // Commands that run in process reach the HTTP handlers through `dispatch`; the task
        // that claims them is `commands`.
        cloud::LaunchOptions options;
        options.commands = [](const cloud::CommandTaskInputs &in) { cloud::syncCloudCommands(in); };
        // The dispatch holds the run's own link and information, the ones the cloud serves.
        options.dispatch = [link, info](http::ResponseWriter &w, http::Request &r, Link &,
                                        DeviceInformation &, const Config &c) {
            http::ExecuteEmbeddedCommand(w, r, link, info, c);
        };
        // Both pointers are dereferenced here, so a caller must not pass null for the link or the
        // information. The slot is moved and may not be used after this call.
        return cloud::Launch(ctx, *link, *info, cfg, std::move(slot), logger, options);
    };
    cloud.Stop = cloud::Stop;
    cloud.SkipLegacyXmlExport = cloud::SkipLegacyXmlExport;
    cloud.settleStartedCommands = [](Link &link, const DeviceInformation &info, const Config &cfg,
                                     const Logger &logger) {
        std::error_code ec;
        // With an error code this call does not throw. From a working directory /srv, a configured
        // "out" becomes "/srv/out", and an absolute path stays absolute. If the working directory
        // cannot be read, ec is set and the configured text is passed on as it stands.
        auto responses = std::filesystem::absolute(cfg.GetResponseReceiptsDir(), ec);
        Discard(cloud::SettleStartedCommands(
                    link, info, ec ? cfg.GetResponseReceiptsDir() : responses.string(), logger),
                "each outcome is in its journal entry and the log");
    };
    return cloud;
}

// The configuration page's cloud endpoint: the request handed to the cloud connection as it
// came, and its answer sent back unchanged.
void configureCloud(http::ResponseWriter &w, http::Request &r, Config &cfg,
                    const setup::SaveConfigFunction &save, const Logger &log) {
    // Keeps a missing header apart from an empty one: a request without Origin gives nullopt, one
    // with an empty Origin gives an empty string, and Configure can tell the two cases apart.
    auto header = [&r](std::string_view name) -> std::optional<std::string> {
        if (!r.Header.Has(name))
            return std::nullopt;
        return r.Header.Get(name);
    };
    cloud::ConfigurationRequest request;
    request.method = r.Method;
    request.host = r.Host();
    request.origin = header("Origin");
    request.configHeader = header("X-Morvane-Config");
    request.authorization = header("Authorization");
    request.remoteAddr = r.RemoteAddr;
    request.body = r.Body;
    request.ctx = r.ctx;
    // Captures the logger by reference, so it is meant for use during the Configure call below and
    // must not be stored beyond this function.
    auto deviceInfo = [&log](const Context &ctx, const Config &c, bool initialCursor) {
        return cloud::enrollmentDeviceInfo(ctx, c, initialCursor, log);
    };
    cloud::ConfigurationResponse answer = cloud::Configure(request, cfg, save, deviceInfo, log);
    // Headers come first, then the status, then the body, because HTTP sends the headers ahead of
    // the body; one set after the body has begun could no longer reach the client.
    for (const auto &[name, value] : answer.headers)
        w.Header().Set(name, value);
    w.WriteHeader(answer.status);
    Discard(w.Write(answer.body), "a client that went away has no use for the rest");
}

ConfigServerPart builtConfigServer() {
    ConfigServerPart part;
    part.StartConfigHttpServer = [](Config &cfg, bool publicServer, const Logger &logger,
                                    std::function<void(int)> exit) -> ServerShutdown {
        setup::ConfigServerOptions options;
        options.cloudConfigure = configureCloud;
        // Whether the initial setup is needed is asked once, here at the start, and passed as a
        // value; the configuration itself is passed by reference, because the page changes it.
        auto running = setup::StartConfigHttpServer(cfg, publicServer, cfg.RequiresInitialSetup(),
                                                    std::nullopt, "", logger, std::move(exit),
                                                    std::move(options));
        // There is no second action, unlike in serverStop, so whoever ends this server must check
        // that the forced close is set before calling it.
        return ServerShutdown{
            [running](std::chrono::milliseconds limit) { return running.Shutdown(limit); }, {}};
    };
    return part;
}

} // namespace

// DriverState keeps a reference to these parts, not a copy, so the caller must hold the returned
// object until the run is over.
DriverParts BuiltParts() {
    DriverParts parts;
    parts.operations = builtOperations();
    parts.intake = builtIntake();
    parts.http = builtHttpServers();
    parts.cloud = builtCloud();
    // Must follow the line that builds the cloud part, since it copies the function from there.
    // Copied earlier it would be empty, and the monthly XML export, which tests it before calling,
    // would quietly go ahead without asking the cloud.
    parts.checks.SkipLegacyXmlExport = parts.cloud.SkipLegacyXmlExport;
    parts.configServer = builtConfigServer();
    parts.reportNewVersion = reportNewVersion;
    return parts;
}

} // namespace morvane::cli
