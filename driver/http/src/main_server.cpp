/*
 * Builds the device's web server and sets it serving. StartHttpServer makes an Env from the
 * connection, the device information and the configuration, lets MainRoutes fill a Router from it,
 * puts crossSiteGuard around that router and hands the result to newHTTPServer, which adds
 * logLostResponses as the outermost layer. A request therefore passes the lost-response log, the
 * cross-site guard and the router before it meets the chain bound to its route. Handlers keep
 * their own copies of Env, but Env.cfg points at the caller's Config, so that Config must outlive
 * the server.
 */
#include "morvane/http/main_server.h"

#include <stdexcept>

#include "morvane/device/device_lock.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/folder_listing.h"
#include "morvane/http/home.h"
#include "morvane/http/middleware.h"
#include "morvane/util/tasks.h"

namespace morvane::http {

namespace {

constexpr std::chrono::seconds kWriteTimeoutExtra{600};

// Every path not in this table falls to the home page.
constexpr ApiRoute kEmbeddedApiRoutes[] = {
    {"/receipts", ApiChain::ReceiptEvents, printSaleReceiptHandler, kJsonBodyLimit},
    {"/receipts/bulk", ApiChain::ReceiptEvents, printSaleReceiptsBulkHandler, kJsonBodyLimit},
    {"/receipts/status", ApiChain::Standard, getLastReceiptStatus},
    {"/receipts/header", ApiChain::Standard, getReceiptHeaderLines},
    {"/receipts/footer", ApiChain::Standard, getReceiptFooterLines},
    {"/vats", ApiChain::Standard, getVatListHandler},
    {"/units", ApiChain::Standard, getUnitsListHandler},
    {"/status", ApiChain::Standard, getDeviceStatusHandler},
    {"/status/network", ApiChain::Standard, getDeviceNetworkStatusHandler},
    {"/status/lastsync", ApiChain::Standard, getLastSyncStatus},
    {"/money/deposit", ApiChain::Standard, depositMoneyHandler},
    {"/money/withdraw", ApiChain::Standard, withdrawMoneyHandler},
    {"/reports/x", ApiChain::Standard, printReportXHandler},
    {"/reports/z", ApiChain::Standard, printReportZHandler},
    {"/reports/ecr", ApiChain::Standard, printEcrReportHandler},
    {"/reports/departments", ApiChain::Standard, printDepartmentsReportHandler},
    {"/reports/items/groups", ApiChain::Standard, printProductGroupsReportHandler},
    {"/reports/plu", ApiChain::Standard, printReportPluHandler},
    {"/reports/operators", ApiChain::Standard, printReportOperatorsHandler},
    {"/reports/detailed/z", ApiChain::Standard, printDetailedZReportHandler},
    {"/reports/summary/z", ApiChain::Standard, printSummaryZReportHandler},
    {"/reports/detailed/date", ApiChain::Standard, printDetailedDateReportHandler},
    {"/reports/summary/date", ApiChain::Standard, printSummaryDateReportHandler},
    {"/reports/fmz", ApiChain::Standard, getFiscalMemoryZReportByDateHandler},
    {"/reports/fmd", ApiChain::Standard, getFiscalMemoryDocumentsHandler},
    {"/reports/fmd/bynumber", ApiChain::Standard, getFiscalMemoryDocumentsByNumberHandler},
    {"/drawer/open", ApiChain::Standard, drawerOpenHandler},
    {"/customer/display", ApiChain::Standard, customerDisplayHandler, kJsonBodyLimit},
    {"/debug/panic", ApiChain::Standard, panicHandler},
};

// The lambda holds its own copy of env, so the Handler may outlive the Env it was bound from. What
// env points to, cfg among it, is still shared.
Handler bind(const Env &env, EnvHandler handler) {
    return [env, handler](ResponseWriter &w, Request &r) { handler(env, w, r); };
}

// Wraps from the inside out: a request meets recoverMiddleware, corsHandler, basicAuth, then
// receiptEvents on ReceiptEvents routes, and the route's handler last. Because CORS headers are
// set outside basicAuth, its 401 and its OPTIONS answer carry them too. A request refused by
// basicAuth never reaches receiptEvents and so emits no failure event.
Handler apiChain(const Env &env, const ApiRoute &route) {
    Handler h = bind(env, route.handler);
    if (route.chain == ApiChain::ReceiptEvents)
        h = receiptEvents(std::move(h), "http");
    return recoverMiddleware(env, corsHandler(env, basicAuth(env, std::move(h))));
}

} // namespace

std::span<const ApiRoute> EmbeddedApiRoutes() { return kEmbeddedApiRoutes; }

// The exception climbs to recoverMiddleware, so a call to /debug/panic shows the logged panic and
// the 500 answer without touching the device.
void panicHandler(const Env &, ResponseWriter &, Request &) {
    throw std::runtime_error("Test Panic HTTP");
}

Env NewEnv(std::shared_ptr<device::ReadWriteCloserConn> client,
           std::shared_ptr<device::DeviceInformation> device, const Config &cfg, Logger log) {
    Env env;
    env.client = std::move(client);
    env.device = std::move(device);
    // Only the address is kept, so cfg must outlive this Env and the copies that bind and the
    // middleware make of it.
    env.cfg = &cfg;
    env.log = log;
    env.firstExtension = cfg.GetFirstExtensionSpecified();
    // The connection timeout also sets the time given to the device lock runner, so changing that
    // setting moves the lock along with the HTTP read and write timeouts.
    env.withDeviceLock = receipt::DeviceLockFileRunner(
        device::kDeviceLockFile, std::chrono::seconds(cfg.GetConnectionTimeout()), log);
    return env;
}

// Embedded mode registers the whole API table, the other mode only the receipt upload. Only the
// table's routes go through apiChain; the listings, the home page and the upload get basicAuth
// alone. cfg.Rulare must be set, since it is dereferenced in both modes.
std::shared_ptr<Router> MainRoutes(const Env &env) {
    const Config &cfg = *env.cfg;
    auto router = std::make_shared<Router>();
    if (cfg.PermitHttpDirectoryListing()) {
        router->Handle("/raspuns/",
                       basicAuth(env, FolderListing("/raspuns", cfg.GetResponseReceiptsDir())),
                       kNoBody, RouteUse::Immediate);
        router->Handle("/executate/",
                       basicAuth(env, FolderListing("/executate", cfg.GetExecutedReceiptsDir())),
                       kNoBody, RouteUse::Immediate);
    }
    router->Handle("/", basicAuth(env, bind(env, homepage)), kNoBody, RouteUse::Immediate);
    if (cfg.Rulare->Embedded) {
        for (const auto &route : EmbeddedApiRoutes())
            router->Handle(std::string(route.path), apiChain(env, route), route.bodyLimit);
    } else {
        // The upload only drops a file for the scan loop (a write it waits for, off the I/O
        // thread).
        router->Handle("/bonuri", basicAuth(env, bind(env, printareBon)), kReceiptUploadLimit,
                       RouteUse::NoDevice);
    }
    return router;
}

std::string MainServerAddress(const Config &cfg) {
    std::string port = std::to_string(cfg.GetHTTPPort());
    if (cfg.Rulare->Embedded && !cfg.IsHTTPServerActive())
        return "127.0.0.1:" + port;
    return ":" + port;
}

std::shared_ptr<Server> newHTTPServer(std::string address, Handler handler,
                                      std::shared_ptr<const Router> routes, int64_t connTimeout,
                                      Logger log) {
    ServerOptions options;
    options.readTimeout = std::chrono::seconds(connTimeout);
    // The extra time covers handlers that wait for the device before they write. With a connection
    // timeout of 30 seconds, reading gets 30 seconds and writing 630.
    options.writeTimeout = std::chrono::seconds(connTimeout) + kWriteTimeoutExtra;
    // Each callback shares ownership of the routes, so they can be asked by path for as long as
    // the server keeps its options.
    options.bodyLimit = [routes](const Request &r) { return routes->BodyLimit(r.Path); };
    options.quickLane = [routes](const Request &r) { return routes->NeverUsesDevice(r.Path); };
    options.immediate = [routes](const Request &r) { return routes->NeverWaits(r.Path); };
    options.reservedConnections = kOwnClientConnections;
    // Must run before options is moved into Create. It receives the same write timeout as the
    // server, so that the log judges a late response by the server's own limit.
    handler = logLostResponses(options.writeTimeout, std::move(handler), log);
    return Server::Create(std::move(address), std::move(handler), std::move(options), log);
}

std::shared_ptr<Server> StartHttpServer(std::shared_ptr<device::ReadWriteCloserConn> client,
                                        std::shared_ptr<device::DeviceInformation> device,
                                        const Config &cfg, Logger log) {
    std::string start = "Pornire server web ";
    if (cfg.Rulare->Embedded)
        start += "in modul embedded";
    if (cfg.IsHTTPBasicAuthPresent())
        start += " cu autentificare Basic Auth";
    log.info().msg(start + " pe portul " + std::to_string(cfg.GetHTTPPort()));

    Env env = NewEnv(std::move(client), std::move(device), cfg, log);
    auto router = MainRoutes(env);
    std::string address = MainServerAddress(cfg);
    // The guard surrounds the whole router, so its Host and origin checks come before routing and
    // authentication and also cover the home page and the listings.
    Handler guarded = crossSiteGuard(cfg, SystemIdentity(), router->AsHandler());
    // Capturing router next to guarded keeps the routes alive as long as the handler exists,
    // whatever AsHandler's result holds itself.
    auto server = newHTTPServer(
        address, [router, guarded](ResponseWriter &w, Request &r) { guarded(w, r); }, router,
        cfg.GetConnectionTimeout(), log);
    // ErrServerClosed marks an ordinary shutdown and is not logged; another error is logged at
    // fatal level. The callbacks copy the logger and the address, so they hold no reference to the
    // server.
    server->ServeInTask(
        "StartHttpServer", true,
        [log, address = server->Address()] { log.info().msg("Serverul web pornit pe " + address); },
        [log](const Status &served) {
            if (!served.ok() && !served.error().is(ErrServerClosed))
                log.fatal().err(served.error()).msg("Serverul web nu a putut porni!");
        },
        log);
    return server;
}

} // namespace morvane::http
