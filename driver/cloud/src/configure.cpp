/*
 * Carries out a web page's request to enroll the device in Cloud, switch Cloud on or off, or
 * restore an earlier enrollment. Configure checks access, size and form, then lets
 * updateConfiguration work on a copy of the live configuration. The copy is saved first and only
 * then replaces the live one, so a failure on the way leaves the running settings unchanged.
 * Refusals and failures come back as a JSON error with status 403, 400 or 500.
 * enrollmentDeviceInfo gathers the device's data for an enrollment while holding the device lock
 * file.
 */
#include "morvane/cloud/configure.h"

#include <arpa/inet.h>

#include <chrono>

#include "morvane/cloud/client.h"
#include "morvane/cloud/enrollment.h"
#include "morvane/cloud/keys.h"
#include "morvane/core/discard.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/device/config_settings.h"
#include "morvane/device/device_lock.h"
#include "morvane/util/crypto.h"
#include "morvane/util/https_client.h"
#include "record_fields.h"

namespace morvane::cloud {

namespace {

constexpr std::chrono::seconds kConfigureTimeout{60};
constexpr const char *kAccessDenied = "Acces nepermis la configurarea Cloud.";
constexpr const char *kInvalidRequest = "Cerere Cloud invalidă.";
constexpr const char *kSaveFailed = "Configurația nu poate fi salvată. Ștergeți dispozitivul din "
                                    "contul web și reluați înrolarea cu un cod nou.";

// The page's request.
struct configurationForm {
    std::string action;
    std::string code;
    bool enabled = false;
    std::string uuid;

    static Result<configurationForm> decode(const JsonNode &node) {
        configurationForm f;
        return detail::FieldReader(node, "cloud.configurationForm")
            .text("action", f.action)
            .text("code", f.code)
            .flag("enabled", f.enabled)
            .text("uuid", f.uuid)
            .finish(f);
    }
};

// Answers must not be cached, since they tell the current state. If the object cannot be written
// as JSON the body is an empty object, so the page still gets valid JSON.
ConfigurationResponse configurationResponse(int status, Json object) {
    ConfigurationResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    r.body = WriteJson(object).valueOr("{}") + "\n";
    return r;
}

ConfigurationResponse failure(int status, const std::string &text) {
    return configurationResponse(status, Json::object({{"error", text}}));
}

// The address of "host:port" or "[v6]:port" is a loopback IP address.
bool loopbackPeer(std::string_view remote) {
    // Cuts the port off: "[::1]:8080" becomes "::1" and "localhost:80" becomes "localhost", which
    // is then refused because names are not resolved. An IPv6 address without brackets loses its
    // last group at the colon, so it has to come in brackets.
    std::string host(remote);
    if (startsWith(host, "[")) {
        size_t end = host.find(']');
        // A missing "]" gives an empty host, which neither parse below accepts.
        host = end == std::string::npos ? std::string() : host.substr(1, end - 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    in_addr v4{};
    // The whole 127 block counts, not just its first address. ntohl brings the first octet to the
    // top, so 0x7f000001 shifted by 24 gives 127.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    // A dual-stack socket shows an IPv4 peer as ::ffff:a.b.c.d; byte 12 is the first octet of that
    // IPv4 address.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The user name and password of a "Basic" Authorization header.
std::optional<std::pair<std::string, std::string>> basicCredentials(const std::string &header) {
    constexpr std::string_view kPrefix = "Basic ";
    // The scheme name is compared without regard to case, as HTTP requires.
    if (header.size() < kPrefix.size() || !equalFold(header.substr(0, kPrefix.size()), kPrefix))
        return std::nullopt;
    auto decoded = Base64Decode(std::string_view(header).substr(kPrefix.size()));
    if (!decoded.ok())
        return std::nullopt;
    // The first colon splits the pair, so a password may contain colons: "ana:x:y" gives "ana" and
    // "x:y".
    size_t colon = decoded->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// The HTTP API's credentials, both set (blanks alone count as unset), compared in a time that
// does not tell where a guess went wrong.
bool carriesApiCredentials(const ConfigurationRequest &request, const Config &cfg) {
    // The sections must exist before the comparisons below read the user name and password through
    // cfg.Rulare.
    if (!cfg.Rulare || !cfg.Echipament || !cfg.General || !cfg.IsHTTPBasicAuthPresent())
        return false;
    auto given = request.authorization ? basicCredentials(*request.authorization) : std::nullopt;
    if (!given)
        return false;
    // Both comparisons are made before their results are combined, so a wrong user name does not
    // skip the password's check.
    bool user = util::SameSecret(given->first, cfg.Rulare->HTTPUsername);
    bool password = util::SameSecret(given->second, cfg.Rulare->HTTPPassword);
    return user && password;
}

// Checks what can be known from the form, the configuration and the local key files, so a hopeless
// request fails before the device is read.
Status validateConfigurationForm(const configurationForm &form, const Config &cfg) {
    const std::string &action = form.action;
    if (action != "enroll" && action != "toggle" && action != "restore")
        return Error("actiune Cloud necunoscuta");
    if (action == "enroll" && trimSpace(form.code).empty())
        return Error("introduceti codul temporar");
    // An active enrollment is not replaced directly; it has to be switched off first.
    if (action == "enroll" && cfg.Cloud.Active && ValidUUID(cfg.Cloud.EnrollmentUUID))
        return Error("dezactivati Cloud inainte de o inrolare noua");
    if (action == "restore" && !ValidUUID(trimSpace(form.uuid)))
        return Error("UUID-ul de inrolare nu este valid");
    if (action == "toggle" && !ValidUUID(cfg.Cloud.EnrollmentUUID))
        return Error("inrolati mai intai echipamentul");
    // Switching off never gets here, so this asks for a loadable key only when Cloud is being
    // switched on.
    if (action == "toggle")
        TRY(LoadKey(KeyPath(kConfigFileName)));
    // Either key will do: the one in use or the one still pending. The restore is refused only
    // when neither loads.
    if (action == "restore" && !LoadKey(KeyPath(kConfigFileName)).ok() &&
        !LoadKey(PendingKeyPath(kConfigFileName)).ok())
        return Error("cheia Cloud locala nu mai este disponibila; folositi un cod nou de inrolare");
    return okStatus();
}

// Carries out the page's action on the copy; gives the warning of the action.
Result<std::string> updateConfiguration(const Context &ctx, Config &cfg,
                                        const DeviceInfoFunction &deviceInfo,
                                        const configurationForm &form, const Logger &logger) {
    // Switching off comes before the validation and the device read, so it works with a busy
    // device or a lost key.
    if (form.action == "toggle" && !form.enabled) {
        cfg.Cloud.Active = false;
        return std::string();
    }
    TRY(validateConfigurationForm(form, cfg));
    // Every remaining action, switching on included, needs the device free and readable.
    auto request = TRY(deviceInfo(ctx, cfg, form.action == "enroll"));
    if (form.action == "restore")
        return RestoreEnrollment(ctx, cfg, trimSpace(form.uuid), request, logger);
    if (form.action == "toggle") {
        cfg.Cloud.Active = true;
        return std::string();
    }
    return Enroll(ctx, cfg, form.code, std::move(request), logger);
}

} // namespace

// The method, the header value and the origin have to fit whoever asks; after that the caller must
// be on this machine or carry the API credentials.
bool allowConfiguration(const ConfigurationRequest &request, const Config &cfg) {
    if (request.method != "POST" || request.configHeader != std::optional<std::string>("1"))
        return false;
    if (request.origin) {
        auto origin = util::ParseUrl(*request.origin);
        if (!origin.ok())
            return false;
        std::string host = origin->port.empty() ? origin->host : origin->host + ":" + origin->port;
        if (host != request.host)
            return false;
    }
    return loopbackPeer(request.remoteAddr) || carriesApiCredentials(request, cfg);
}

ConfigurationResponse Configure(const ConfigurationRequest &request, Config &live,
                                const SaveFunction &save, const DeviceInfoFunction &deviceInfo,
                                const Logger &logger) {
    if (!allowConfiguration(request, live))
        return failure(403, kAccessDenied);
    // The size is checked before parsing, so an oversized body is never decoded.
    if (request.body.size() > kConfigurationBodyLimit)
        return failure(400, kInvalidRequest);
    auto first = ParseFirstJson(request.body);
    auto form = first.ok() ? configurationForm::decode(first->value)
                           : Result<configurationForm>(first.error());
    if (!form.ok())
        return failure(400, kInvalidRequest);

    Config copy = live;
    // Kept to tell, after a failed save, whether this request produced a new enrollment.
    std::string enrolledBefore = copy.Cloud.EnrollmentUUID;
    // One limit of 60 seconds covers the whole action, the wait for the device included.
    Context ctx = Context::WithTimeout(request.ctx, kConfigureTimeout);
    auto warning = updateConfiguration(ctx, copy, deviceInfo, *form, logger);
    ctx.cancel();
    // The action's own error text is shown to the page. Nothing has been saved, and the changes
    // made to the copy are dropped.
    if (!warning.ok())
        return failure(400, warning.error().text());

    // Without a save function the copy is written to the default configuration file.
    Status saved = save ? save(copy) : copy.SaveTo(kConfigFileName);
    if (!saved.ok()) {
        std::string text = kSaveFailed;
        // The server already holds the new enrollment and the key file its key: with the UUID
        // the user can restore it once the configuration can be saved again.
        if (form->action == "enroll" && copy.Cloud.EnrollmentUUID != enrolledBefore)
            text += " UUID-ul noii înrolări este " + copy.Cloud.EnrollmentUUID +
                    "; cu el puteți restaura înrolarea după ce configurația poate fi salvată.";
        return failure(500, text);
    }
    // Live settings change only after the save succeeded, so memory does not run ahead of the
    // file.
    live = copy;
    JsonObject result = {{"active", live.Cloud.Active},
                         {"enrollmentUUID", live.Cloud.EnrollmentUUID}};
    if (!warning->empty())
        result.emplace_back("warning", *warning);
    return configurationResponse(200, Json(std::move(result)));
}

// Once the lock is taken, each way out has to release it, and once the link is open, each way out
// has to close it.
Result<EnrollmentRequest> enrollmentDeviceInfo(const Context &ctx, const Config &cfg,
                                               bool initialCursor, const Logger &logger) {
    LockFile lock(device::kDeviceLockFile);
    auto taken = device::waitForLock(ctx, lock, std::chrono::seconds(cfg.GetConnectionTimeout()));
    if (!taken.ok())
        return taken.error();
    // Here there was no error, but the lock was not obtained within the connection timeout.
    if (!*taken)
        return Error("casa este ocupata; reincercati dupa finalizarea operatiei");
    auto link = device::ReadWriteCloserConn::NewClient(device::SettingsFromConfig(cfg), logger);
    if (!link.ok()) {
        UnlockFile(lock, logger);
        return link.error();
    }
    auto info = device::RetriveDeviceInformation(**link, cfg);
    UnlockFile(lock, logger);
    // A successful read may still hold no information, so both the status and the pointer are
    // tested before use.
    if (!info.ok() || !*info) {
        Discard((*link)->Close(), "the enrollment fails all the same");
        if (!info.ok())
            return info.error();
        return Error("informatiile echipamentului nu sunt disponibile");
    }
    auto request = BuildCloudEnrollmentRequest(ctx, link->get(), info->get(), cfg, initialCursor);
    Discard((*link)->Close(), "the request is built; the device is not needed again");
    return request;
}

} // namespace morvane::cloud
