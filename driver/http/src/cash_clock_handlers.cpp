// Cash in, cash out and the device clock set to the computer's time.
#include <cmath>

#include "device_frame.h"
#include "morvane/device/clock_cash.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/reply.h"
#include "morvane/receipt/sale_validate.h"

namespace morvane::http {

namespace {

using namespace detail;
using receipt::NewWebResponseFromErrorMessages;

// Runs both directions of cash movement: every refusal that needs no device comes before the wait
// for the lock, and the lock is held until the reply is written.
void moveCash(const Env &env, ResponseWriter &w, Request &r, bool deposit) {
    if (!methodIs(w, r, "POST"))
        return;
    std::string text = r.Query("amount");
    auto amount = text.empty() ? std::nullopt : parseNumber<double>(text);
    if (!amount)
        return PlainErrorEnvelope(w, 400, receipt::codes::kAmount);
    // Not a number, infinite or out of the device's range: refused before the device is
    // waited for, with the builder's own refusal.
    auto refused =
        NewWebResponseFromErrorMessages(400, {receipt::codeError(receipt::codes::kAmount)});
    // NaN is false in both range comparisons, so without isfinite the text "nan", which
    // parseNumber accepts, would get through. Zero passes here and is left to the command builder.
    if (!std::isfinite(*amount) || *amount < 0 || *amount > receipt::kMaxCashAmount)
        return PlainEnvelope(w, refused);
    // A null lock means the reply has already been written, so the handler just returns.
    auto lock = waitForDeviceLock(env, w, r, BusyRecord::Error);
    if (!lock)
        return;
    auto wr = WebReceipt::FromEnv(env);
    // The two flags are opposites: a deposit passes true, false and a withdrawal false, true.
    auto command = wr.generateDepositWithdrawCommand(deposit, !deposit, *amount);
    if (!command.ok())
        return PlainEnvelope(
            w, NewWebResponseFromErrorMessages(400, {receipt::MessageFromError(command.error())}));
    auto outcome = wr.executeCommand(command.value());
    auto status = wr.processCashInOutResponse(outcome);
    // Without a status from processCashInOutResponse the content is an empty Json; the outcome
    // itself still goes into the reply.
    WriteResponseHeaderStatusAndContentFromCommand(
        w, outcome, status ? receipt::MoneyInputOutputStatusToJson(*status) : Json());
}

} // namespace

void depositMoneyHandler(const Env &env, ResponseWriter &w, Request &r) {
    moveCash(env, w, r, true);
}

void withdrawMoneyHandler(const Env &env, ResponseWriter &w, Request &r) {
    moveCash(env, w, r, false);
}

void syncDeviceDateTimeHandler(const Env &env, ResponseWriter &w, Request &r) {
    if (!methodIs(w, r, "POST"))
        return;
    // Refused before the lock, so an embedded driver answers at once even while the device is
    // busy.
    if (env.cfg->Rulare->Embedded)
        return PlainErrorEnvelope(w, 400,
                                  "Sincronizarea datei nu este disponibila in modul embedded");
    auto lock = waitForDeviceLock(env, w, r, BusyRecord::InfoAlways);
    if (!lock)
        return;
    // A missing client becomes a failed Status, so it takes the same log and 500 reply as a device
    // error.
    auto set = env.client ? device::SetDatetime(*env.client)
                          : Status(Error("Comanda nu a fost executata cu succes"));
    if (!set.ok()) {
        constexpr std::string_view kFailed = "Eroare la sincronizarea datei echipamentului";
        env.log.error().err(set.error()).msg(kFailed);
        return PlainErrorEnvelope(w, 500, std::string(kFailed) + ": " + set.error().text());
    }
    answerSuccess(w);
}

} // namespace morvane::http
