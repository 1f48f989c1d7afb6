// The application API: the driver's second HTTP server, on the loopback address only, through
// which the desktop application uses the device while the driver owns it. Every request must
// carry the application's token in "X-Morvane-App-Token"; the token lives only in the token
// check, and no log record, error text or process title ever holds it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/http/host_names.h"
#include "morvane/http/main_server.h"
#include "morvane/http/request.h"
#include "morvane/http/router.h"
#include "morvane/http/server.h"

namespace morvane::http {

inline constexpr std::string_view kAppTokenHeader = "X-Morvane-App-Token";
// The shortest token the server accepts.
inline constexpr size_t kMinAppTokenBytes = 32;
// The most "/anaf/xml" and "/cloud/vat" read of a body.
inline constexpr size_t kAppJsonBodyLimit = 4096;

// One row of the application API's route table.
struct AppRoute {
    std::string_view path;
    EnvHandler handler;
    size_t bodyLimit = kNoBody;
};

// The 19 routes in table order.
std::span<const AppRoute> AppApiRoutes();

// The router of the application API: the rows of AppApiRoutes, each behind panic recovery.
std::shared_ptr<Router> AppRoutes(const Env &env);

// The whole API: the token check in front of AppRoutes. A request whose token header (the
// first value) differs from `token` in length or in any byte is answered 401 "Cererea nu vine
// de la aplicatia Morvane." before any route is looked at; the bytes are compared in a time
// that does not depend on where they differ. Before it, a Host that does not name this
// computer (`identity`) is answered 403 with the same text.
Handler appHandler(const Env &env, std::string token, LocalIdentity identity = SystemIdentity());

struct AppServer {
    std::shared_ptr<Server> server;
    int port = 0;
};

// Listens on 127.0.0.1 on a port the system chooses and serves in a task of its own. A token
// under 32 bytes fails with "secretul aplicatiei lipseste sau este prea scurt" before anything
// listens; a failed listen gives "API-ul aplicatiei nu a putut porni: <cause>".
Result<AppServer> StartAppServer(std::shared_ptr<device::ReadWriteCloserConn> client,
                                 std::shared_ptr<device::DeviceInformation> device,
                                 const Config &cfg, std::string token, Logger log);

// POST "/anaf/xml": exports the device's ANAF XML files of a range of Z reports or of days
// into the ANAF folder; the body is {"by": "z" or "date", "from": ..., "to": ...}.
void exportAnafXMLHandler(const Env &env, ResponseWriter &w, Request &r);

struct AnafXMLRequest {
    std::string by;
    std::string from;
    std::string to;

    bool operator==(const AnafXMLRequest &) const = default;
};
// The normalised request (Z numbers in plain decimal, dates trimmed), or the message for the
// client.
Result<AnafXMLRequest> validateAnafXMLRequest(std::string_view by, std::string_view from,
                                              std::string_view to);

} // namespace morvane::http
