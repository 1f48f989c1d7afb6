/*
 * Answers the cloud's VAT request: GET reads the device's rates, POST programs new ones and
 * reports what the device then holds. The handler checks method, device family and body before it
 * waits for the device lock, then runs the read or the update under it. Each path builds a
 * VatCommandResult for a successful reply or a 400 with one message. Lists read from the device
 * are also stored in the shared device object, so the cached rates follow what was last read. An
 * update that the device did not confirm is settled by reading the rates back.
 */
#include "morvane/http/cloud_vat.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "app_device_lock.h"
#include "morvane/core/text.h"
#include "morvane/device/family.h"
#include "morvane/device/vat_programming.h"
#include "morvane/device/vat_update_content.h"
#include "morvane/http/app_server.h"
#include "morvane/http/reply.h"

namespace morvane::http {

namespace {

using device::Vat;

// A Datecs device keeps seven groups, A to G.
constexpr size_t kDeviceGroups = 7;
// A request covers the first five device groups; the other two keep their rates, as the rebuilt
// list in updateVatRates shows.
constexpr size_t kRequestedGroups = 5;
// Largest absolute difference at which two rates count as equal: 19 and 19.0005 match, 19 and
// 19.01 do not.
constexpr double kSameRate = 0.001;

constexpr std::string_view kListNotRead = "Cotele TVA nu au putut fi citite de pe casa.";
constexpr std::string_view kStateNotRead =
    "Starea casei nu a putut fi citita (raport Z necesar, inregistrare in scopuri de TVA).";

struct VatDeviceState {
    bool zReportRequired = false;
    bool vatRegistered = false;
    // Empty when the counter could not be read, which does not fail the state read.
    std::optional<int64_t> vatChanges;
};

// The content of every successful reply.
struct VatCommandResult {
    std::vector<Vat> vats;
    // Set by an update, also by one that found nothing to change; a plain read leaves it empty and
    // the key is then omitted.
    std::optional<std::vector<Vat>> previousVats;
    bool changed = false;
    std::optional<int64_t> vatChanges;
    // The count returned by the programming command; empty when nothing was programmed or the
    // command was not confirmed.
    std::optional<int64_t> remainingChanges;
    bool zReportRequired = false;
    bool vatRegistered = false;

    // Unknown values appear in two ways: vatChanges keeps its key with null, while previousVats
    // and remainingChanges are left out. Both rate lists go through device::cloudVats, so they
    // have the same form.
    Json toJson() const {
        auto groups = [](const std::vector<Vat> &list) {
            JsonArray items;
            for (const auto &g : device::cloudVats(list))
                items.push_back(device::VatGroupToJson(g));
            return Json(std::move(items));
        };
        JsonObject o;
        o.emplace_back("vats", groups(vats));
        if (previousVats)
            o.emplace_back("previousVats", groups(*previousVats));
        o.emplace_back("changed", changed);
        o.emplace_back("vatChanges", vatChanges ? Json(*vatChanges) : Json(nullptr));
        if (remainingChanges)
            o.emplace_back("remainingChanges", *remainingChanges);
        o.emplace_back("zReportRequired", zReportRequired);
        o.emplace_back("vatRegistered", vatRegistered);
        return Json(std::move(o));
    }
};

WebResponse succeeded(const VatCommandResult &result) {
    WebResponse r;
    r.StatusCode = 200;
    r.Success = true;
    r.Content = result.toJson();
    return r;
}

// Every failure built here is a 400, including one caused by the device, so the message text is
// what tells the cases apart.
WebResponse failed(std::string_view message) {
    WebResponse r;
    r.StatusCode = 400;
    r.ErrorMessages.push_back(receipt::ErrorMessage{std::string(message), ""});
    return r;
}

// Compares by position, not by Vat::Index, and only as far as the requested list goes: with five
// requested rates and seven read, the last two are ignored. A list shorter than the request is
// never equal.
bool sameRates(const std::vector<double> &requested, const std::vector<Vat> &list) {
    for (size_t i = 0; i < requested.size(); ++i)
        if (i >= list.size() || std::abs(requested[i] - list[i].Value) > kSameRate)
            return false;
    return true;
}

// Index is 1-based: 64 + 1 gives 'A' and 64 + 7 gives 'G'. The disabled marker is matched exactly
// and written as a word instead of a number.
std::string rateText(int64_t index, double rate) {
    return std::string(1, static_cast<char>(64 + index)) + "=" +
           (rate == device::kVatDisabled ? std::string("inactiva") : floatText(rate));
}

void storeVats(const Env &env, const std::vector<Vat> &list) {
    if (env.device)
        env.device->SetVats(list);
}

// Parses a signed decimal counter, surrounding blanks allowed: "+4" gives 4 and "-3" gives -3.
// Empty text, trailing characters and values beyond int64_t are errors.
Result<int64_t> readVatChanges(device::ReadWriteCloserConn &link) {
    std::string value = trimSpaceCopy(TRY(device::retrieveDeviceSetting(link, "nVatChanges")));
    std::string_view digits = value;
    // The sign is taken off by hand because std::from_chars does not accept a plus. As it does
    // accept a minus, a second sign such as in "--3" has to be refused separately below.
    if (digits.starts_with('+') || digits.starts_with('-'))
        digits.remove_prefix(1);
    int64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || digits[0] == '-' || ec != std::errc() ||
        end != digits.data() + digits.size())
        return Error("strconv.Atoi: parsing " + quote(value) + ": invalid syntax");
    return value.starts_with('-') ? -number : number;
}

Result<VatDeviceState> readVatDeviceState(device::ReadWriteCloserConn &link) {
    VatDeviceState state;
    // Exactly "1" after trimming means yes; any other text counts as no.
    state.zReportRequired =
        trimSpace(TRY(device::retrieveDeviceSetting(link, "DFR_needed"))) == "1";
    state.vatRegistered =
        trimSpace(TRY(device::retrieveDeviceSetting(link, "UserIsVatRegistered"))) == "1";
    // The counter is optional information: its failure is dropped here and reaches the reply as
    // null, unlike the two flags above, which the update depends on.
    if (auto changes = readVatChanges(link); changes.ok())
        state.vatChanges = *changes;
    return state;
}

WebResponse readVatRates(const Env &env) {
    auto list = device::RetrieveVatList(*env.client);
    if (list.size() != kDeviceGroups)
        return failed(kListNotRead);
    // Stored before the state is read, so the cache is refreshed even if that read fails, and
    // before the list is moved into the result.
    storeVats(env, list);
    auto state = readVatDeviceState(*env.client);
    if (!state.ok()) {
        env.log.error().err(state.error()).msg("Cloud TVA: starea casei nu a putut fi citita");
        return failed(kStateNotRead);
    }
    VatCommandResult result;
    result.vats = std::move(list);
    result.vatChanges = state->vatChanges;
    result.zReportRequired = state->zReportRequired;
    result.vatRegistered = state->vatRegistered;
    return succeeded(result);
}

// Shared by the confirmed update and the unconfirmed one whose rates turned out to be in place. It
// needs updateVatRates to have checked the registration, since it reports vatRegistered as true
// without reading it again.
WebResponse programmedVatResponse(const Env &env, const std::vector<double> &requested,
                                  const std::vector<Vat> &before, std::optional<int64_t> remaining,
                                  const std::vector<Vat> &after) {
    VatCommandResult result;
    // The rates are already on the device, so a counter that cannot be read is only logged and the
    // reply stays a success.
    if (auto changes = readVatChanges(*env.client); changes.ok())
        result.vatChanges = *changes;
    else
        env.log.warn()
            .err(changes.error())
            .msg("Cloud TVA: numarul schimbarilor nu a putut fi recitit dupa programare");
    env.log.info().msg("Cloud TVA: cote programate " + vatRatesText(requested) + " (inainte " +
                       vatListText(before) + "), schimbari ramase " +
                       (remaining ? std::to_string(*remaining) : std::string("necunoscut")));
    result.vats = after;
    result.previousVats = before;
    result.changed = true;
    result.remainingChanges = remaining;
    result.vatRegistered = true;
    return succeeded(result);
}

// The device may have applied the rates although no confirmation came, so the list read back
// decides: the requested rates mean success, other rates or an unreadable list mean failure.
WebResponse unconfirmedVatUpdate(const Env &env, const std::vector<double> &requested,
                                 const std::vector<Vat> &before, const Error &err) {
    env.log.error().err(err).msg("Cloud TVA: programarea cotelor " + vatRatesText(requested) +
                                 " nu a fost confirmata, se recitesc cotele");
    auto now = device::RetrieveVatList(*env.client);
    if (now.size() != kDeviceGroups) {
        // The next user of the cached rates reads them from the device.
        storeVats(env, {});
        return failed("Casa nu a confirmat programarea cotelor TVA, iar cotele nu au putut fi "
                      "recitite. Verifica-le cu Citeste acum inainte de o noua modificare.");
    }
    // The cache takes what the device really has now, even when that is not what was requested.
    storeVats(env, now);
    if (sameRates(requested, now)) {
        env.log.warn().msg(
            "Cloud TVA: cotele cerute sunt pe casa desi comanda nu a fost confirmata");
        // The remaining count would have come with the missing confirmation, so it is passed as
        // unknown.
        return programmedVatResponse(env, requested, before, std::nullopt, now);
    }
    env.log.warn().msg("Cloud TVA: dupa comanda neconfirmata casa are cotele " + vatListText(now));
    return failed("Casa nu a confirmat programarea cotelor TVA, iar cotele citite acum nu sunt "
                  "cele cerute. Verifica-le cu Citeste acum inainte de o noua modificare.");
}

// The order matters: registration and the Z report are checked first, then the current rates are
// read for comparison, and only then is anything programmed.
WebResponse updateVatRates(const Env &env, const std::vector<double> &requested) {
    auto state = readVatDeviceState(*env.client);
    if (!state.ok()) {
        env.log.error().err(state.error()).msg("Cloud TVA: starea casei nu a putut fi citita");
        return failed(kStateNotRead);
    }
    if (!state->vatRegistered)
        return failed("Firma nu este inregistrata in scopuri de TVA. Cotele nu se pot modifica.");
    if (state->zReportRequired)
        return failed("Casa are bonuri emise dupa ultimul raport Z. Fa intai raportul Z, apoi "
                      "trimite din nou modificarea.");
    auto before = device::RetrieveVatList(*env.client);
    if (before.size() != kDeviceGroups)
        return failed(kListNotRead);
    // Rates already in place are answered as a success with changed false, and no programming
    // command is sent, so repeating a completed request does not program again.
    if (sameRates(requested, before)) {
        storeVats(env, before);
        env.log.info().msg("Cloud TVA: cotele cerute " + vatRatesText(requested) +
                           " sunt deja pe casa, nu se programeaza");
        VatCommandResult result;
        result.vats = before;
        result.previousVats = before;
        result.vatChanges = state->vatChanges;
        result.vatRegistered = true;
        return succeeded(result);
    }
    auto programmed = device::programDatecsVatRates(*env.client, requested);
    if (!programmed.ok()) {
        // Only a missing confirmation leaves the result open and needs a read-back; any other
        // error is reported as a refusal and the cached rates stay as they were.
        if (programmed.error().is(device::ErrCommandNotConfirmed))
            return unconfirmedVatUpdate(env, requested, before, programmed.error());
        env.log.error()
            .err(programmed.error())
            .msg("Cloud TVA: programarea cotelor " + vatRatesText(requested) + " a esuat");
        return failed("Casa a refuzat programarea cotelor TVA: " + programmed.error().text());
    }
    // Programming has succeeded by now, so a failed read-back must not turn the reply into a
    // failure. The list is rebuilt instead: five requested rates with indexes 1 to 5, then the
    // last two groups as read before.
    auto after = device::RetrieveVatList(*env.client);
    if (after.size() != kDeviceGroups) {
        env.log.warn().msg("Cloud TVA: cotele nu au putut fi recitite dupa programare");
        after.clear();
        for (size_t i = 0; i < kRequestedGroups; ++i)
            after.push_back(Vat{static_cast<int64_t>(i + 1), requested[i]});
        // Positions 5 and 6 exist because before was checked to hold exactly seven groups.
        after.push_back(before[5]);
        after.push_back(before[6]);
    }
    storeVats(env, after);
    return programmedVatResponse(env, requested, before, *programmed, after);
}

} // namespace

// Letters come from each entry's own Index, while vatRatesText derives them from the position in
// the list.
std::string vatListText(const std::vector<Vat> &vats) {
    std::vector<std::string> parts;
    for (const auto &v : vats)
        parts.push_back(rateText(v.Index, v.Value));
    return joinText(parts, " ");
}

std::string vatRatesText(const std::vector<double> &rates) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < rates.size(); ++i)
        parts.push_back(rateText(static_cast<int64_t>(i + 1), rates[i]));
    return joinText(parts, " ");
}

void cloudVatHandler(const Env &env, ResponseWriter &w, Request &r) {
    if (r.Method != "GET" && r.Method != "POST")
        return setHttpError(w, 405, appframe::kMethodNotAllowed);
    if (!device::familyOf(*env.cfg).servesCloud())
        return WriteResponseHeaderStatusAndContent(
            w, failed("Citirea si modificarea cotelor TVA din Cloud sunt disponibile doar pentru "
                      "casele Datecs."));
    std::vector<double> requested;
    if (r.Method == "POST") {
        // Parsed before the lock, so invalid rates are answered without waiting for the device.
        // Only the first kAppJsonBodyLimit bytes of the body are read.
        auto parsed =
            device::ParseVATUpdateContent(std::string_view(r.Body).substr(0, kAppJsonBodyLimit));
        if (!parsed.ok())
            return WriteResponseHeaderStatusAndContent(
                w, failed("Cotele TVA trimise nu sunt valide: " + parsed.error().text()));
        requested = std::move(*parsed);
    }
    auto lock = appframe::waitForDeviceLock(env, r);
    // Two cases share one warning: a failed lock attempt, logged with its error and answered 500,
    // and a wait that ended with the device still busy, answered 400.
    if (!lock.held) {
        auto record = env.log.warn();
        if (lock.error)
            record.err(*lock.error);
        record.msg("Cloud TVA: casa a ramas ocupata pana la expirarea asteptarii, comanda esueaza");
        if (lock.error)
            return detail::refuseLockFailure(w, *lock.error);
        return setHttpError(w, 400, appframe::kDeviceBusy);
    }
    auto start = env.device ? device::WorkStartOf(*env.device) : device::DeviceWorkStart{};
    if (!detail::beginDeviceWork(env, w, r, start))
        return;
    // Created only after the work has begun, so refused work is never told that it ended. Being
    // declared after lock, it is destroyed first, while the lock is still in scope.
    detail::DeviceWorkEnd workEnd(r.deviceWork);
    WriteResponseHeaderStatusAndContent(w, r.Method == "POST" ? updateVatRates(env, requested)
                                                              : readVatRates(env));
}

} // namespace morvane::http
