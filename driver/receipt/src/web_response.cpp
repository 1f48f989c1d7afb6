/*
 * Builds the response envelope and its JSON text, and makes the runner that does work under a
 * device lock file. Entries given to NewWebResponseFromErrorMessages are normalised first;
 * ToJsonByte then writes the whole through ToJsonValue, leaving out unset fields. ErrorFromMessage
 * keeps the entry as the error's detail, so MessageFromError gets back both code and message.
 */
#include "morvane/receipt/web_response.h"

#include <iostream>

#include "morvane/device/device_lock.h"
#include "morvane/device/error_tables.h"
#include "morvane/util/lock_file.h"

namespace morvane::receipt {

Error ErrorFromMessage(ErrorMessage entry) {
    // Copied before entry is moved into the detail on the next statement.
    std::string text = entry.Message.empty() ? entry.ErrorCode : entry.Message;
    return Error::withDetail(std::move(text), std::move(entry));
}

ErrorMessage MessageFromError(const Error &err) {
    if (const auto *entry = err.as<ErrorMessage>())
        return *entry;
    return ErrorMessage{err.text(), ""};
}

Json ErrorMessageToJson(const ErrorMessage &e) {
    Json j = Json::object();
    if (!e.Message.empty())
        j.set("message", e.Message);
    if (!e.ErrorCode.empty())
        j.set("errorCode", e.ErrorCode);
    return j;
}

Json ErrorMessagesToJson(const std::vector<ErrorMessage> &list) {
    Json items = Json::array();
    for (const auto &e : list)
        items.push(ErrorMessageToJson(e));
    return items;
}

Json WebResponse::ToJsonValue() const {
    Json j = Json::object();
    if (StatusCode != 0)
        j.set("statusCode", StatusCode);
    j.set("success", Success);
    if (!ErrorMessages.empty())
        j.set("errorMessages", ErrorMessagesToJson(ErrorMessages));
    if (Content)
        j.set("content", *Content);
    return j;
}

std::string WebResponse::ToJsonByte() const {
    auto text = WriteJson(ToJsonValue(), JsonWriteOptions{.indent = " "});
    // A failed write gives an empty string, so callers see no error beyond the printed line.
    if (!text.ok()) {
        std::cout << text.error().text() << std::endl;
        return {};
    }
    return *text;
}

namespace {

ErrorMessage envelopeEntry(const ErrorMessage &given) {
    // A table text wins over the given message, and the code is kept beside it.
    std::string_view tableText = device::DeviceErrorText(given.ErrorCode);
    if (!tableText.empty())
        return ErrorMessage{std::string(tableText), given.ErrorCode};
    // With no text at all the code becomes the message: {"", "X1"} turns into {"X1", ""}.
    if (given.Message.empty())
        return ErrorMessage{given.ErrorCode, ""};
    if (given.ErrorCode.find("byte") != std::string::npos)
        return ErrorMessage{given.Message, ""};
    return given;
}

} // namespace

WebResponse NewWebResponseFromErrorMessages(int64_t status,
                                            const std::vector<ErrorMessage> &errors) {
    WebResponse r;
    r.StatusCode = status;
    // 399 still counts as success, 400 does not.
    r.Success = status < 400;
    for (const auto &e : errors)
        r.ErrorMessages.push_back(envelopeEntry(e));
    return r;
}

DeviceLockRunner DeviceLockFileRunner(std::string path, Clock::Duration limit, Logger log,
                                      Clock &clock) {
    // The clock is held by reference and must outlive the runner; path and log are its own.
    return [path = std::move(path), limit, log = std::move(log),
            &clock](const std::function<void()> &work) {
        LockFile handle(path);
        auto taken = device::waitForLock(Context::Background(), handle, limit, clock);
        if (!taken.ok()) {
            log.error().err(taken.error()).msg("Lock error");
            return false;
        }
        // Not getting the lock within the limit is no error: work is skipped and nothing is logged
        // here.
        if (!*taken)
            return false;
        work();
        UnlockFile(handle, log);
        return true;
    };
}

} // namespace morvane::receipt
