// The JSON reply envelope of the local API, its error entries, and the environment every API
// handler works with. They live here, below the HTTP component, because the JSON receipt code
// makes the error entries and reads the environment; the HTTP handlers use them as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/json.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"

namespace morvane::receipt {

// One entry of "errorMessages": a text, a code, or both. The receipt checks set only the code
// (a code of the device error table); the reply envelope adds the table's text.
struct ErrorMessage {
    std::string Message;
    std::string ErrorCode;

    bool operator==(const ErrorMessage &) const = default;
};
// An entry as an error: the entry is the error's typed detail, the text is its message, or its
// code when it has no message.
Error ErrorFromMessage(ErrorMessage entry);
// The entry an error carries, or one entry with the error's text as its message.
ErrorMessage MessageFromError(const Error &err);

// {"message": ..., "errorCode": ...}, each key left out when its text is empty.
Json ErrorMessageToJson(const ErrorMessage &e);
Json ErrorMessagesToJson(const std::vector<ErrorMessage> &list);

// The reply envelope of every API route.
struct WebResponse {
    // Written only when not 0.
    int64_t StatusCode = 0;
    bool Success = false;
    // Written only when not empty.
    std::vector<ErrorMessage> ErrorMessages;
    // Written only when present.
    std::optional<Json> Content;

    Json ToJsonValue() const;
    // The written form: one blank of indentation per level, no final line feed. A content
    // that cannot be written (a float without a JSON form) prints the failure as one line on
    // the standard output and gives the empty text.
    std::string ToJsonByte() const;
    std::string ToJson() const { return ToJsonByte(); }
};

// The envelope of an error list: `StatusCode` = status, `Success` only below 400, and one new
// entry per given entry, in order. A code of the device error table takes the table's text as
// its message; otherwise an entry without message shows its code as the message (and loses
// the code); otherwise a code that contains "byte" (letter case counts) is dropped.
WebResponse NewWebResponseFromErrorMessages(int64_t status,
                                            const std::vector<ErrorMessage> &errors);

// Runs `work` while this process holds the device lock; false when the lock was not taken
// (`work` did not run).
using DeviceLockRunner = std::function<bool(const std::function<void()> &work)>;

// A runner that takes the lock file at `path` (waitForLock: first try at once, then every
// 100 ms up to `limit`) and releases it with UnlockFile after the work.
DeviceLockRunner DeviceLockFileRunner(std::string path, Clock::Duration limit, Logger log,
                                      Clock &clock = RealClock());

// What every API handler works with; the three shared objects belong to the driver's start-up.
struct Env {
    std::shared_ptr<device::ReadWriteCloserConn> client;
    std::shared_ptr<device::DeviceInformation> device;
    const Config *cfg = nullptr;
    Logger log;
    // The first permitted receipt extension.
    std::string firstExtension;
    // How a handler that does not hold the device lock reaches the device for a short read:
    // receipt validation fills an empty VAT or unit cache through it. Without a runner the
    // caches are only read.
    DeviceLockRunner withDeviceLock;
};

} // namespace morvane::receipt
