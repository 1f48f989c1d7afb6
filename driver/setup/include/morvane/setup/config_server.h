// The configuration web server on port 8585: the configuration page, the first-run wizard, the
// device detection endpoints, the cloud endpoint and the static files of the pages. Every request
// passes the request guard first (config_guard.h). The server runs only in a -start-config run,
// where the driver opens no device link of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/config/config.h"
#include "morvane/core/json.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/http/request.h"
#include "morvane/http/router.h"
#include "morvane/http/server.h"
#include "morvane/setup/detection.h"
#include "morvane/web/page_template.h"

namespace morvane::setup {

inline constexpr int kConfigServerPort = 8585;
// The pause between a page that ends the server and the end of the process, so that the page
// reaches the browser first.
inline constexpr std::chrono::seconds kConfigExitDelay{1};
// How long a detection or verification waits for the device lock after its first try.
inline constexpr std::chrono::seconds kDetectionLockWait{3};
// The most the form of the pages may post, and the most a detection request may carry.
inline constexpr size_t kFormBodyLimit = 1 << 20;
inline constexpr size_t kDetectionBodyLimit = 16384;
inline constexpr size_t kCloudBodyLimit = 4096;

inline constexpr const char *kDriverVersion = "2.0.1";
inline constexpr const char *kLauncher = "PORNESTE_MORVANE.sh";
inline constexpr const char *kConfigLauncher = "scurtaturi/start_web_config_local.sh";
inline constexpr const char *kIndividualUsage = "./morvane <bon.inp>";
inline constexpr const char *kDeviceBusyText =
    "Casa de marcat este folosita de alt driver Morvane pornit pe acest calculator. Opriti-l "
    "inainte de a rula comanda sau trimiteti comanda din Cloud.";

using SaveConfigFunction = std::function<Status(const Config &)>;
using ExitFunction = std::function<void(int code)>;

// The cloud's part of "/api/config/cloud": it answers the request itself, working on `cfg`, a
// copy of the server's configuration whose cloud section the endpoint keeps afterwards, and
// saving through `save`, which writes the server's configuration with the cloud section it is
// given.
using CloudConfigureFunction =
    std::function<void(http::ResponseWriter &w, http::Request &r, Config &cfg,
                       const SaveConfigFunction &save, const Logger &logger)>;

// The cloud tab's conditions.
struct CloudRequirementStatus {
    bool Datecs = false;
    bool RunMode = false;
    bool Ready = false;
    bool Enrolled = false;
};
CloudRequirementStatus cloudRequirementStatus(const Config *cfg);

// What the configuration page shows.
struct PageData {
    ::morvane::Config Config;
    std::string DriverVersion = kDriverVersion;
    CloudRequirementStatus CloudRequirements;
    std::string CloudAccountURL;
    std::string Message;
    std::string MessageType; // "success", "danger" or "warning"
    bool FromSetup = false;
};

// What the wizard page shows.
struct setupPageData {
    ::morvane::Config Config;
    std::string DriverVersion = kDriverVersion;
    std::optional<::morvane::setup::DetectedDevice> DetectedDevice;
    std::string DetectionError;
    bool Completed = false;
    bool Closed = false;
    std::string RunMode;
    std::string Launcher;
    std::string ConfigLauncher;
    std::string IndividualUsage;
    std::string Message;
};

// The wizard's port: trimmed, and "tcp://" put before an address with one ":" and no scheme.
std::string normalizeSetupPort(std::string_view text);

// "resident", "embedded" or "individual".
std::string runModeOf(const Config &cfg);

// The JSON reply of the API: compact JSON and a line feed, "<", ">" and "&" escaped.
void writeConfigJSON(http::ResponseWriter &w, int status, const Json &value);
// {"error": text}.
void writeConfigError(http::ResponseWriter &w, int status, std::string_view text);

// The page that follows "save_exit".
void renderExitPage(http::ResponseWriter &w);

// The server's state, shared by every handler.
class HttpConfigServer {
public:
    // Held for the whole request by the page handler and the cloud endpoint.
    std::mutex cloudMu;
    // The one configuration; its contents are replaced in place, the object stays.
    ::morvane::Config *Config = nullptr;
    web::PageTemplate Tmpl;
    web::PageTemplate SetupTmpl;
    ::morvane::Logger Logger;
    bool InitialSetup = false;
    std::optional<DetectedDevice> InitialDetectedDevice;
    std::string InitialDetectionError;
    SaveConfigFunction SaveConfig;
    // How the server's owner ends the run with an exit code; always given.
    ExitFunction Exit;
    // Empty until the cloud connection fills it.
    CloudConfigureFunction CloudConfigure;

    // The waits, shortened by tests.
    std::chrono::milliseconds exitDelay = kConfigExitDelay;
    std::chrono::milliseconds detectionLockWait = kDetectionLockWait;
    std::chrono::steady_clock::duration detectionLimit = kDetectionLimit;
    std::chrono::milliseconds serialProbeLimit = kSerialProbeLimit;

    // Guards the contents of *Config and the three wizard fields for the short moments they
    // are read or replaced; requests that do not hold cloudMu (detection, wizard) meet there.
    mutable std::mutex stateMu;
    ::morvane::Config snapshot() const;
    void replaceConfig(const ::morvane::Config &next);

    // Route "/".
    void ConfigHandler(http::ResponseWriter &w, http::Request &r);
    void homepage(http::ResponseWriter &w, http::Request &r);
    void saveHandler(http::ResponseWriter &w, http::Request &r);
    void handleReset(http::ResponseWriter &w, bool fromSetup);
    void render(http::ResponseWriter &w, PageData page);

    // Routes "/setup" and "/setup/close".
    void setupHandler(http::ResponseWriter &w, http::Request &r);
    void completeSetup(http::ResponseWriter &w, http::Request &r);
    void renderSetupValidationError(http::ResponseWriter &w, const ::morvane::Config &cfg,
                                    const std::string &message, const std::string &runMode);
    void closeSetupHandler(http::ResponseWriter &w, http::Request &r);
    void renderSetup(http::ResponseWriter &w, const setupPageData &page);

    // Routes "/api/config/...".
    void serialPortsHandler(http::ResponseWriter &w, http::Request &r);
    void detectDeviceHandler(http::ResponseWriter &w, http::Request &r);
    void detectNetworkHandler(http::ResponseWriter &w, http::Request &r);
    void verifyDeviceHandler(http::ResponseWriter &w, http::Request &r);
    void cloudHandler(http::ResponseWriter &w, http::Request &r);

    // Saves through SaveConfig, or to "config.json" without one.
    Status save(const ::morvane::Config &cfg) const;
    // Calls Exit with exit code 0 after the exit delay, in a task of its own.
    void exitLater(bool logUserRequest);

    // The exit tasks; the server's state owns them, and its end waits for them.
    TaskGroup exitTasks;
};

// The route table of the server.
std::shared_ptr<http::Router> routes(const std::shared_ptr<HttpConfigServer> &s);

// Makes the server's state: parses both templates (their failures are the fatal texts).
Result<std::shared_ptr<HttpConfigServer>>
NewHttpConfigServer(Config &cfg, bool initialSetup, std::optional<DetectedDevice> detected,
                    std::string detectionError, const Logger &logger);

struct ConfigServerOptions {
    // 0 lets the system choose (tests); the guard then takes the port the request reached.
    int port = kConfigServerPort;
    SaveConfigFunction save;
    CloudConfigureFunction cloudConfigure;
};

struct RunningConfigServer {
    std::shared_ptr<http::Server> server;
    std::shared_ptr<HttpConfigServer> state;
    Status Shutdown(std::chrono::milliseconds limit) const { return server->Shutdown(limit); }
};

// The read and write time-outs of the server: the connection time-out plus 10 s, and that or
// 25 s, whichever is longer, so that a detection bounded at 20 s can still answer.
struct ConfigServerTimeouts {
    std::chrono::milliseconds read;
    std::chrono::milliseconds write;
};
ConfigServerTimeouts configServerTimeouts(int64_t connTimeoutSeconds);

// The start text: "http://127.0.0.1:8585", and for a public server the network address hint
// and whether the network needs the HTTP API's credentials.
std::string configServerStartText(const Config &cfg, bool publicServer, int port);

// Starts the server in a task of its own and returns at once. A template that does not parse
// and a port that cannot be listened on end the driver with a fatal record. The page actions
// that end the server ("save_exit", the wizard's close) call `exit` with their exit code.
RunningConfigServer StartConfigHttpServer(Config &cfg, bool publicServer, bool initialSetup,
                                          std::optional<DetectedDevice> detected,
                                          std::string detectionError, const Logger &logger,
                                          ExitFunction exit, ConfigServerOptions options = {});

} // namespace morvane::setup
