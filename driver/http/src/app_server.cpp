/*
 * Builds the application API and runs it on a loopback port that the system chooses. A request
 * passes the host guard, then the token check, then the router, whose handlers are each wrapped in
 * the recover middleware. StartAppServer needs its order: the token length is checked before
 * anything is built, and the socket listens before the serving task starts, so that a port that
 * cannot be opened is an error of the call and not of the task.
 */
#include "morvane/http/app_server.h"

#include "morvane/http/cloud_vat.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/middleware.h"
#include "morvane/http/reply.h"
#include "morvane/util/crypto.h"
#include "morvane/util/tasks.h"

namespace morvane::http {

namespace {

// Sixteen rows share their handlers with the main API.
constexpr AppRoute kAppRoutes[] = {
    {"/status", getDeviceStatusHandler},
    {"/status/network", getDeviceNetworkStatusHandler},
    {"/status/lastsync", getLastSyncStatus},
    {"/vats", getVatListHandler},
    {"/reports/x", printReportXHandler},
    {"/reports/z", printReportZHandler},
    {"/reports/departments", printDepartmentsReportHandler},
    {"/reports/plu", printReportPluHandler},
    {"/reports/operators", printReportOperatorsHandler},
    {"/reports/detailed/z", printDetailedZReportHandler},
    {"/reports/summary/z", printSummaryZReportHandler},
    {"/reports/detailed/date", printDetailedDateReportHandler},
    {"/reports/summary/date", printSummaryDateReportHandler},
    {"/money/deposit", depositMoneyHandler},
    {"/money/withdraw", withdrawMoneyHandler},
    {"/drawer/open", drawerOpenHandler},
    {"/datetime/sync", syncDeviceDateTimeHandler},
    {"/cloud/vat", cloudVatHandler, kAppJsonBodyLimit},
    {"/anaf/xml", exportAnafXMLHandler, kAppJsonBodyLimit},
};

constexpr std::string_view kNotFromTheApp = "Cererea nu vine de la aplicatia Morvane.";

// Equal in length and in every byte; the bytes of equal-length texts are all visited.
bool sameToken(std::string_view given, std::string_view token) {
    // The comparison below gets a single length, the token's, so a shorter text must not reach it:
    // it would be read past its end.
    if (given.size() != token.size())
        return false;
    return util::ConstantTimeBytesEqual(given.data(), token.data(), token.size());
}

} // namespace

std::span<const AppRoute> AppApiRoutes() { return kAppRoutes; }

std::shared_ptr<Router> AppRoutes(const Env &env) {
    auto router = std::make_shared<Router>();
    for (const auto &route : AppApiRoutes()) {
        EnvHandler handler = route.handler;
        // The environment and the handler are captured by value, so the router does not depend on
        // the caller's `env` staying alive.
        Handler bound = [env, handler](ResponseWriter &w, Request &r) { handler(env, w, r); };
        router->Handle(std::string(route.path), recoverMiddleware(env, std::move(bound)),
                       route.bodyLimit);
    }
    return router;
}

Handler appHandler(const Env &env, std::string token, LocalIdentity identity) {
    auto router = AppRoutes(env);
    // The closure shares ownership of the router, which therefore lives as long as the handler.
    // The token is checked before routing, so a request without it gets 401 for an unknown path
    // too.
    Handler checked = [router, token = std::move(token)](ResponseWriter &w, Request &r) {
        if (!sameToken(r.Header.Get(kAppTokenHeader), token))
            return setHttpError(w, 401, kNotFromTheApp);
        router->ServeHTTP(w, r);
    };
    // A page of another site rebound to 127.0.0.1 never gets as far as the token check.
    return hostGuard(std::move(identity), std::move(checked),
                     [](ResponseWriter &w, Request &) { setHttpError(w, 403, kNotFromTheApp); });
}

Result<AppServer> StartAppServer(std::shared_ptr<device::ReadWriteCloserConn> client,
                                 std::shared_ptr<device::DeviceInformation> device,
                                 const Config &cfg, std::string token, Logger log) {
    if (token.size() < kMinAppTokenBytes)
        return Error("secretul aplicatiei lipseste sau este prea scurt");
    Env env = NewEnv(std::move(client), std::move(device), cfg, log);
    auto router = AppRoutes(env);
    Handler handler = appHandler(env, std::move(token));
    // Port 0 lets the system choose; the real number is known only from Listen below.
    auto server =
        newHTTPServer("127.0.0.1:0", std::move(handler), router, cfg.GetConnectionTimeout(), log);
    auto port = server->Listen();
    if (!port.ok())
        return Error::wrap(port.error(), "API-ul aplicatiei nu a putut porni");
    // `listen` is false because the socket is already open.
    server->ServeInTask(
        "StartAppServer", false, nullptr,
        [log](const Status &served) {
            // ErrServerClosed is how serving ends after a Shutdown, so only other endings are
            // logged as errors.
            if (!served.ok() && !served.error().is(ErrServerClosed))
                log.error().err(served.error()).msg("API-ul aplicatiei Morvane s-a oprit");
        },
        log);
    log.info().msg("API-ul aplicatiei Morvane pornit pe 127.0.0.1:" + std::to_string(*port));
    return AppServer{server, *port};
}

} // namespace morvane::http
