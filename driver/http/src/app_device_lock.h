// The device lock as the routes of the application API that talk to the device hold it: a
// fresh handle on "morvane.lock" for each request, a wait of up to connTimeout seconds (a try
// at once, then every 100 ms, counted as a device waiter, ended when the client goes away) on
// the device link's clock, and the release with UnlockFile once the reply is out, on every way
// out of the handler. Each route decides itself what it logs and answers when the lock is not
// had. Also the plain error envelope those routes answer some refusals with.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "device_frame.h"
#include "morvane/device/device_lock.h"
#include "morvane/http/reply.h"
#include "morvane/http/request.h"
#include "morvane/receipt/web_response.h"
#include "morvane/util/lock_file.h"

namespace morvane::http::appframe {

using receipt::Env;

inline constexpr std::string_view kMethodNotAllowed = "Metoda nu este permisa";
inline constexpr std::string_view kDeviceBusy = "Bonul este in executie. Incercati din nou!";

// The device lock one request holds; released when it goes.
class HeldDeviceLock {
public:
    HeldDeviceLock(LockFile handle, Logger log)
        : handle_(std::move(handle)), log_(std::move(log)) {}
    ~HeldDeviceLock() { UnlockFile(handle_, log_); }
    HeldDeviceLock(const HeldDeviceLock &) = delete;
    HeldDeviceLock &operator=(const HeldDeviceLock &) = delete;

private:
    LockFile handle_;
    Logger log_;
};

// How a wait for the device lock ended: the held lock, or none and the error of a failed try
// (none for a wait that ran out, whose client went away or whose server stops).
struct DeviceLockWait {
    std::unique_ptr<HeldDeviceLock> held;
    std::optional<Error> error;
};

inline DeviceLockWait waitForDeviceLock(const Env &env, const Request &r) {
    LockFile handle(device::kDeviceLockFile);
    Clock &clock = env.client ? *env.client->environment().clock : RealClock();
    detail::LockWaitContext waiting(r);
    auto taken = device::waitForLock(waiting.ctx, handle,
                                     std::chrono::seconds(env.cfg->GetConnectionTimeout()), clock);
    DeviceLockWait wait;
    if (!taken.ok())
        wait.error = taken.error();
    else if (*taken)
        wait.held = std::make_unique<HeldDeviceLock>(std::move(handle), env.log);
    return wait;
}

// The envelope of setHttpError sent as a plain error reply (text/plain, a closing line feed).
inline void plainErrorEnvelope(ResponseWriter &w, int status, std::string_view text) {
    PlainError(w, SingleErrorResponse(status, text).ToJsonByte(), status);
}

} // namespace morvane::http::appframe
