// POST "/anaf/xml" of the application API: the export of the device's signed ANAF XML files
// for a range of Z reports or of days, under the device lock.
#include <charconv>
#include <cstdint>
#include <limits>

#include "app_device_lock.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/device/anaf_export.h"
#include "morvane/http/app_server.h"
#include "morvane/util/dates.h"

namespace morvane::http {

namespace {

constexpr std::string_view kInvalidRequest = "Cererea de export XML nu este valida.";

// A Z number: decimal digits only, within 32 bits.
std::optional<uint32_t> zNumber(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// One JSON value read from the start of the body into the request: an object whose keys
// match "by", "from" and "to" in any letter case (others are ignored), each a text or null;
// null alone leaves all three empty. What follows the value is not read.
Result<AnafXMLRequest> decodeRequest(std::string_view body) {
    auto first = TRY(ParseFirstJson(body));
    AnafXMLRequest request;
    const JsonNode &node = first.value;
    if (node.isNull())
        return request;
    if (node.kind != JsonKind::Object)
        return Error("not an object");
    for (const auto &[key, value] : node.members) {
        std::string *field = equalFold(key, "by")     ? &request.by
                             : equalFold(key, "from") ? &request.from
                             : equalFold(key, "to")   ? &request.to
                                                      : nullptr;
        if (!field || value.isNull())
            continue;
        if (value.kind != JsonKind::String)
            return Error("not a text");
        *field = value.text;
    }
    return request;
}

} // namespace

Result<AnafXMLRequest> validateAnafXMLRequest(std::string_view by, std::string_view from,
                                              std::string_view to) {
    std::string first = trimSpaceCopy(from);
    std::string last = trimSpaceCopy(to);
    if (by == "z") {
        auto start = zNumber(first);
        if (!start || *start == 0)
            return Error("Numarul Z de inceput nu este valid.");
        auto end = zNumber(last);
        if (!end || *end < *start)
            return Error("Numarul Z de sfarsit trebuie sa fie cel putin cel de inceput.");
        return AnafXMLRequest{"z", std::to_string(*start), std::to_string(*end)};
    }
    if (by == "date") {
        if (!DateIsValid(first))
            return Error("Data de inceput trebuie sa fie de forma ZZ-LL-AA.");
        if (!DateIsValid(last))
            return Error("Data de sfarsit trebuie sa fie de forma ZZ-LL-AA.");
        return AnafXMLRequest{"date", first, last};
    }
    return Error("Exportul XML se face dupa numerele Z sau dupa date.");
}

void exportAnafXMLHandler(const Env &env, ResponseWriter &w, Request &r) {
    if (r.Method != "POST")
        return setHttpError(w, 405, appframe::kMethodNotAllowed);
    auto decoded = decodeRequest(std::string_view(r.Body).substr(0, kAppJsonBodyLimit));
    if (!decoded.ok())
        return setHttpError(w, 400, kInvalidRequest);
    auto request = validateAnafXMLRequest(decoded->by, decoded->from, decoded->to);
    if (!request.ok())
        return setHttpError(w, 400, request.error().text());

    auto lock = appframe::waitForDeviceLock(env, r);
    if (lock.error)
        return detail::refuseLockFailure(w, *lock.error);
    if (!lock.held)
        return setHttpError(w, 400, appframe::kDeviceBusy);
    Status exported = request->by == "z"
                          ? device::GetXMLReportByZNumber(*env.client, *env.device, *env.cfg,
                                                          request->from, request->to)
                          : device::GetXMLReportByDate(*env.client, *env.device, *env.cfg,
                                                       request->from, request->to);
    // An export that ends without an error has saved every file the device gave for the range
    // (one that gives none ends with an error of its own).
    if (!exported.ok())
        return setHttpError(w, 400, "Exportul XML nu a reusit: " + exported.error().text());
    WebResponse done;
    done.StatusCode = 200;
    done.Success = true;
    done.Content = Json::object({{"directory", env.cfg->General->DirectorRapoarteAnaf}});
    WriteResponseHeaderStatusAndContent(w, done);
}

} // namespace morvane::http
