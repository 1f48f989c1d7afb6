// The driver's main HTTP server: its handler environment, its route table in each run mode,
// the chain of steps in front of each route, its address, and its start with the serving task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "morvane/core/logger.h"
#include "morvane/http/request.h"
#include "morvane/http/router.h"
#include "morvane/http/server.h"
#include "morvane/receipt/web_response.h"

namespace morvane::http {

using receipt::Env;

// A handler of the JSON API: an operation of the environment.
using EnvHandler = void (*)(const Env &env, ResponseWriter &w, Request &r);

// The steps in front of a JSON route, outermost first.
enum class ApiChain {
    // recovery, CORS, authentication
    Standard,
    // recovery, CORS, authentication, receipt events "http"
    ReceiptEvents,
};

// One row of the JSON API of embedded mode.
struct ApiRoute {
    std::string_view path;
    ApiChain chain;
    EnvHandler handler;
    size_t bodyLimit = kNoBody;
};

// The JSON routes of embedded mode, in table order.
std::span<const ApiRoute> EmbeddedApiRoutes();

// "/debug/panic", every method: panics with "Test Panic HTTP".
void panicHandler(const Env &env, ResponseWriter &w, Request &r);

// The environment of a server: the device link and information, the configuration, the
// logger and the first permitted receipt extension.
Env NewEnv(std::shared_ptr<device::ReadWriteCloserConn> client,
           std::shared_ptr<device::DeviceInformation> device, const Config &cfg, Logger log);

// The route table of the main server: "/", the listings when allowed, and the JSON API in
// embedded mode or the receipt upload in resident mode.
std::shared_ptr<Router> MainRoutes(const Env &env);

// "127.0.0.1:<httpPort>" in embedded mode without httpServerActiv, else ":<httpPort>".
std::string MainServerAddress(const Config &cfg);

// A server on `address` with read time-out `connTimeout` seconds and write time-out
// `connTimeout` + 600 seconds, its handler inside the lost-reply log; `routes` gives each
// request's body limit and whether it may use the device.
std::shared_ptr<Server> newHTTPServer(std::string address, Handler handler,
                                      std::shared_ptr<const Router> routes, int64_t connTimeout,
                                      Logger log);

// Writes the start records, builds the environment and the routes and starts the serving task;
// returns the server at once. A server that cannot listen ends the driver with the fatal record
// "Serverul web nu a putut porni!".
std::shared_ptr<Server> StartHttpServer(std::shared_ptr<device::ReadWriteCloserConn> client,
                                        std::shared_ptr<device::DeviceInformation> device,
                                        const Config &cfg, Logger log);

} // namespace morvane::http
