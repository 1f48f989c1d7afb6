// The report routes: the fixed reports (X, Z, ECR, departments, item groups, PLU, operators)
// and the detailed or summary reports over a range of Z numbers or of dates. Each is one device
// command under the device lock, answered by the command rule without content.
#include "device_frame.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/reply.h"

namespace morvane::http {

namespace {

using namespace detail;
using receipt::CommandResponse;

// Holds what sets one fixed report apart, while fixedReport holds the steps they share. run is a
// plain function pointer, so its lambda cannot capture anything and takes all it needs from the
// WebReceipt.
struct FixedReport {
    Families families;
    BusyRecord busy;
    CommandResponse (*run)(const WebReceipt &wr);
};

// X and Z share one command and differ in its two flags. X is also the only fixed report whose
// busy device is recorded as Info instead of Error.
constexpr FixedReport kXReport{Families::Both, BusyRecord::Info, [](const WebReceipt &wr) {
                                   return wr.executeReportXYCommand(true, false);
                               }};
constexpr FixedReport kZReport{Families::Both, BusyRecord::Error, [](const WebReceipt &wr) {
                                   return wr.executeReportXYCommand(false, true);
                               }};
constexpr FixedReport kEcrReport{Families::DatecsOnly, BusyRecord::Error,
                                 [](const WebReceipt &wr) { return wr.executeEcrReportCommand(); }};
constexpr FixedReport kDepartmentsReport{
    Families::Both, BusyRecord::Error,
    [](const WebReceipt &wr) { return wr.executeDepartmentReportCommand(); }};
constexpr FixedReport kItemGroupsReport{
    Families::DatecsOnly, BusyRecord::Error,
    [](const WebReceipt &wr) { return wr.executeItemGroupsReportCommand(); }};
constexpr FixedReport kPluReport{Families::DaisyOnly, BusyRecord::Error,
                                 [](const WebReceipt &wr) { return wr.executeReportPluCommand(); }};
constexpr FixedReport kOperatorsReport{
    Families::DaisyOnly, BusyRecord::Error,
    [](const WebReceipt &wr) { return wr.executeReportOperatorsCommand(); }};

// Runs a report in a fixed order: method, device family, lock, command. A new fixed report needs a
// FixedReport entry, a handler that passes it on and a row in the route table.
void fixedReport(const Env &env, ResponseWriter &w, Request &r, const FixedReport &report) {
    if (!methodIs(w, r, "POST"))
        return;
    // Comes before the lock, so a report this device family does not offer is refused without
    // waiting for the device.
    if (!offers(*env.cfg, report.families))
        return PlainErrorEnvelope(w, 400, kReportNotOffered);
    // Held until the function returns, so the report runs to its end and is answered before
    // another request can take the device.
    auto lock = waitForDeviceLock(env, w, r, report.busy);
    if (!lock)
        return;
    WriteResponseHeaderStatusFromCommand(w, report.run(WebReceipt::FromEnv(env)));
}

// Checks the range before taking the lock; detailed only selects the kind of report in the
// generated command.
void zRangeReport(const Env &env, ResponseWriter &w, Request &r, bool detailed) {
    if (!methodIs(w, r, "POST"))
        return;
    std::string from = r.Query("from"), to = r.Query("to");
    // Emptiness is tested on the text, because after parsing a missing number could not be told
    // from 0.
    if (from.empty())
        return PlainErrorEnvelope(w, 400, "Numarul Z de inceput nu este completat");
    if (to.empty())
        return PlainErrorEnvelope(w, 400, "Numarul Z de sfarsit nu este completat");
    // A number that does not read counts as 0.
    int64_t first = parseInteger(from).value_or(0), last = parseInteger(to).value_or(0);
    // Equal ends are allowed, so 5 to 5 asks for a single Z. With unreadable numbers counting as
    // 0, "abc" to "7" becomes 0 to 7, while "5" to "abc" becomes 5 to 0 and is refused. The answer
    // passes a code instead of a sentence, which SingleErrorResponse looks up in the device error
    // table.
    if (last < first)
        return PlainErrorEnvelope(w, 400, "-1009");
    auto lock = waitForDeviceLock(env, w, r, BusyRecord::Error);
    if (!lock)
        return;
    auto wr = WebReceipt::FromEnv(env);
    WriteResponseHeaderStatusFromCommand(
        w, wr.executeCommand(wr.generateDetailedZReportCommand(first, last, detailed)));
}

// Follows the same steps as zRangeReport, but the dates stay text: they go into the command as the
// query gave them, once checkDateRange has accepted them.
void dateRangeReport(const Env &env, ResponseWriter &w, Request &r, bool detailed) {
    if (!methodIs(w, r, "POST"))
        return;
    std::string from = r.Query("from"), to = r.Query("to");
    if (from.empty())
        return PlainErrorEnvelope(w, 400, "Data de inceput nu este completata");
    if (to.empty())
        return PlainErrorEnvelope(w, 400, "Data de sfarsit nu este completata");
    // checkDateRange receives w to answer a bad range itself, so nothing more is written here.
    if (!checkDateRange(w, from, to))
        return;
    auto lock = waitForDeviceLock(env, w, r, BusyRecord::Error);
    if (!lock)
        return;
    auto wr = WebReceipt::FromEnv(env);
    WriteResponseHeaderStatusFromCommand(
        w, wr.executeCommand(wr.generateDetailedDateReportCommand(from, to, detailed)));
}

} // namespace

// This handler and the six after it only choose a FixedReport; checks, locking and the answer are
// the same for all seven.
void printReportXHandler(const Env &env, ResponseWriter &w, Request &r) {
    fixedReport(env, w, r, kXReport);
}
void printReportZHandler(const Env &env, ResponseWriter &w, Request &r) {
    fixedReport(env, w, r, kZReport);
}
void printEcrReportHandler(const Env &env, ResponseWriter &w, Request &r) {
    fixedReport(env, w, r, kEcrReport);
}
void printDepartmentsReportHandler(const Env &env, ResponseWriter &w, Request &r) {
    fixedReport(env, w, r, kDepartmentsReport);
}
void printProductGroupsReportHandler(const Env &env, ResponseWriter &w, Request &r) {
    fixedReport(env, w, r, kItemGroupsReport);
}
void printReportPluHandler(const Env &env, ResponseWriter &w, Request &r) {
    fixedReport(env, w, r, kPluReport);
}
void printReportOperatorsHandler(const Env &env, ResponseWriter &w, Request &r) {
    fixedReport(env, w, r, kOperatorsReport);
}
// The detailed and summary handlers differ only in the last argument, so a change to the range
// checks in zRangeReport reaches both.
void printDetailedZReportHandler(const Env &env, ResponseWriter &w, Request &r) {
    zRangeReport(env, w, r, true);
}
void printSummaryZReportHandler(const Env &env, ResponseWriter &w, Request &r) {
    zRangeReport(env, w, r, false);
}
// Pairs with the summary handler below in the same way, through dateRangeReport.
void printDetailedDateReportHandler(const Env &env, ResponseWriter &w, Request &r) {
    dateRangeReport(env, w, r, true);
}
void printSummaryDateReportHandler(const Env &env, ResponseWriter &w, Request &r) {
    dateRangeReport(env, w, r, false);
}

} // namespace morvane::http
