// The detection endpoints of the configuration server: the serial port list, the search on the
// serial ports, the search in the local network and the check of one connection.
#include "morvane/core/discard.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/device/device_lock.h"
#include "morvane/setup/config_server.h"
#include "morvane/setup/network_detection.h"
#include "morvane/setup/serial_ports.h"

namespace morvane::setup {

namespace {

// Shared by the body checks below. The handlers answer 400 with a text of their own, so this
// wording doesn't reach the client.
const Error ErrBadBody("invalid request body");

// The one JSON object of a request body. An empty body is none when `required` is false; null
// reads as an object without members.
Result<std::optional<JsonNode>> requestObject(const http::Request &r, bool required) {
    // Tested first, because a body cut short could look empty or still begin with a complete JSON
    // value.
    if (!r.BodyComplete)
        return ErrBadBody;
    if (trimSpace(r.Body).empty()) {
        if (required)
            return ErrBadBody;
        return std::optional<JsonNode>();
    }
    auto first = ParseFirstJson(r.Body);
    if (!first.ok())
        return first.error();
    // Applies even when `required` is true: that flag refuses a blank body, not the word null. The
    // callers then keep their default options, as they would for "{}".
    if (first->value.isNull())
        return std::optional<JsonNode>();
    if (first->value.kind != JsonKind::Object)
        return ErrBadBody;
    return std::optional<JsonNode>(std::move(first->value));
}

// A missing or null member leaves `into` untouched, so the default set by the caller stands. A
// value that can't be read as text is returned as an error.
Status readText(const JsonNode &o, std::string_view key, std::string &into) {
    const JsonNode *v = o.member(key);
    if (!v || v->isNull())
        return {};
    into = TRY(JsonToString(*v));
    return {};
}

// Turns the body into options, with each member optional. The two loggers and the probe limit are
// not taken from the request; the handlers set those.
Result<DeviceDetectionOptions> detectionRequest(const http::Request &r, bool required) {
    DeviceDetectionOptions options;
    auto body = TRY(requestObject(r, required));
    if (!body)
        return options;
    TRY(readText(*body, "preferred_port", options.PreferredPort));
    TRY(readText(*body, "equipment_type", options.EquipmentType));
    if (const JsonNode *v = body->member("baud_rate"); v && !v->isNull())
        options.BaudRate = TRY(JsonToUint(*v, UINT64_MAX, "uint"));
    return options;
}

Result<NetworkDetectionOptions> networkRequest(const http::Request &r) {
    NetworkDetectionOptions options;
    auto body = TRY(requestObject(r, false));
    if (!body)
        return options;
    TRY(readText(*body, "network", options.Network));
    // The bounds only make the cast to int lossless; they are those of int, not those of a TCP
    // port.
    if (const JsonNode *v = body->member("tcp_port"); v && !v->isNull())
        options.Port = static_cast<int>(TRY(JsonToInt(*v, INT32_MIN, INT32_MAX, "int")));
    return options;
}

// On a mismatch it has already sent the complete 405 reply, so the caller must return without
// writing anything. Allow is set first because writeConfigError sends the headers.
bool onlyMethod(http::ResponseWriter &w, const http::Request &r, const char *method) {
    if (r.Method == method)
        return true;
    w.Header().Set("Allow", method);
    writeConfigError(w, 405, "Metoda nu este permisa.");
    return false;
}

// The device lock as the command-line detection takes it: a try at once, then for at most the
// wait. A probe must not talk to a device another driver is using.
std::optional<LockFile> takeDeviceLock(const Context &ctx, std::chrono::milliseconds wait) {
    LockFile lock(device::kDeviceLockFile);
    auto taken = device::waitForLock(ctx, lock, wait);
    // An error and a wait that ran out give the same empty result, so the handlers report both as
    // a busy device. A returned lock is held, and the caller has to release it.
    if (!taken.ok() || !*taken)
        return std::nullopt;
    return lock;
}

// The logger is captured by value, so the callback doesn't depend on the lifetime of the reference
// passed in.
DetectionLog infoLog(const Logger &log) {
    return [log](const std::string &line) { log.info().msg(line); };
}

DetectionLog debugLog(const Logger &log, std::string prefix) {
    return [log, prefix](const std::string &line) { log.debug().msg(prefix + line); };
}

} // namespace

void HttpConfigServer::serialPortsHandler(http::ResponseWriter &w, http::Request &r) {
    if (!onlyMethod(w, r, "GET"))
        return;
    auto ports = ListSerialPorts();
    if (!ports.ok()) {
        Logger.warn().err(ports.error()).msg("Porturile seriale nu au putut fi enumerate");
        return writeConfigError(
            w, 500, "Porturile seriale nu au putut fi enumerate: " + ports.error().text());
    }
    JsonArray list;
    for (const auto &p : *ports)
        list.emplace_back(p);
    ::morvane::Config cfg = snapshot();
    // With no ports found the reply is still 200 with an empty "ports" array, and
    // "configured_port" is "" when there is no device section.
    writeConfigJSON(
        w, 200,
        Json::object({{"ports", Json::array(std::move(list))},
                      {"configured_port", cfg.Echipament ? cfg.Echipament->Port : ""}}));
}

// Searches while holding the device lock and answers with the device found. A busy device and a
// failed search both give 404, with the reason in the "error" member.
void HttpConfigServer::detectDeviceHandler(http::ResponseWriter &w, http::Request &r) {
    if (!onlyMethod(w, r, "POST"))
        return;
    // The body may be left out; the search then runs with the default options.
    auto options = detectionRequest(r, false);
    if (!options.ok())
        return writeConfigError(w, 400, "Cererea de detectare nu este valida.");
    // One deadline covers both the wait for the lock and the search, so time spent waiting
    // shortens the search.
    Context ctx = Context::WithTimeout(r.ctx, detectionLimit);
    Logger.info().msg("Pornire detectare echipament fiscal");
    auto lock = takeDeviceLock(ctx, detectionLockWait);
    if (!lock) {
        ctx.cancel();
        Logger.warn().msg("Detectarea echipamentului fiscal a esuat: " +
                          std::string(kDeviceBusyText));
        return writeConfigError(w, 404, kDeviceBusyText);
    }
    options->InfoLog = infoLog(Logger);
    options->DebugLog = debugLog(Logger, "[DEBUG-device-detection] ");
    options->SerialProbeLimit = serialProbeLimit;
    auto device = DetectFiscalDevice(ctx, *options);
    // Released before the reply is written, so a slow client doesn't keep the device from another
    // driver.
    Discard(lock->unlock(), "a lock that does not release goes with its descriptor");
    ctx.cancel();
    if (!device.ok()) {
        Logger.warn().err(device.error()).msg("Detectarea echipamentului fiscal a esuat");
        return writeConfigError(w, 404, device.error().text());
    }
    {
        std::lock_guard state(stateMu);
        // Only during the initial setup is the result kept as the wizard's detected device, and an
        // earlier error is then cleared. A failed search changes neither field.
        if (InitialSetup) {
            InitialDetectedDevice = *device;
            InitialDetectionError.clear();
        }
    }
    Logger.info()
        .str("port", device->Port)
        .str("equipment_type", device->EquipmentType)
        .u64("baud_rate", device->BaudRate)
        .str("serial_number", device->SerialNumber)
        .msg("Echipament fiscal detectat");
    writeConfigJSON(w, 200, ToJson(*device));
}

// Answers with a list, since several devices may reply. An empty list from a successful search is
// a 200, while an error of the search is a 404.
void HttpConfigServer::detectNetworkHandler(http::ResponseWriter &w, http::Request &r) {
    if (!onlyMethod(w, r, "POST"))
        return;
    auto options = networkRequest(r);
    if (!options.ok())
        return writeConfigError(w, 400, "Cererea de cautare in retea nu este valida.");
    Context ctx = Context::WithTimeout(r.ctx, detectionLimit);
    ::morvane::Config cfg = snapshot();
    // Taken from the server's own configuration, not from the request; "" stands for no device
    // section.
    options->ConfiguredPort = cfg.Echipament ? cfg.Echipament->Port : "";
    Logger.info()
        .str("network", options->Network)
        .i64("tcp_port", options->Port)
        .msg("Pornire cautare casa in retea");
    options->InfoLog = infoLog(Logger);
    options->DebugLog = debugLog(Logger, "[DEBUG-network-detection] ");
    auto devices = DetectFiscalDevicesTCP(ctx, *options);
    ctx.cancel();
    if (!devices.ok()) {
        Logger.warn().err(devices.error()).msg("Cautarea casei in retea a esuat");
        return writeConfigError(w, 404, devices.error().text());
    }
    JsonArray list;
    for (const auto &d : *devices)
        list.push_back(ToJson(d));
    writeConfigJSON(w, 200, Json::object({{"devices", Json::array(std::move(list))}}));
}

// Tests the one connection described in the body, which therefore can't be blank. Success and
// failure are both stored in the shared state, so the outcome outlives this reply.
void HttpConfigServer::verifyDeviceHandler(http::ResponseWriter &w, http::Request &r) {
    if (!onlyMethod(w, r, "POST"))
        return;
    auto options = detectionRequest(r, true);
    if (!options.ok())
        return writeConfigError(w, 400, "Configuratia conexiunii nu este valida.");
    Context ctx = Context::WithTimeout(r.ctx, detectionLimit);
    // Records the text and then answers 422. The inner block gives stateMu back before the write,
    // so a slow client can't block the other users of the state.
    auto failed = [&](const std::string &text) {
        {
            std::lock_guard state(stateMu);
            InitialDetectionError = text;
        }
        writeConfigError(w, 422, text);
    };
    auto lock = takeDeviceLock(ctx, detectionLockWait);
    if (!lock) {
        ctx.cancel();
        // A busy device goes through `failed` too, so it is also stored as the last detection
        // error.
        return failed(kDeviceBusyText);
    }
    options->SerialProbeLimit = serialProbeLimit;
    auto device = VerifyFiscalDevice(ctx, *options);
    Discard(lock->unlock(), "a lock that does not release goes with its descriptor");
    ctx.cancel();
    if (!device.ok())
        return failed(device.error().text());
    {
        // Device and error change under one lock, so a reader holding stateMu never sees the new
        // device beside the old error. Unlike detectDeviceHandler, this doesn't depend on
        // InitialSetup.
        std::lock_guard state(stateMu);
        InitialDetectedDevice = *device;
        InitialDetectionError.clear();
    }
    writeConfigJSON(w, 200, ToJson(*device));
}

} // namespace morvane::setup
