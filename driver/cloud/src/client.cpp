/*
 * Sends signed JSON requests to the cloud service and gives back an answer's body only after its
 * signature was verified. NewClient checks the address and builds two HTTP clients, one for
 * ordinary calls and one with the upload timeout. postJson encodes and hands over to postBytes,
 * which enforces the size limit and may repeat a call; post signs, sends and verifies. Every
 * verified answer can correct the shared clock offset, which dates the next signature. Refusals
 * become an HTTPError with a readable text.
 */
#include "morvane/cloud/client.h"

#include <charconv>
#include <mutex>
#include <set>

#include "morvane/core/text.h"
#include "morvane/settings.h"

namespace morvane::cloud {

const Error ErrClockSkew("Ora calculatorului diferă prea mult de ora serverului Morvane. Reglați "
                         "data și ora calculatorului și încercați din nou.");
const Error ErrTooManyRequests(
    "Prea multe cereri către serverul Morvane. Încercați din nou peste un minut.");
const Error ErrRequestTooLarge("cloud request exceeds 2 MiB");
const Error ErrResponseOutsideWindow("cloud response timestamp outside allowed window");
const Error ErrUnsignedResponse("raspunsul serverului Cloud nu are semnatura asteptata");

namespace {

constexpr std::string_view kApiPrefix = "/driver_api/v1";

struct CodeText {
    std::string_view code;
    std::string_view text;
};
constexpr CodeText kFriendlyTexts[] = {
    {"device_unknown", "Seria casei conectate diferă de seria înrolată în Cloud. Înrolați casa "
                       "nouă din contul web."},
    {"request_replayed", "Cererea Cloud a fost deja procesată. Încercați din nou cu un cod nou "
                         "dacă problema persistă."},
    {"invalid_signature", "Semnătura cererii Cloud nu a putut fi verificată. Reporniți driverul "
                          "și încercați din nou."},
    {"invalid_enrollment", "Datele pentru înrolare sunt invalide. Verificați codul temporar și "
                           "configurația echipamentului."},
    {"storage_unavailable",
     "Serviciul Cloud nu este disponibil momentan. Încercați din nou mai târziu."},
    {"invalid_enrollment_code",
     "Codul temporar de înrolare este invalid, expirat sau a fost deja folosit. Generați un cod "
     "nou din Cloud și încercați din nou."},
};

bool isLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

// A proxy text that does not parse is reported once per text, however many clients are made.
void reportUnusableProxy(const std::string &proxy, const Error &why, const Logger &logger) {
    // Shared by the whole process, so the same bad text stays reported when further clients are
    // made. The lock covers only the set, not the logging.
    static std::mutex mu;
    static std::set<std::string> reported;
    {
        std::lock_guard lock(mu);
        if (!reported.insert(proxy).second)
            return;
    }
    logger.warn().err(why).msg("Cloud: adresa proxy din configuratie nu poate fi folosita; "
                               "conexiunea Cloud se face fara proxy");
}

std::string userAgent(const std::string &enrollment) {
    return std::string("Morvane/") + settings::kVersion +
           " (data-driver; enrollment=" + (enrollment.empty() ? "unassigned" : enrollment) + ")";
}

} // namespace

// --- errors ---

std::string friendlyHTTPErrorMessage(std::string_view code) {
    if (code == "clock_skew")
        return ErrClockSkew.text();
    // Kept out of the constant table because the support address is known only at run time.
    if (code == "enrollment_conflict")
        return "Serialul dispozitivului este deja înrolat în Cloud, pe alt dispozitiv. Dacă nu "
               "l-ați înrolat dumneavoastră, contactați " +
               CloudServiceInUse().supportEmail + ".";
    for (const auto &entry : kFriendlyTexts)
        if (entry.code == code)
            return std::string(entry.text);
    return {};
}

// The server's message is used unless it is empty or only repeats the code; then the friendly text
// steps in. Status 503 with code and message both "storage_unavailable" gives "cloud HTTP 503
// (storage_unavailable): " and the Romanian sentence. A code without a text leaves only the head.
std::string HTTPError::Text() const {
    std::string text = trimSpaceCopy(Message);
    if (text.empty() || text == Code)
        text = friendlyHTTPErrorMessage(Code);
    std::string head = "cloud HTTP " + std::to_string(Status) + " (" + Code + ")";
    return text.empty() ? head : head + ": " + text;
}

Error HTTPError::toError() const {
    // With ErrClockSkew as the cause, callers can test for a wrong clock with is() and still reach
    // the status and code through AsHTTPError.
    if (Code == "clock_skew")
        return Error::withDetail(Text(), *this, ErrClockSkew);
    return Error::withDetail(Text(), *this);
}

const HTTPError *AsHTTPError(const Error &err) { return err.as<HTTPError>(); }

Error decodeHTTPError(int status, std::string_view body) {
    HTTPError e;
    e.Status = status;
    auto api = DecodeRecord<APIError>(body);
    // A body that is not a valid error record still yields an HTTPError with the real status, so
    // callers can go on testing that.
    if (!api.ok()) {
        e.Code = "invalid_error_response";
        return e.toError();
    }
    e.Code = api->code;
    e.Message = api->message;
    e.Acknowledgement = api->acknowledgement;
    return e.toError();
}

// --- the request client of a configuration ---

util::HttpsClient HTTPClient(const Config &cfg, const Logger &logger) {
    util::HttpsClientOptions o;
    o.totalTimeout = kRequestTimeout;
    o.proxy = util::HttpsProxy::environment();
    std::string proxy = cfg.General ? trimSpaceCopy(cfg.General->HttpProxy) : std::string();
    if (!proxy.empty()) {
        // A configured proxy that passes validation takes precedence over the one from the
        // environment.
        auto url = validateProxyAddressAndReturnUrl(proxy);
        if (url.ok())
            o.proxy = util::HttpsProxy::fixed(url->text);
        else
            reportUnusableProxy(proxy, url.error(), logger);
    }
    return util::HttpsClient(o);
}

// --- the client ---

Result<std::shared_ptr<Client>> Client::NewClient(Options options) {
    auto url = TRY_WRAP(util::ParseUrl(options.service.baseUrl), "cloud URL");
    if (url.host.empty() || url.hasUserInfo || url.hasQuery || url.hasFragment)
        return Error("invalid cloud URL");
    // Plain http is accepted for the two loopback names alone, as a local fake server needs.
    if (url.scheme != "https" && !(url.scheme == "http" && isLoopbackHost(url.host)))
        return Error("cloud requires HTTPS");

    auto c = std::shared_ptr<Client>(new Client());
    c->scheme_ = url.scheme;
    c->hostPort_ = url.port.empty() ? url.host : url.host + ":" + url.port;
    c->signedHost_ = options.service.signedHost;
    util::HttpsClientOptions o =
        options.http ? options.http->options() : util::HttpsClientOptions{};
    // Options taken over from a given client keep their own total timeout; only a client built
    // from defaults gets this one.
    if (!options.http)
        o.totalTimeout = kRequestTimeout;
    // Redirects are never followed by the wrapper: a 3xx answer is the answer. Bodies come
    // decompressed, and are cut one byte past the limit so that an over-long one shows.
    o.acceptCompressed = true;
    o.maxBodyBytes = kMaxBodyBytes + 1;
    if (!options.service.testCaFile.empty())
        o.testCaFile = options.service.testCaFile;
    if (!options.service.testResolve.empty())
        o.testResolve = options.service.testResolve;
    c->http_ = util::HttpsClient(o);
    // http_ is already built, so this changes the upload client alone. A total timeout of zero is
    // kept for uploads as well.
    if (o.totalTimeout.count() > 0)
        o.totalTimeout = kUploadTimeout;
    c->upload_ = util::HttpsClient(o);
    c->key_ = std::move(options.privateKey);
    c->device_ = std::move(options.enrollmentUuid);
    c->serial_ = std::move(options.serial);
    c->responseKey_ = options.responseKey ? *options.responseKey : options.service.responseKey;
    c->clock_ = options.clock ? options.clock : &RealClock();
    return c;
}

SysTime Client::serverNow() const {
    return clock_->systemNow() + std::chrono::nanoseconds(clockOffset_.load());
}

std::chrono::nanoseconds Client::ClockOffset() const {
    return std::chrono::nanoseconds(clockOffset_.load());
}

// Stores how far the server is ahead of the local clock: a timestamp of 1000 s against a local 940
// s gives +60 s, which serverNow then adds. A missing header or one that is not wholly a number
// leaves the old offset in place.
void Client::updateClock(const util::HttpsResponse &response) {
    auto text = response.header("X-Morvane-Response-Timestamp");
    int64_t secs = 0;
    if (!text)
        return;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
    if (ec != std::errc() || end != text->data() + text->size())
        return;
    auto offset = std::chrono::seconds(secs) - clock_->systemNow().time_since_epoch();
    clockOffset_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(offset).count());
}

Result<std::string> Client::postJson(const Context &ctx, std::string_view path,
                                     const Json &request) {
    auto body = TRY_WRAP(EncodeRecord(request), "encode cloud request");
    return postBytes(ctx, http_, path, body);
}

Result<std::string> Client::postBytes(const Context &ctx, const util::HttpsClient &http,
                                      std::string_view path, std::string_view body) {
    if (body.size() > kMaxBodyBytes)
        return ErrRequestTooLarge;
    auto answer = post(ctx, http, path, body);
    if (answer.ok())
        return answer;
    // An answer outside the time window also ends as ErrClockSkew, but it carries no HTTPError and
    // is not repeated, since it left the clock uncorrected. The second answer is final, even if it
    // reports clock_skew again.
    const HTTPError *e = AsHTTPError(answer.error());
    // The rejected answer was verified and has just corrected the clock: one more try,
    // signed with the corrected time and a new request UUID.
    if (e && e->Code == "clock_skew" && !ctx.done())
        return post(ctx, http, path, body);
    return answer;
}

Result<std::string> Client::post(const Context &ctx, const util::HttpsClient &http,
                                 std::string_view path, std::string_view body) {
    util::HttpsRequest req;
    req.method = "POST";
    std::string fullPath = std::string(kApiPrefix) + std::string(path);
    req.url = scheme_ + "://" + hostPort_ + fullPath;
    req.body = std::string(body);
    req.headers = {{"Content-Type", "application/json"}, {"User-Agent", userAgent(device_)}};
    // Signing comes last, once URL, body and time are settled, and runs anew in each call, so a
    // repeated request is not a copy.
    if (auto signedOk = Sign(req, signedHost_, device_, serial_, body, key_, serverNow());
        !signedOk.ok())
        return signedOk.error();

    auto sent = http.send(req, &ctx);
    if (!sent.ok())
        return Error::wrap(sent.error(), "cloud connection unavailable");
    const util::HttpsResponse &res = *sent;
    // The client reads at most one byte past the limit: a body of exactly that length fails the
    // size test, a longer one arrives marked as truncated.
    if (res.bodyTruncated || res.body.size() > kMaxBodyBytes)
        return Error("cloud response too large");

    // The answer's age is judged by its own Date header when that parses, otherwise by the local
    // clock with the last known offset, so a wrong computer clock need not reject it.
    SysTime reference = serverNow();
    if (auto date = res.header("Date"))
        if (auto parsed = ParseHttpDate(*date))
            reference = *parsed;
    // The UUID was added by Sign; verifyResponse receives it so that the answer is checked against
    // this very request.
    std::string requestUuid;
    for (const auto &[k, v] : req.headers)
        if (k == "X-Morvane-Request-UUID")
            requestUuid = v;
    auto verified = verifyResponse(res.status, signedHost_, fullPath, requestUuid, res.headers,
                                   res.body, responseKey_, reference);
    if (!verified.ok()) {
        if (verified.error().is(ErrResponseOutsideWindow))
            return Error::wrap(ErrClockSkew, "verify cloud response");
        // A 429 that fails verification still gets its own message; one that verifies goes through
        // decodeHTTPError like other refusals.
        if (res.status == 429)
            return ErrTooManyRequests;
        return Error::wrap(verified.error(), "verify cloud response");
    }
    // Must follow verification, so that only a verified answer moves the clock, and precede the
    // status test, so that a clock_skew refusal corrects it before postBytes tries again.
    updateClock(res);
    if (res.status >= 200 && res.status <= 299)
        return res.body;
    return decodeHTTPError(res.status, res.body);
}

} // namespace morvane::cloud
