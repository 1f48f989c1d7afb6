// The configuration server: its state, its route table, the static files of the pages, the JSON
// replies and its start.

#include "morvane/core/discard.h"
#include "morvane/http/reply.h"
#include "morvane/setup/config_guard.h"
#include "morvane/setup/config_server.h"
#include "morvane/util/tasks.h"
#include "morvane/web/embedded.h"

namespace morvane::setup {

namespace {

using namespace std::chrono_literals;
// The floor for the write timeout; configServerTimeouts shows how it combines with the extra read
// time below.
constexpr auto kMinWriteTimeout = 25s;
constexpr auto kReadTimeoutExtra = 10s;

// Matches the end of the name, case included, so "a.JS" falls through to application/octet-stream.
// As serveAsset sends nosniff, the browser relies on this answer, and a new kind of asset needs
// its own row.
std::string_view contentTypeOf(std::string_view name) {
    struct Type {
        std::string_view extension, type;
    };
    static constexpr Type kTypes[] = {
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".html", "text/html; charset=utf-8"},
    };
    for (const auto &t : kTypes)
        if (name.ends_with(t.extension))
            return t.type;
    return "application/octet-stream";
}

// "/assets/..." from the embedded assets folder.
void serveAsset(http::ResponseWriter &w, http::Request &r) {
    if (r.Method != "GET" && r.Method != "HEAD") {
        w.Header().Set("Allow", "GET, HEAD");
        return http::PlainError(w, "Method not allowed", 405);
    }
    std::string name = r.Path.substr(1); // "assets/setup.js"
    // A name ending in '/' is a folder and is not looked up, so it gets the same 404 as an unknown
    // file.
    auto data = name.ends_with('/') ? std::nullopt : web::FindEmbeddedFile(name);
    if (!data)
        return http::PlainError(w, "404 page not found", 404);
    w.Header().Set("Content-Type", contentTypeOf(name));
    // Set for HEAD as well, which gets the headers of the GET reply without its body.
    w.Header().Set("Content-Length", std::to_string(data->size()));
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    if (r.Method == "GET")
        Discard(w.Write(*data), "a client that went away has no use for the rest");
}

using Method = void (HttpConfigServer::*)(http::ResponseWriter &, http::Request &);

// The handler holds its own shared_ptr, so the server state lives at least as long as any route
// that calls into it.
http::Handler bind(const std::shared_ptr<HttpConfigServer> &s, Method m) {
    return [s, m](http::ResponseWriter &w, http::Request &r) { ((*s).*m)(w, r); };
}

// Tells a file that isn't embedded from one that doesn't parse: the first gets an error made here,
// the second the parser's own.
Result<web::PageTemplate> embeddedTemplate(std::string_view file) {
    auto text = web::FindEmbeddedFile(std::string("templates/") + std::string(file));
    if (!text)
        return Error("template: " + std::string(file) + " is not embedded");
    return web::PageTemplate::Parse(file, *text);
}

} // namespace

// The value is turned into text before the headers go out. If that fails, the client still gets
// valid JSON, "{}", under the status the caller chose.
void writeConfigJSON(http::ResponseWriter &w, int status, const Json &value) {
    auto text = WriteJson(value);
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    Discard(w.Write((text.ok() ? *text : std::string("{}")) + "\n"),
            "a client that went away has no use for the rest");
}

// The one shape of an API error: a busy device, for example, is sent as {"error": "..."} with
// status 404. The guard uses it too for refusals under /api/.
void writeConfigError(http::ResponseWriter &w, int status, std::string_view text) {
    writeConfigJSON(w, status, Json::object({{"error", std::string(text)}}));
}

// Sent while the server is still running. The stylesheet is a second request to this same server,
// so it loads only if it arrives before the delay of exitLater is over.
void renderExitPage(http::ResponseWriter &w) {
    static constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="ro">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Morvane - Oprit</title>
<link rel="stylesheet" href="/assets/bootstrap.min.css">
</head>
<body class="bg-light d-flex align-items-center justify-content-center min-vh-100">
<div class="alert alert-success text-center shadow-sm p-5" role="status">
<h1 class="h3 alert-heading">Configuratie Salvata!</h1>
<p class="mb-1">Serverul de configurare a fost oprit cu succes.</p>
<p>Puteti inchide aceasta fereastra.</p>
<button type="button" class="btn btn-success" onclick="window.close()">Inchide Fereastra</button>
</div>
</body>
</html>
)page";
    w.Header().Set("Content-Type", "text/html");
    w.WriteHeader(200);
    Discard(w.Write(kPage), "a client that went away has no use for the rest");
}

// Ties each path to a method and, where one is given, to a body limit. StartConfigHttpServer reads
// the limits back through BodyLimit, so a new route that takes a large body needs its limit stated
// here.
std::shared_ptr<http::Router> routes(const std::shared_ptr<HttpConfigServer> &s) {
    auto router = std::make_shared<http::Router>();
    router->Handle("/", bind(s, &HttpConfigServer::ConfigHandler), kFormBodyLimit);
    router->Handle("/setup", bind(s, &HttpConfigServer::setupHandler), kFormBodyLimit);
    router->Handle("/setup/close", bind(s, &HttpConfigServer::closeSetupHandler), kFormBodyLimit);
    router->Handle("/api/config/ports", bind(s, &HttpConfigServer::serialPortsHandler));
    router->Handle("/api/config/detect-device", bind(s, &HttpConfigServer::detectDeviceHandler),
                   kDetectionBodyLimit);
    router->Handle("/api/config/detect-network", bind(s, &HttpConfigServer::detectNetworkHandler),
                   kDetectionBodyLimit);
    router->Handle("/api/config/verify-device", bind(s, &HttpConfigServer::verifyDeviceHandler),
                   kDetectionBodyLimit);
    router->Handle("/api/config/cloud", bind(s, &HttpConfigServer::cloudHandler), kCloudBodyLimit);
    router->Handle("/assets/", serveAsset);
    return router;
}

// Prepares the state without opening a port. SaveConfig, Exit and CloudConfigure stay unset:
// without the first, saving goes to the file, without the last, the cloud route answers 503, and
// Exit must be set before exitLater can run.
Result<std::shared_ptr<HttpConfigServer>>
NewHttpConfigServer(Config &cfg, bool initialSetup, std::optional<DetectedDevice> detected,
                    std::string detectionError, const Logger &logger) {
    auto config = embeddedTemplate("config.html");
    if (!config.ok())
        return Error::wrap(config.error(),
                           "Nu s-a putut parsa template-ul HTML din directorul templates");
    auto setup = embeddedTemplate("setup.html");
    if (!setup.ok())
        return Error::wrap(setup.error(), "Nu s-a putut parsa template-ul wizardului Morvane");
    auto s = std::make_shared<HttpConfigServer>();
    // Keeps a plain pointer, so `cfg` must outlive the server and everything that shares its
    // state.
    s->Config = &cfg;
    s->Tmpl = std::move(*config);
    s->SetupTmpl = std::move(*setup);
    s->Logger = logger;
    s->InitialSetup = initialSetup;
    s->InitialDetectedDevice = std::move(detected);
    s->InitialDetectionError = std::move(detectionError);
    return s;
}

// Read is the connection timeout plus 10 s, and write is the same but at least 25 s. A timeout of
// 0 gives 10 s and 25 s, 15 gives 25 s for both, and 30 gives 40 s for both.
ConfigServerTimeouts configServerTimeouts(int64_t connTimeoutSeconds) {
    std::chrono::milliseconds read = std::chrono::seconds(connTimeoutSeconds) + kReadTimeoutExtra;
    return {read, std::max<std::chrono::milliseconds>(read, kMinWriteTimeout)};
}

std::string configServerStartText(const Config &cfg, bool publicServer, int port) {
    std::string text = "http://127.0.0.1:" + std::to_string(port);
    if (!publicServer)
        return text;
    text += " (si din retea: http://<IP-ul calculatorului>:" + std::to_string(port) + ")";
    if (cfg.Rulare && cfg.IsHTTPBasicAuthPresent())
        text += "; din retea se cer utilizatorul si parola HTTP API";
    else
        text +=
            "; accesul din retea este refuzat pana la setarea utilizatorului si parolei HTTP API";
    return text;
}

// Builds the state, puts the guard in front of the router and starts serving in a task. An empty
// result means the templates or the state could not be prepared; a failure to serve is only
// logged, by the callback further down.
RunningConfigServer StartConfigHttpServer(Config &cfg, bool publicServer, bool initialSetup,
                                          std::optional<DetectedDevice> detected,
                                          std::string detectionError, const Logger &logger,
                                          ExitFunction exit, ConfigServerOptions options) {
    const int port = options.port;
    const std::string start = configServerStartText(cfg, publicServer, port);
    const std::pair<const char *, const char *> templates[] = {
        {"config.html", "Nu s-a putut parsa template-ul HTML din directorul templates"},
        {"setup.html", "Nu s-a putut parsa template-ul wizardului Morvane"},
    };
    // Parses the templates once ahead of NewHttpConfigServer just to log which one failed, because
    // the failure of that call is returned below without a log entry.
    for (const auto &[file, message] : templates) {
        if (auto parsed = embeddedTemplate(file); !parsed.ok()) {
            logger.fatal().err(parsed.error()).msg(message);
            // Leaves with an empty result, so nothing below runs even if the fatal entry doesn't
            // end the process.
            return {};
        }
    }
    auto made = NewHttpConfigServer(cfg, initialSetup, std::move(detected),
                                    std::move(detectionError), logger);
    if (!made.ok())
        return {};
    auto state = *made;
    state->SaveConfig = std::move(options.save);
    state->Exit = std::move(exit);
    state->CloudConfigure = std::move(options.cloudConfigure);

    auto router = routes(state);
    auto guard = std::make_shared<configRequestGuard>();
    // The router is reached only through the guard, so every route, the assets included, passes
    // its tests first.
    guard->next = router->AsHandler();
    guard->port = port;
    guard->public_ = publicServer;
    // Reads the live configuration under stateMu on each call, so a user or password saved from
    // the page counts from the next request, without a restart.
    guard->credentials = [state] {
        std::lock_guard lock(state->stateMu);
        const Config &c = *state->Config;
        // An empty pair makes the guard refuse network peers, so a missing section doesn't open
        // the server.
        if (!c.Rulare)
            return std::pair<std::string, std::string>{};
        return std::make_pair(c.Rulare->HTTPUsername, c.Rulare->HTTPPassword);
    };

    http::ServerOptions so;
    // Worked out once at the start, so a connection timeout changed later from the page doesn't
    // alter a running server. Without a device section 0 is used, giving 10 s and 25 s.
    auto timeouts = configServerTimeouts(cfg.Echipament ? cfg.GetConnectionTimeout() : 0);
    so.readTimeout = timeouts.read;
    so.writeTimeout = timeouts.write;
    so.bodyLimit = [router](const http::Request &r) { return router->BodyLimit(r.Path); };
    so.reservedConnections = http::kOwnClientConnections;
    std::string address = (publicServer ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(port);
    auto server = http::Server::Create(
        address,
        [router, guard](http::ResponseWriter &w, http::Request &r) { guard->ServeHTTP(w, r); },
        std::move(so), logger);
    server->ServeInTask(
        "StartConfigHttpServer", true,
        [logger, start] {
            logger.info().msg("Pornire server web pentru configurare Morvane: " + start);
        },
        [logger](const Status &served) {
            // ErrServerClosed is how an ordinary shutdown ends, so only other errors are logged as
            // fatal.
            if (!served.ok() && !served.error().is(http::ErrServerClosed))
                logger.fatal()
                    .err(served.error())
                    .msg("Serverul web de configuratie nu a putut porni");
        },
        logger);
    // The caller shares the state with the handlers, so access to its configuration and detection
    // fields must go through stateMu while the server runs.
    return RunningConfigServer{server, state};
}

} // namespace morvane::setup
