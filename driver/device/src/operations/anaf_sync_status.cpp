/*
 * Reads from the device how its last connection with the ANAF server went, and gives the result as
 * a record, as JSON or as printed text. GetReportZSyncStatus asks for four settings one after
 * another, and the first failure ends the read with a wrapped error. The helpers decide what an
 * empty setting means: no date, report number zero, or an error for the state.
 */
#include "morvane/device/anaf_sync_status.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "morvane/device/answers.h"
#include "morvane/device/device_settings.h"

namespace morvane::device {

namespace {

constexpr std::string_view kNoConnection = "00-00-00 00:00:00";
constexpr std::string_view kDst = " DST";

Error parseError(std::string_view text) {
    return Error(fmt::format("data {} nu este de forma ZZ-LL-AA hh:mm:ss", quote(text)));
}

// Two digits at `at`, or -1.
int twoDigits(std::string_view s, size_t at) {
    // Both positions must lie inside the text. The parser checks for 17 characters first, and its
    // last call here reads positions 15 and 16.
    char a = s[at], b = s[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9')
        return -1;
    return (a - '0') * 10 + (b - '0');
}

// The wrapped forms of this read: "prefix: cause" with the cause kept, and the cause's own
// text in place.
Error wrapped(std::string_view prefix, const Error &cause) { return Error::wrap(cause, prefix); }

Result<std::optional<SysTime>> readLastDate(ReadWriteCloserConn &link) {
    auto value = retrieveDeviceSettingOrEmpty(link, "LastConnectionDate");
    if (!value.ok())
        return wrapped("problema la extragerea ultimei date de conexiune ANAF", value.error());
    std::string text = *value;
    // The placeholder has to be caught before parsing, because its month and day of 00 would be
    // refused and turn "no connection yet" into an error.
    if (text.empty() || text == kNoConnection)
        return std::optional<SysTime>();
    // The parser wants exactly 17 characters, so the 4 of the mark are cut off. The hour is not
    // shifted for it.
    if (endsWith(text, kDst))
        text.resize(text.size() - kDst.size());
    auto date = parseDeviceClockUtc(text);
    if (!date.ok())
        return Error("Data ultimei conectari nu a putut fi convertita: " + date.error().text() +
                         "\n",
                     date.error());
    return std::optional<SysTime>(*date);
}

Result<int64_t> readLastZNumber(ReadWriteCloserConn &link) {
    constexpr std::string_view kPrefix =
        "problema la extragerea ultimului numar de raport Z trimis catre ANAF";
    auto value = retrieveDeviceSettingOrEmpty(link, "LastConnectionZrepNum");
    if (!value.ok())
        return wrapped(kPrefix, value.error());
    // An empty setting counts as report number zero, not as a failure.
    if (value->empty())
        return int64_t{0};
    auto number = detail::parseDecimalInteger(*value);
    if (!number)
        return wrapped(kPrefix, Error(fmt::format("parsing {}: invalid syntax", quote(*value))));
    // A negative number such as "-3" parses well and is refused only here, with the number in the
    // message.
    if (*number < 0)
        return Error(fmt::format(
            "problema la extragerea ultimului numar de raport Z ({}) trimis catre ANAF", *number));
    return *number;
}

Result<ZReportConnectionState> readLastState(ReadWriteCloserConn &link) {
    constexpr std::string_view kPrefix =
        "problema la extragerea starii de conexiune de la ultima conectare cu ANAF";
    // An empty state is an error of its own, whether the value came empty or not at all.
    auto value = retrieveDeviceSettingOrEmpty(link, "LastConnectionState");
    if (!value.ok())
        return wrapped(kPrefix, value.error());
    if (value->empty())
        return Error(std::string(kPrefix));
    // Only "1" means sent; a state with other text counts as not sent.
    return ZReportConnectionState(*value == "1" ? kZReportSent : kZReportNotSent);
}

} // namespace

// The length is tested first, so the fixed positions after it can be read without going past the
// end.
Result<SysTime> parseDeviceClockUtc(std::string_view text) {
    // DD-MM-YY hh:mm:ss
    if (text.size() != 17 || text[2] != '-' || text[5] != '-' || text[8] != ' ' ||
        text[11] != ':' || text[14] != ':')
        return parseError(text);
    int day = twoDigits(text, 0), month = twoDigits(text, 3), year = twoDigits(text, 6);
    int hour = twoDigits(text, 9), minute = twoDigits(text, 12), second = twoDigits(text, 15);
    if (day < 0 || month < 0 || year < 0 || hour < 0 || minute < 0 || second < 0)
        return parseError(text);
    if (hour > 23 || minute > 59 || second > 59)
        return parseError(text);
    // Two-digit years turn at 69: 69 becomes 1969 and 68 becomes 2068.
    year += year >= 69 ? 1900 : 2000;
    std::chrono::year_month_day ymd{std::chrono::year(year),
                                    std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that the calendar lacks: 29-02-24 passes, while 29-02-23 and a month of 00 are
    // refused.
    if (!ymd.ok())
        return parseError(text);
    // The fields are taken as UTC as they stand, without a time zone conversion.
    return SysTime(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second);
}

Json ZReportSyncStatusToJson(const ZReportSyncStatus &s) {
    // A missing date becomes the first instant of year 1, so lastSyncDate is a string in both
    // cases.
    std::string date =
        s.LastConnectionDate ? rfc3339Utc(*s.LastConnectionDate) : "0001-01-01T00:00:00Z";
    return Json::object({{"lastSyncDate", Json(date)},
                         {"lastSyncZNum", Json(s.LastConnectionZNum)},
                         {"lastSyncState", Json(s.LastConnectionState)},
                         {"lastSyncErrorCode", Json(s.LastConnectionErrorCode)}});
}

Result<ZReportSyncStatus> GetReportZSyncStatus(ReadWriteCloserConn &link) {
    ZReportSyncStatus status;
    status.LastConnectionDate = TRY(readLastDate(link));
    status.LastConnectionZNum = TRY(readLastZNumber(link));
    status.LastConnectionState = TRY(readLastState(link));
    auto code = retrieveDeviceSettingOrEmpty(link, "LastConnectionErrorCode");
    if (!code.ok())
        return wrapped("problema la extragerea erorii de conexiune de la ultima conectare cu ANAF",
                       code.error());
    status.LastConnectionErrorCode = *code;
    return status;
}

void PrintSyncStatus(const ZReportSyncStatus *status, std::ostream &out) {
    // A null status prints nothing.
    if (!status)
        return;
    out << "Ultima data de sincronizare: "
        << (status->LastConnectionDate ? timeTextUtc(*status->LastConnectionDate) : "") << "\n";
    out << "Ultimul raport Z sincronizat: " << status->LastConnectionZNum << "\n";
    out << "Starea ultimului raport Z sincronizat: " << status->LastConnectionState << "\n";
    // The error code is printed only for a report that was not sent.
    if (status->LastConnectionState == kZReportNotSent)
        out << "Cod eroare de la ultima sincronizare: " << status->LastConnectionErrorCode << "\n";
}

} // namespace morvane::device
