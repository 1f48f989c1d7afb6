/*
 * Sends two kinds of mail through the relay: the totals of a Z report and the notice that too many
 * Z reports have not reached the ANAF servers. Both go through postReport, which turns the report
 * into JSON, posts it and judges the relay's answer. ReportMailSettingsFrom supplies recipients,
 * proxy and threshold, and the content builders fill in the firm's data from the device
 * information.
 */
#include "morvane/device/report_email.h"
#include "morvane/core/encoding.h"

#include <fmt/format.h>

#include "morvane/config/config.h"
#include "morvane/core/json.h"
#include "morvane/core/text.h"

namespace morvane::device {

namespace {

Result<std::string> reportJson(const EmailReport &report) {
    JsonArray emails;
    for (const auto &e : report.Emails)
        emails.emplace_back(e);
    return WriteJson(Json::object({{"deviceSerialNumber", report.DeviceSerialNumber},
                                   {"reportContent", report.ReportContent},
                                   {"emails", std::move(emails)}}));
}

// Blocks until the relay answers or the request fails. The serial number travels twice, in the
// query and in the JSON body.
Status postReport(std::string_view path, const EmailReport &report,
                  const std::optional<std::string> &proxy, const util::RelayEndpoint &endpoint) {
    auto body = TRY(reportJson(report));
    util::HttpsRequest req;
    req.method = "POST";
    req.url = endpoint.baseUrl + std::string(path) + "?" +
              util::EncodeForm({{"device_sn", report.DeviceSerialNumber}});
    // Checked before a client is made, so a malformed address gets its own error text and not the
    // hint to check the internet connection.
    if (auto checked = util::CheckRequestUrl(req.url); !checked.ok())
        return wrap(checked.error(), "problema intalnita");
    req.headers = {{"Content-Type", "application/json"}, {"User-Agent", util::RelayUserAgent()}};
    req.body = std::move(body);
    auto client = util::RelayClient(endpoint, proxy, endpoint.totalTimeout);
    auto response = client.send(req);
    if (!response.ok())
        return wrap(response.error(), "verificati conexiunea la internet");
    // Getting a response is not yet success: the relay's answer still decides the status.
    return util::RelayAnswerStatus(*response);
}

} // namespace

// Without a General section the settings stay at their defaults. A proxy that is configured but
// whose URL cannot be obtained leaves `proxy` unset, and this is not reported to the caller.
ReportMailSettings ReportMailSettingsFrom(const Config &cfg) {
    ReportMailSettings s;
    if (!cfg.General)
        return s;
    s.reportEmails = cfg.GetReportEmails();
    if (cfg.HttpProxyUrlIsPresent())
        if (auto url = cfg.GetHttpProxyUrl())
            s.proxy = url->text;
    s.unsentZNoticeThreshold = cfg.General->NrMaximRapoarteZNetrimiseNotificare;
    return s;
}

Status sendZReportByEmail(const EmailReport &report, const std::optional<std::string> &proxy,
                          const util::RelayEndpoint &endpoint) {
    return postReport("/email/report/z", report, proxy, endpoint);
}

Status sendZReportSyncStatusByEmail(const SyncStatusReport &report,
                                    const std::optional<std::string> &proxy,
                                    const util::RelayEndpoint &endpoint) {
    return postReport("/email/report/syncstatus", report, proxy, endpoint);
}

// The doubled backslashes put the visible characters \r\n into the text, not a line break. The
// only real line break is the single newline before the eight tabs. Without firm information the
// header is empty and the mail begins with the totals.
std::string zReportEmailHeader(const DeviceInformation &info) {
    if (!info.FirmInformation)
        return {};
    const auto &firm = *info.FirmInformation;
    return "Nume societate: " + firm.Headerline1 + " \\r\\n\n" + std::string(8, '\t') +
           "Punct de lucru: " + firm.Headerline2 + " \\r\\n\\r\\n";
}

// Builds the notice as HTML, so the firm's lines and the serial number are escaped before they go
// between tags. Missing firm information leaves the two names empty but keeps their lines. A
// threshold of 3 with a count of 5 names 3 as the number exceeded and 5 as the reports now
// waiting.
std::string syncStatusNoticeContent(const DeviceInformation &info, uint64_t threshold,
                                    int64_t count) {
    std::string company, workPoint;
    if (info.FirmInformation) {
        company = info.FirmInformation->Headerline1;
        workPoint = info.FirmInformation->Headerline2;
    }
    const std::string lines[] = {
        fmt::format("A fost depasit numarul de {} rapoarte Z nesincronizate cu serverele "
                    "ANAF.<br>",
                    threshold),
        fmt::format("Exista in acest moment un numar de <font color='red'><b>{} rapoarte Z "
                    "nesincronizate</b></font>.<br>",
                    count),
        fmt::format("Societate: <b>{}</b> <br>", EscapeHtml(company)),
        fmt::format("Punct de lucru: <b>{}</b> <br>", EscapeHtml(workPoint)),
        fmt::format("Serie echipament: <b>{}</b> <br>", EscapeHtml(info.SerialNumber)),
    };
    std::string content;
    for (const auto &line : lines)
        content += line + "\n\t";
    return content;
}

// Does not compare `count` with the threshold: the caller decides when a notice is due. A failure
// to send is only logged, so the caller's work goes on either way.
void SendNotificationOnSyncStatus(ReadWriteCloserConn &link, const DeviceInformation &info,
                                  int64_t count, const std::vector<std::string> &recipients,
                                  const ReportMailSettings &mail) {
    SyncStatusReport report{info.SerialNumber,
                            syncStatusNoticeContent(info, mail.unsentZNoticeThreshold, count),
                            recipients};
    const Logger &log = link.log();
    log.info().msg("Se incearca trimiterea notificarea nesincronizarii raportului Z cu serverele "
                   "ANAF...");
    auto sent = sendZReportSyncStatusByEmail(report, mail.proxy, mail.endpoint);
    if (!sent.ok())
        log.error().err(sent.error()).msg("Notificarea nu s-a putut trimite pe email");
    else
        log.info().msg("Notificarea a fost trimis cu succes pe email!");
}

} // namespace morvane::device
