// POST "/datetime/sync": the device clock set to the computer's time under the device lock.
// An embedded driver's shop software keeps the device clock itself, so the route is refused
// there before the lock (also for the cloud's clock command).
#include "app_device_lock.h"
#include "morvane/device/clock_cash.h"
#include "morvane/http/app_server.h"

namespace morvane::http {

void syncDeviceDateTimeHandler(const Env &env, ResponseWriter &w, Request &r) {
    if (r.Method != "POST") return setHttpError(w, 405, appframe::kMethodNotAllowed);
    if (env.cfg->Rulare->Embedded)
        return appframe::plainErrorEnvelope(
            w, 400, "Sincronizarea datei nu este disponibila in modul embedded");
    constexpr std::string_view kLockMessage =
        "Exista deja un lock si trebuie sa se astepte pana la finalizarea bonului de printat";
    auto lock = appframe::waitForDeviceLock(env, r);
    if (!lock.held) {
        env.log.info().msg(kLockMessage);
        return setHttpError(w, 400, appframe::kDeviceBusy);
    }
    auto set = device::SetDatetime(*env.client);
    if (!set.ok()) {
        constexpr std::string_view kFailed = "Eroare la sincronizarea datei echipamentului";
        env.log.error().err(set.error()).msg(kFailed);
        return appframe::plainErrorEnvelope(w, 500,
                                            std::string(kFailed) + ": " + set.error().text());
    }
    WebResponse done;
    done.StatusCode = 200;
    done.Success = true;
    WriteResponseHeaderStatusAndContent(w, done);
}

} // namespace morvane::http
