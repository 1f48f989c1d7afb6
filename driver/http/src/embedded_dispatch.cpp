/*
 * Runs one request against a fixed table of routes, with an Env built for that call. The matched
 * handler is wrapped for receipt events where its route asks for them, then run inside the
 * recovery middleware. The shorter overload supplies the process's event lines.
 */
#include "morvane/http/embedded_dispatch.h"

#include "morvane/http/cloud_vat.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/middleware.h"
#include "morvane/http/reply.h"

namespace morvane::http {

namespace {

constexpr DispatchRoute kDispatchRoutes[] = {
    {"/status", getDeviceStatusHandler},
    {"/receipts", printSaleReceiptHandler, true},
    {"/reports/x", printReportXHandler},
    {"/reports/z", printReportZHandler},
    {"/cloud/vat", cloudVatHandler},
    {"/datetime/sync", syncDeviceDateTimeHandler},
    {"/money/deposit", depositMoneyHandler},
    {"/money/withdraw", withdrawMoneyHandler},
    {"/status/network", getDeviceNetworkStatusHandler},
    {"/status/lastsync", getLastSyncStatus},
};

} // namespace

std::span<const DispatchRoute> EmbeddedDispatchRoutes() { return kDispatchRoutes; }

void ExecuteEmbeddedCommand(ResponseWriter &w, Request &r,
                            std::shared_ptr<device::ReadWriteCloserConn> client,
                            std::shared_ptr<device::DeviceInformation> device, const Config &cfg) {
    ExecuteEmbeddedCommand(w, r, std::move(client), std::move(device), cfg,
                           events::ProcessEventLines());
}

void ExecuteEmbeddedCommand(ResponseWriter &w, Request &r,
                            std::shared_ptr<device::ReadWriteCloserConn> client,
                            std::shared_ptr<device::DeviceInformation> device, const Config &cfg,
                            events::EventLines &lines) {
    // Taken before client is moved into the Env below; a null client gets a default Logger.
    Logger log = client ? client->log() : Logger();
    Env env = NewEnv(std::move(client), std::move(device), cfg, log);
    env.firstExtension.clear();
    const DispatchRoute *route = nullptr;
    // The whole path must match: "/status/network" never selects "/status", and "/status/" ends in
    // the 404.
    for (const auto &candidate : kDispatchRoutes)
        if (candidate.path == r.Path)
            route = &candidate;
    if (!route)
        return PlainError(w, "404 page not found", 404);
    // env is captured by reference, so the handler chain must not outlive this call.
    Handler h = [&env, handler = route->handler](ResponseWriter &rw, Request &rq) {
        handler(env, rw, rq);
    };
    // Wrapped first, so recoverMiddleware stays outermost and also covers the event recording.
    if (route->receiptEvents)
        h = receiptEvents(std::move(h), "cloud", lines);
    recoverMiddleware(env, std::move(h))(w, r);
}

} // namespace morvane::http
