/*
 * Wraps a Handler in layers that check, decorate or observe a request around the next handler. The
 * guards and basicAuth answer a refused request themselves and do not call next. receiptEvents and
 * logLostResponses instead pass next a recorder in place of the ResponseWriter; it forwards each
 * call and keeps what the layer reads after next returns: status and start of the body for the
 * one, first write error and deadline for the other. A recorder lives on the stack for a single
 * request, so next must not keep a reference to it.
 */
#include "morvane/http/middleware.h"
#include "morvane/core/encoding.h"

#include <array>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/events/events.h"
#include "morvane/http/host_names.h"
#include "morvane/http/reply.h"
#include "morvane/intake/receipt_events.h"
#include "morvane/settings.h"
#include "morvane/util/crypto.h"
#include "morvane/util/tasks.h"

namespace morvane::http {

namespace {

constexpr std::string_view kAuthRefused = "Autentificare incorecta";
constexpr std::string_view kCrossSiteRefused = "Cererea vine de pe alt site si a fost refuzata.";

// The user and password of an Authorization value; nullopt when it does not carry them.
std::optional<std::pair<std::string, std::string>> basicCredentials(std::string_view header) {
    size_t blank = header.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    // The scheme is compared with its case, so "basic" is not accepted.
    if (header.substr(0, blank) != "Basic")
        return std::nullopt;
    std::string decoded = Base64DecodePrefix(header.substr(blank + 1));
    // Only the first colon separates, so a password may contain more of them: "ana:x:y" gives the
    // user "ana" and the password "x:y". An empty user or password still counts as credentials
    // here.
    size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

// The port of the local address a request reached ("127.0.0.1:8080", "[::1]:8080").
std::string_view portOf(std::string_view localAddr) {
    auto parsed = SplitHostValue(localAddr);
    // With an empty result, AdmittedHost turns away a Host that names a port.
    return parsed && parsed->port ? *parsed->port : std::string_view();
}

// The first value of a header; empty when absent.
std::string_view headerValue(const Request &r, std::string_view name) {
    const std::string *value = r.Header.Find(name);
    return value ? std::string_view(*value) : std::string_view();
}

} // namespace

std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view header) {
    return basicCredentials(header);
}

bool SameSecret(std::string_view given, std::string_view expected) {
    return util::SameSecret(given, expected);
}

// Has to be the outer layer of a chain, since it only catches what is thrown inside next. The
// catch-all also takes exceptions not derived from std::exception.
Handler recoverMiddleware(const Env &env, Handler next) {
    return [log = env.log, next = std::move(next)](ResponseWriter &w, Request &r) {
        try {
            next(w, r);
        } catch (...) {
            // Must stay inside the catch block: it takes no argument and depends on the exception
            // being handled at that moment.
            PanicReport p = DescribeCurrentPanic();
            log.error().json("panic", p.reason).str("stack", p.stack).msg("HTTP Handler Panic");
            PlainError(w, "Internal Server Error", 500);
        }
    };
}

// Sets the headers before calling next, because they have to be in place when next sends the
// response head. The setting is read on each request. The preflight itself is answered further in,
// by the OPTIONS branch of basicAuth.
Handler corsHandler(const Env &env, Handler next) {
    return [cfg = env.cfg, next = std::move(next)](ResponseWriter &w, Request &r) {
        if (cfg->CorsIsEnabled()) {
            Headers &h = w.Header();
            h.Set("Access-Control-Allow-Origin", "*");
            h.Set("Access-Control-Allow-Methods", "OPTIONS,GET,POST,PUT,DELETE,HEAD");
            h.Set("Access-Control-Allow-Headers",
                  "X-Requested-With, Content-Type, Authorization, Origin, Accept");
        }
        next(w, r);
    };
}

bool validate(const Env &env, std::string_view user, std::string_view password) {
    // Without libcrypto no credential can be checked: the request is refused, and the log
    // says why.
    if (auto crypto = util::CryptoAvailable(); !crypto.ok()) {
        env.log.error().err(crypto.error()).msg("Credentialele HTTP nu pot fi verificate");
        return false;
    }
    // Both comparisons run before their results are joined with & instead of &&, so a wrong user
    // name does not skip the password check and reveal itself by a quicker answer.
    bool userOk = util::SameSecret(user, env.cfg->GetHTTPUsername());
    bool passwordOk = util::SameSecret(password, env.cfg->GetHTTPPassword());
    return userOk & passwordOk;
}

Handler basicAuth(const Env &env, Handler next) {
    return [env, next = std::move(next)](ResponseWriter &w, Request &r) {
        // A browser's CORS preflight carries no Authorization header, so OPTIONS is answered
        // before credentials are looked at. As a result next never sees an OPTIONS request.
        if (r.Method == "OPTIONS") {
            w.WriteHeader(200);
            return;
        }
        if (env.cfg->IsHTTPBasicAuthPresent()) {
            // Set before the check so that the 401 carries the challenge a browser needs to ask
            // for a password; accepted requests get the header as well.
            w.Header().Set("WWW-Authenticate", "Basic realm=\"Morvane\"");
            auto credentials = basicCredentials(r.Header.Get("Authorization"));
            if (!credentials || !validate(env, credentials->first, credentials->second)) {
                PlainError(w, kAuthRefused, 401);
                return;
            }
        }
        // Added only once the request is admitted, so neither a 401 nor an OPTIONS answer tells
        // the version.
        w.Header().Set("X-Driver-Version", settings::kVersionWithDate);
        next(w, r);
    };
}

// lines is captured by reference and must outlive the returned Handler. Whether events are enabled
// is asked on each request, and when they are not, next writes straight to w without a recorder.
Handler receiptEvents(Handler next, std::string source, events::EventLines &lines) {
    return [next = std::move(next), source = std::move(source), &lines](ResponseWriter &w,
                                                                        Request &r) {
        if (!lines.enabled()) {
            next(w, r);
            return;
        }
        statusRecorder recorder(w);
        next(recorder, r);
        // Only a failed POST emits an event: a POST answered 400 does, one answered 200 or a GET
        // answered 405 does not. The error comes from the recorded start of the body, which
        // statusRecorder limits to kBodyCopy bytes.
        if (recorder.status >= 400 && r.Method == "POST")
            intake::EmitReceiptFailed(lines, source, "", intake::webResponseError(recorder.body));
    };
}

Handler receiptEvents(Handler next, std::string source) {
    return receiptEvents(std::move(next), std::move(source), events::ProcessEventLines());
}

bool AdmittedHost(const LocalIdentity &identity, std::string_view value, std::string_view port) {
    auto parsed = SplitHostValue(value);
    if (!parsed || (parsed->port && *parsed->port != port))
        return false;
    std::string host = comparableHost(parsed->host);
    return IsLoopbackName(host) || IsOwnName(identity, host);
}

// cfg is captured by reference and must outlive the Handler. The Host check stops a page whose own
// domain name has been pointed at this machine, because the browser still sends that foreign name
// as Host.
Handler crossSiteGuard(const Config &cfg, LocalIdentity identity, Handler next) {
    return [&cfg, identity = std::move(identity), next = std::move(next)](ResponseWriter &w,
                                                                          Request &r) {
        std::string_view host = headerValue(r, "Host");
        if (!host.empty()) {
            std::string_view port = portOf(r.LocalAddr);
            if (!AdmittedHost(identity, host, port)) {
                PlainError(w,
                           "Adresa serverului web nu este permisa. Deschideti interfata web la "
                           "http://127.0.0.1:" +
                               std::string(port) + ".",
                           403);
                return;
            }
        }
        // With CORS enabled other sites are allowed to call, so the origin checks fall away; the
        // Host check above still applies.
        if (!cfg.CorsIsEnabled()) {
            std::string_view origin = headerValue(r, "Origin");
            bool foreignOrigin = !origin.empty() && toLowerAscii(origin) !=
                                                        toLowerAscii("http://" + std::string(host));
            // Sec-Fetch-Site catches cross-site requests that browsers send without an Origin,
            // such as a followed link or an embedded image.
            if (foreignOrigin || headerValue(r, "Sec-Fetch-Site") == "cross-site") {
                PlainError(w, kCrossSiteRefused, 403);
                return;
            }
        }
        next(w, r);
    };
}

// Makes the same Host check as crossSiteGuard, but without the origin part and with the refusal
// left to the caller's handler.
Handler hostGuard(LocalIdentity identity, Handler next, Handler refuse) {
    return [identity = std::move(identity), next = std::move(next),
            refuse = std::move(refuse)](ResponseWriter &w, Request &r) {
        std::string_view host = headerValue(r, "Host");
        if (!host.empty() && !AdmittedHost(identity, host, portOf(r.LocalAddr)))
            return refuse(w, r);
        next(w, r);
    };
}

// Keeps the first error only, since that one tells why the response was lost; the result still
// goes back to the caller.
Status responseWriteRecorder::Write(std::string_view data) {
    auto written = wrapped_.Write(data);
    if (!written.ok() && !err)
        err = written.error();
    return written;
}

Status responseWriteRecorder::WriteOwned(std::string data) {
    auto written = wrapped_.WriteOwned(std::move(data));
    if (!written.ok() && !err)
        err = written.error();
    return written;
}

// The recorded deadline moves only if the wrapped writer accepted the change, so logLostResponses
// compares against the deadline really in force.
std::optional<Status> responseWriteRecorder::SetWriteDeadline(Context::TimePoint moved) {
    auto result = http::SetWriteDeadline(wrapped_, moved);
    if (result.ok())
        deadline = moved;
    return result;
}

// The first code is the one recorded; later calls are forwarded without changing it.
void statusRecorder::WriteHeader(int code) {
    if (!wroteHeader) {
        status = code;
        wroteHeader = true;
    }
    wrapped_.WriteHeader(code);
}

Status statusRecorder::Write(std::string_view data) {
    // A body write sends the head implicitly, so a WriteHeader after it must no longer change the
    // recorded status.
    wroteHeader = true;
    // Comparing before subtracting keeps the unsigned difference from wrapping. With 10 bytes of
    // room and 25 of data, 10 are copied and all 25 are forwarded.
    size_t room = body.size() < kBodyCopy ? kBodyCopy - body.size() : 0;
    body.append(data.substr(0, std::min(room, data.size())));
    return wrapped_.Write(data);
}

Status statusRecorder::WriteOwned(std::string data) {
    wroteHeader = true;
    size_t room = body.size() < kBodyCopy ? kBodyCopy - body.size() : 0;
    // The copy has to be taken before data is moved into the wrapped writer.
    body.append(data, 0, std::min(room, data.size()));
    return wrapped_.WriteOwned(std::move(data));
}

namespace {

std::chrono::milliseconds roundedMs(Clock::Duration d) {
    return std::chrono::round<std::chrono::milliseconds>(d);
}

} // namespace

// Looks for a lost response in three steps: a failed write, a passed deadline, then a delivery
// that fails later. The first two return at once, so a request is not logged twice. A null clock
// means the real one; a given clock is held by reference and must outlive the Handler.
Handler logLostResponses(std::chrono::milliseconds writeTimeout, Handler next, Logger log,
                         Clock *clock) {
    Clock &c = clock ? *clock : RealClock();
    return [writeTimeout, next = std::move(next), log = std::move(log), &c](ResponseWriter &w,
                                                                            Request &r) {
        auto start = c.steadyNow();
        responseWriteRecorder recorder(w, start + writeTimeout);
        next(recorder, r);
        auto now = c.steadyNow();
        std::string request = r.Method + " " + r.Path;
        auto lost = [log, request](const Error &err, Clock::Duration took) {
            log.error().err(err).msg("Raspunsul pentru " + request +
                                     " nu a ajuns la client (cererea a durat " +
                                     durationText(roundedMs(took)) + ")");
        };
        if (recorder.err)
            return lost(*recorder.err, now - start);
        // Reaching the deadline already counts as late: with a 630 second limit, a handler that
        // returns after exactly 630 seconds is reported although none of its writes failed.
        if (!(now < recorder.deadline)) {
            log.error().msg("Raspunsul pentru " + request +
                            " nu mai ajunge la client: cererea a durat " +
                            durationText(roundedMs(now - start)) + ", peste termenul de scriere (" +
                            durationText(roundedMs(recorder.deadline - start)) + ")");
            return;
        }
        // The callback may run after this function has returned, so it copies lost and start and
        // refers to nothing on the stack.
        Discard(w.WhenDelivered([lost, start, &c](const Status &delivered) {
            if (!delivered.ok())
                lost(delivered.error(), c.steadyNow() - start);
        }),
                "a writer that cannot tell has told all in its writes");
    };
}

} // namespace morvane::http
