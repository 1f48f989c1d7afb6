// The cash drawer and the customer display.
#include <algorithm>

#include "device_frame.h"
#include "morvane/core/json_reader.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/reply.h"
#include "morvane/receipt/sale_validate.h"

namespace morvane::http {

namespace {

using namespace detail;
using receipt::CustomerDisplayMessage;
using receipt::ErrorMessage;
using receipt::NewWebResponseFromErrorMessages;

} // namespace

void drawerOpenHandler(const Env &env, ResponseWriter &w, Request &r) {
    if (!methodIs(w, r, "POST"))
        return;
    // The lock object lives until the handler returns, so the drawer command and its answer both
    // happen while the device is held.
    auto lock = waitForDeviceLock(env, w, r, BusyRecord::Error);
    if (!lock)
        return;
    WriteResponseHeaderStatusFromCommand(w, WebReceipt::FromEnv(env).executeDrawerOpenCommand());
}

void customerDisplayHandler(const Env &env, ResponseWriter &w, Request &r) {
    if (!methodIs(w, r, "POST"))
        return;
    // The body is checked, decoded and validated before the lock is asked for, so a malformed
    // request does not keep other users from the device.
    if (!r.BodyComplete || r.Body.size() > kJsonBodyLimit)
        return refuseBodyTooLarge(w);
    // all_of is true for an empty range, so an empty body gets this answer as well as one of
    // blanks only.
    if (std::all_of(r.Body.begin(), r.Body.end(), isJsonBlank))
        return PlainErrorEnvelope(w, 400, "Body-ul de request nu contine nimic!");
    // Read as it comes: a long list costs its lines, not a tree of the body.
    auto decoded = receipt::DecodeCustomerDisplayMessages(r.Body);
    if (!decoded.ok())
        return PlainErrorEnvelope(w, 400, "Continutul apelului nu este JSON valid");
    if (!*decoded)
        return PlainErrorEnvelope(w, 400, "Continutul apelului nu este valid!");
    // Swapping with a temporary releases the body's memory before the wait for the lock, which
    // clear() need not do. Nothing below may read r.Body.
    std::string().swap(r.Body);
    auto &lines = *decoded;
    std::vector<ErrorMessage> errors;
    // Goes through all lines so that one answer lists all errors. A null entry is passed as
    // nullptr, and the command loop's dereference relies on Validate reporting it.
    for (const auto &line : *lines)
        if (auto e = receipt::Validate(line ? &*line : nullptr, env))
            errors.push_back(*e);
    if (!errors.empty())
        return WriteResponseHeaderStatusAndContent(w, NewWebResponseFromErrorMessages(400, errors));

    auto lock = waitForDeviceLock(env, w, r, BusyRecord::Error);
    if (!lock)
        return;
    auto wr = WebReceipt::FromEnv(env);
    // The commands are all built before the first is sent; lines that yield none are left out.
    std::vector<device::Command> commands;
    for (const auto &line : *lines)
        if (auto command = wr.generateCustomerDisplayCommand(*line))
            commands.push_back(*command);
    if (commands.empty())
        return PlainErrorEnvelope(w, 400, "Nu exista comenzi pentru executie!");
    for (auto &command : commands) {
        auto outcome = wr.executeCommand(std::move(command));
        // The lines after a refused one are not sent.
        if (!outcome.IsSuccess())
            return WriteResponseHeaderStatusFromCommand(w, outcome);
    }
    answerSuccess(w);
}

} // namespace morvane::http
