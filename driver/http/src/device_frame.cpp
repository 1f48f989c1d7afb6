/*
 * Takes the device lock for a handler and writes the standard replies around its work.
 * waitForDeviceLock ties the parts together: it waits, wraps the locked handle in a HeldLock,
 * announces the request's device work and, on failure, logs and answers itself. The helpers that
 * return false or null have already written the reply, so the caller must return without writing
 * another.
 */
#include "device_frame.h"

#include "morvane/device/device_lock.h"
#include "morvane/http/reply.h"
#include "morvane/util/dates.h"

namespace morvane::http::detail {

bool offers(const Config &cfg, Families families) {
    switch (families) {
    case Families::Both:
        return true;
    case Families::DatecsOnly:
        return cfg.EsteEchipamentDatecs();
    case Families::DaisyOnly:
        return cfg.EsteEchipamentDaisy();
    }
    // Reached only by a value outside the enumerators, which is offered nothing.
    return false;
}

bool methodIs(ResponseWriter &w, const Request &r, std::string_view method) {
    if (r.Method == method)
        return true;
    setHttpError(w, 405, kMethodNotAllowed);
    return false;
}

// Without a client there is no link to take a clock from, so the real clock is used.
Clock &clockOf(const Env &env) {
    return env.client ? *env.client->environment().clock : RealClock();
}

std::unique_ptr<HeldLock> waitForDeviceLock(const Env &env, ResponseWriter &w, const Request &r,
                                            BusyRecord busy) {
    LockFile handle(device::kDeviceLockFile);
    auto limit = std::chrono::seconds(env.cfg->GetConnectionTimeout());
    LockWaitContext waiting(r);
    auto taken = device::waitForLock(waiting.ctx, handle, limit, clockOf(env));
    // Two things can go wrong: taken is an error when the attempt itself failed, and holds false
    // when the wait ended without the lock.
    if (taken.ok() && *taken) {
        // The lock gets its owner before the work begins, so a refusal below releases it simply by
        // returning.
        auto held = std::make_unique<HeldLock>(std::move(handle), env.log);
        auto start = env.device ? device::WorkStartOf(*env.device) : device::DeviceWorkStart{};
        if (!beginDeviceWork(env, w, r, start))
            return nullptr;
        // Attached only once the work has begun; otherwise the destructor of held would report an
        // end to work that was refused.
        held->follow(r.deviceWork);
        return held;
    }
    // The busy value affects the log alone; the reply below depends only on whether the attempt
    // failed or the wait ran out.
    if (busy == BusyRecord::InfoAlways)
        env.log.info().msg(kLockMessage);
    else if (!taken.ok())
        env.log.error().err(taken.error()).msg(kLockMessage);
    else
        env.log.at(busy == BusyRecord::Info ? LogLevel::Info : LogLevel::Error).msg(kLockMessage);
    if (!taken.ok())
        refuseLockFailure(w, taken.error());
    else
        setHttpError(w, 400, kDeviceBusy);
    return nullptr;
}

bool beginDeviceWork(const Env &env, ResponseWriter &w, const Request &r,
                     const device::DeviceWorkStart &start) {
    // With no device work or no client there is nothing to announce, and the handler may go on.
    if (!r.deviceWork || !env.client)
        return true;
    Status begun = r.deviceWork->begins(*env.client, start);
    if (begun.ok())
        return true;
    setHttpError(w, 500, begun.error().text());
    return false;
}

void refuseLockFailure(ResponseWriter &w, const Error &err) {
    setHttpError(w, 500, std::string(kLockFailed) + err.text());
}

void answerSuccess(ResponseWriter &w, std::optional<Json> content) {
    receipt::WebResponse response;
    response.StatusCode = 200;
    response.Success = true;
    response.Content = std::move(content);
    WriteResponseHeaderStatusAndContent(w, response);
}

bool checkDateRange(ResponseWriter &w, std::string &from, std::string &to) {
    if (!DateIsValid(from) || !DateIsValid(to)) {
        // One invalid date drops both, so a half-open range never goes on; the handler continues,
        // as true is returned.
        from.clear();
        to.clear();
        return true;
    }
    // Strictly earlier: 05-03-24 to 06-03-24 passes, while the same day twice is refused.
    if (GetDateFromString(from)->time < GetDateFromString(to)->time)
        return true;
    PlainErrorEnvelope(w, 400, "-1008");
    return false;
}

void refuseBodyTooLarge(ResponseWriter &w, std::string_view advice) {
    // The limit is 12.5 MiB; the text names the whole megabytes.
    std::string text = "Cererea depaseste 12 MB.";
    if (!advice.empty())
        text += " " + std::string(advice);
    PlainErrorEnvelope(w, 413, text);
}

// Just the four blanks JSON allows between tokens; unlike std::isspace it does not accept a
// vertical tab or a form feed.
bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace morvane::http::detail
