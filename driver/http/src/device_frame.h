// device_frame: the lock-and-reply frame around the work of every device handler of the API.
//
// The device-lock frame every handler of the API that talks to the device runs: the method
// check, the refusals before the lock, the wait for the device lock (counted as a device
// waiter, ended by the request's context), the busy reply, and the release after the reply on
// every way out. Also the small readers of query values the handlers share.
#pragma once

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/core/json.h"
#include "morvane/core/logger.h"
#include "morvane/device/device_work.h"
#include "morvane/http/request.h"
#include "morvane/receipt/web_receipt.h"
#include "morvane/receipt/web_response.h"
#include "morvane/util/lock_file.h"

namespace morvane::http::detail {

using receipt::Env;
using receipt::WebReceipt;

inline constexpr std::string_view kMethodNotAllowed = "Metoda nu este permisa";
inline constexpr std::string_view kDeviceBusy = "Bonul este in executie. Incercati din nou!";
inline constexpr std::string_view kLockMessage =
    "Exista deja un lock si trebuie sa se astepte pana la finalizarea bonului de printat";
inline constexpr std::string_view kReportNotOffered =
    "Echipamentul nu permite acest tip de raport!";
// The lock file could not be opened or locked (no descriptor left, say): the driver's own
// failure, not a busy device.
inline constexpr std::string_view kLockFailed = "Eroare la blocarea casei de marcat: ";

// A failed try of the device lock: 500 with "Eroare la blocarea casei de marcat: <error>".
void refuseLockFailure(ResponseWriter &w, const Error &err);

// The context of a wait for the device lock: it ends with the request's, and when the server
// stops taking work (a request that has not got the device by then gives up).
class LockWaitContext {
public:
    explicit LockWaitContext(const Request &r)
        : ctx(Context::WithCancel(r.ctx)), stop_(r.stop),
          id_(r.stop.onDone([c = ctx] { c.cancel(); })) {}
    ~LockWaitContext() { stop_.removeOnDone(id_); }
    LockWaitContext(const LockWaitContext &) = delete;
    LockWaitContext &operator=(const LockWaitContext &) = delete;

    const Context ctx;

private:
    Context stop_;
    uint64_t id_;
};

// The device families a route serves, read from the configured device type at each request.
enum class Families { Both, DatecsOnly, DaisyOnly };
bool offers(const Config &cfg, Families families);

// How a handler records that it did not get the lock: a failed lock attempt at error level with
// the error and a plain wait that ended at `Error` or `Info` level; or (`InfoAlways`) both at
// info level without the error.
enum class BusyRecord { Error, Info, InfoAlways };

// Anything but `method` (byte for byte) is answered 405 "Metoda nu este permisa"; false then.
bool methodIs(ResponseWriter &w, const Request &r, std::string_view method);

// Tells the request's device work, when it has one, that the handler holds the device lock and
// sends its first command next. False when the work refused: nothing may be sent, and the
// reply (500 with the work's text) is written.
bool beginDeviceWork(const Env &env, ResponseWriter &w, const Request &r,
                     const device::DeviceWorkStart &start);

// The end of a request's device work that began: told when this goes, before the lock it
// came under is released.
class DeviceWorkEnd {
public:
    explicit DeviceWorkEnd(device::DeviceWork *work = nullptr) : work_(work) {}
    ~DeviceWorkEnd() {
        if (work_)
            work_->ended();
    }
    DeviceWorkEnd(const DeviceWorkEnd &) = delete;
    DeviceWorkEnd &operator=(const DeviceWorkEnd &) = delete;
    void follow(device::DeviceWork *work) { work_ = work; }

private:
    device::DeviceWork *work_;
};

// The device lock held by one handler; released with UnlockFile when it goes, after the reply
// (and after the end of the request's device work).
class HeldLock {
public:
    HeldLock(LockFile handle, Logger log) : handle_(std::move(handle)), log_(std::move(log)) {}
    ~HeldLock() {
        work_.reset();
        UnlockFile(handle_, log_);
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    void follow(device::DeviceWork *work) { work_ = std::make_unique<DeviceWorkEnd>(work); }

private:
    LockFile handle_;
    Logger log_;
    std::unique_ptr<DeviceWorkEnd> work_;
};

// The clock of the handlers' waits: the device link's.
Clock &clockOf(const Env &env);

// Waits up to connTimeout seconds for the device lock on a fresh handle, until the client
// leaves or the server stops, and begins the request's device work under it. When it is not had,
// records it as `busy` says and answers 400 "Bonul este in executie. Incercati din nou!" (a failed
// try: the lock failure) and gives none.
std::unique_ptr<HeldLock> waitForDeviceLock(const Env &env, ResponseWriter &w, const Request &r,
                                            BusyRecord busy);

// The handler's own success envelope: "statusCode" 200, "success" true and the content when
// given, as JSON.
void answerSuccess(ResponseWriter &w, std::optional<Json> content = std::nullopt);

// The DD-MM-YY range of a report: both dates valid and `from` not before `to` (a range spans
// two days at least) is refused with the plain error envelope "-1008" (false); a date that is
// not valid clears both, which the device reads as no range.
bool checkDateRange(ResponseWriter &w, std::string &from, std::string &to);

// A JSON body over kJsonBodyLimit: 413 as a plain error envelope, "Cererea depaseste 12 MB."
// followed by the route's advice when there is one.
void refuseBodyTooLarge(ResponseWriter &w, std::string_view advice = "");
bool isJsonBlank(char c);

// A number of type T: an optional sign, then what std::from_chars reads for T, nothing else
// (no blanks); none otherwise, also for a value beyond T's range. For an integer that is a
// signed decimal integer; for a double a decimal number with a point and an exponent, or the
// words for infinity and not-a-number.
template <class T> std::optional<T> parseNumber(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text[0] == '+')
        return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}
inline std::optional<int64_t> parseInteger(std::string_view text) {
    return parseNumber<int64_t>(text);
}

} // namespace morvane::http::detail
