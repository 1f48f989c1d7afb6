// The status and information routes: the device overview, its network settings, its last
// transmission to ANAF, the receipt and Z counters, the header and footer lines, the VAT rates
// and the units of measure. Each reads under the device lock; once the lock is had a failed
// read only leaves its part empty, except where a route answers otherwise.
#include "device_frame.h"
#include "morvane/device/anaf_sync_status.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/reply.h"
#include "morvane/settings.h"

namespace morvane::http {

namespace {

using namespace detail;

// Starting from an explicit array makes an empty vector answer as an empty list, which a client
// can walk, and not as null. The order of the vector is kept.
Json vatsJson(const std::vector<device::Vat> &vats) {
    Json list = Json::array();
    for (const auto &v : vats)
        list.push(device::VatToJson(v));
    return list;
}

// Gives an array even when there are no units, so a caller that wants null for a refused read has
// to choose it itself, as getUnitsListHandler does.
Json unitsJson(const std::vector<device::UnitOfMeasure> &units) {
    Json list = Json::array();
    for (const auto &u : units)
        list.push(device::UnitOfMeasureToJson(u));
    return list;
}

// The index sent is the one stored with the line, not its place in the vector, so a gap in the
// numbering stays visible to the client.
Json linesJson(const std::vector<device::HeaderFooterText> &lines) {
    Json list = Json::array();
    for (const auto &l : lines)
        list.push(Json::object({{"index", l.Index}, {"text", l.Text}}));
    return list;
}

// The common start of every route here: GET, the family, the lock.
std::unique_ptr<HeldLock> begin(const Env &env, ResponseWriter &w, Request &r, BusyRecord busy,
                                Families families = Families::Both) {
    // A null return means that the refusal is already written to w, so the caller must return
    // without answering again.
    if (!methodIs(w, r, "GET"))
        return nullptr;
    // Checked before the lock, so a route the device family does not have is refused at once, even
    // while the device is busy.
    if (!offers(*env.cfg, families)) {
        PlainErrorEnvelope(w, 400, kReportNotOffered);
        return nullptr;
    }
    // A wait that fails gives null as well; busy tells how that case is to be recorded.
    return waitForDeviceLock(env, w, r, busy);
}

} // namespace

void getDeviceStatusHandler(const Env &env, ResponseWriter &w, Request &r) {
    // The lock is a local of the handler, so it covers both the device reads and the writing of
    // the answer. The same holds in the other routes.
    auto lock = begin(env, w, r, BusyRecord::Error);
    if (!lock)
        return;
    auto s = WebReceipt::FromEnv(env).readDeviceStatus();
    const device::DeviceInformation empty;
    // env.device may be null. The reference then binds to a default object, which has to be a
    // named local so that it outlives the building of the answer.
    const device::DeviceInformation &info = env.device ? *env.device : empty;
    answerSuccess(
        w, Json::object({
               {"name", info.Name},
               {"serialNumber", info.SerialNumber},
               {"firmwareRevision", info.FirmwareRevision},
               {"firmwareDate", info.FirmwareDate},
               {"currentDate", s.currentDate},
               {"isZReportRequired", s.isZReportRequired},
               {"isFiscalized", s.isFiscalized},
               {"isResident", env.cfg->Rulare->Rezident},
               {"isEmbedded", env.cfg->Rulare->Embedded},
               {"ecrMode", info.EcrMode.String()},
               {"logicNumber", info.LogicalNumber},
               {"baudRate", s.baudRate},
               {"connInterface", s.connInterface},
               {"firm", device::FirmInformationToJson(s.firm)},
               {"vats", vatsJson(s.vats)},
               {"units", unitsJson(s.units)},
               {"driverVersion", std::string(settings::kVersion) + " / " + settings::kBuildDate},
           }));
}

void getDeviceNetworkStatusHandler(const Env &env, ResponseWriter &w, Request &r) {
    // The family is given to begin, so another family is refused without waiting for the lock.
    auto lock = begin(env, w, r, BusyRecord::Info, Families::DatecsOnly);
    if (!lock)
        return;
    auto n = WebReceipt::FromEnv(env).readNetworkStatus();
    answerSuccess(w, Json::object({
                         {"macAddress", n.macAddress},
                         {"dhcpActive", n.dhcpActive},
                         {"ipAddress", n.ipAddress},
                         {"netmask", n.netmask},
                         {"gateway", n.gateway},
                         {"primaryDns", n.primaryDns},
                         {"secondaryDns", n.secondaryDns},
                         {"lanPort", n.lanPort},
                     }));
}

void getLastSyncStatus(const Env &env, ResponseWriter &w, Request &r) {
    // No family is given here, so the lock comes first: a busy device of another family gets the
    // busy answer, not the one about Datecs.
    auto lock = begin(env, w, r, BusyRecord::Info);
    if (!lock)
        return;
    // Asked only once the lock is had.
    if (!offers(*env.cfg, Families::DatecsOnly))
        return PlainErrorEnvelope(w, 400,
                                  "Functia este disponibila doar pentru casele de marcat Datecs");
    // A missing link is turned into an error result, so it takes the same path as a failed read: a
    // log record and a 500.
    auto status = env.client ? device::GetReportZSyncStatus(*env.client)
                             : Result<device::ZReportSyncStatus>(Error("no device link"));
    // The error text goes to the log, while the client gets a fixed message. The status may be
    // dereferenced only past this check.
    if (!status.ok()) {
        env.log.error().err(status.error()).msg("Error on getting device sync status");
        return PlainErrorEnvelope(w, 500, "Eroare la extragerea statusului de sincronizare");
    }
    answerSuccess(w, device::ZReportSyncStatusToJson(*status));
}

void getLastReceiptStatus(const Env &env, ResponseWriter &w, Request &r) {
    auto lock = begin(env, w, r, BusyRecord::Info);
    if (!lock)
        return;
    auto s = WebReceipt::FromEnv(env).readReceiptStatus(env.log);
    // The last two values are optional. An absent one is sent as null with its key kept, so for
    // isReceiptIssuedAfterZReport a client can tell "not known" (null) from "no" (false).
    answerSuccess(
        w, Json::object({
               {"currentReceiptNumber", s.currentReceiptNumber},
               {"currentZNumber", s.currentZNumber},
               {"receiptTotalCount", s.receiptTotalCount},
               {"zReportBlockDatetime",
                s.zReportBlockDatetime ? Json(*s.zReportBlockDatetime) : Json()},
               {"isReceiptIssuedAfterZReport",
                s.isReceiptIssuedAfterZReport ? Json(*s.isReceiptIssuedAfterZReport) : Json()},
           }));
}

void getReceiptHeaderLines(const Env &env, ResponseWriter &w, Request &r) {
    auto lock = begin(env, w, r, BusyRecord::Info);
    if (!lock)
        return;
    // No check on the outcome: a read that gives no lines is still a success, with an empty list.
    answerSuccess(w, linesJson(WebReceipt::FromEnv(env).readReceiptHeaderLines()));
}

void getReceiptFooterLines(const Env &env, ResponseWriter &w, Request &r) {
    auto lock = begin(env, w, r, BusyRecord::Info);
    if (!lock)
        return;
    answerSuccess(w, linesJson(WebReceipt::FromEnv(env).readReceiptFooterLines()));
}

void getVatListHandler(const Env &env, ResponseWriter &w, Request &r) {
    auto lock = begin(env, w, r, BusyRecord::Error);
    if (!lock)
        return;
    // Kept in a variable because the same object sends the command and then parses its answer.
    auto wr = WebReceipt::FromEnv(env);
    auto read = wr.executeVatListCommand();
    // The status follows the command's outcome, but the list is parsed and passed in either case,
    // so the content is an array even when the command failed. The units route passes null there.
    WriteResponseHeaderStatusAndContentFromCommand(
        w, read, vatsJson(wr.getVatListFromResponse(read.ResponseContent())));
}

void getUnitsListHandler(const Env &env, ResponseWriter &w, Request &r) {
    auto lock = begin(env, w, r, BusyRecord::Error, Families::DaisyOnly);
    if (!lock)
        return;
    // One result stands for the whole series of slots, and it decides below whether the units are
    // shown at all.
    auto [read, units] = WebReceipt::FromEnv(env).executeUnitsListCommand();
    // A refused slot answers null: the list is all or nothing.
    WriteResponseHeaderStatusAndContentFromCommand(w, read,
                                                   read.IsSuccess() ? unitsJson(units) : Json());
}

} // namespace morvane::http
