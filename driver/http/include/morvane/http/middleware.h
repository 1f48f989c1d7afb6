// The steps a request of the local API passes before its handler: panic recovery, CORS, basic
// authentication, the receipt-failure events, the refusal of requests that another web site
// makes a browser send, and, around the whole route table, the log of replies that did not
// reach their client.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/core/logger.h"
#include "morvane/events/events.h"
#include "morvane/http/host_names.h"
#include "morvane/http/request.h"
#include "morvane/receipt/web_response.h"

namespace morvane::http {

using receipt::Env;

// An exception that escapes `next` is a panic: it is logged ("HTTP Handler Panic" with
// "panic" and "stack") and answered with the plain 500 "Internal Server Error"; the server
// goes on.
Handler recoverMiddleware(const Env &env, Handler next);

// With corsActiv (read at each request) the three CORS headers are set; `next` always runs.
Handler corsHandler(const Env &env, Handler next);

// OPTIONS is answered 200 at once; with credentials configured (read at each request) the
// request must carry them in the Basic scheme, else 401 "Autentificare incorecta" with
// WWW-Authenticate; X-Driver-Version is set before `next` runs.
Handler basicAuth(const Env &env, Handler next);
// The user and password equal the configured ones byte for byte, compared in a time that does
// not depend on where they differ.
bool validate(const Env &env, std::string_view user, std::string_view password);
// The user and password of a Basic Authorization value; none when it carries no such pair.
std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view header);
// Equal secrets, compared in a time that depends on neither text's content.
bool SameSecret(std::string_view given, std::string_view expected);

// With event lines on, a POST answered 400 or more emits "receipt_failed" with `source` and the
// reason the reply envelope gives.
Handler receiptEvents(Handler next, std::string source);
// The same on a given event-line writer.
Handler receiptEvents(Handler next, std::string source, events::EventLines &lines);

// Whether a Host value names this computer: a loopback name or address, one of its own
// addresses or its host name, with the server's `port` or without a port.
bool AdmittedHost(const LocalIdentity &identity, std::string_view value, std::string_view port);

// Requests another web site makes a browser send. A Host that does not name this computer is
// refused with 403 on every server, whatever interfaces it listens on: a page whose name was
// made to resolve to this computer (DNS rebinding) sends its own name, and an Origin that
// matches it. With corsActiv off: an Origin that is not the server's own, or Sec-Fetch-Site
// "cross-site", is refused with 403. A request without Origin, Sec-Fetch-Site or Host, as shop
// software sends it, passes; so does shop software on the network that uses the computer's
// address or name.
Handler crossSiteGuard(const Config &cfg, LocalIdentity identity, Handler next);

// The Host check alone: a request whose Host does not name this computer goes to `refuse`.
Handler hostGuard(LocalIdentity identity, Handler next, Handler refuse);

// Records the replies of `next` that did not reach the client: a failed body write, or a
// request that ended at or after its write deadline (the start plus `writeTimeout`, or where a
// handler moved it). On a connection that writes the reply after the handler returned, a
// reply that then fails is recorded when the connection gives up on it.
Handler logLostResponses(std::chrono::milliseconds writeTimeout, Handler next, Logger log,
                         Clock *clock = nullptr);

// The writer logLostResponses puts in front of each request's own writer.
class responseWriteRecorder : public ResponseWriter {
public:
    responseWriteRecorder(ResponseWriter &wrapped, Context::TimePoint start)
        : deadline(start), wrapped_(wrapped) {}
    Headers &Header() override { return wrapped_.Header(); }
    void WriteHeader(int status) override { wrapped_.WriteHeader(status); }
    Status Write(std::string_view data) override;
    Status WriteOwned(std::string data) override;
    bool Flush() override { return wrapped_.Flush(); }
    std::optional<Status> SetWriteDeadline(Context::TimePoint moved) override;
    ResponseWriter *Unwrap() override { return &wrapped_; }
    bool SendFile(int fd, uint64_t size) override { return wrapped_.SendFile(fd, size); }

    std::optional<Error> err;
    Context::TimePoint deadline;

private:
    ResponseWriter &wrapped_;
};

// The writer receiptEvents puts in front: the first status, and a copy of the first 65,536
// bytes of the body. It offers no unwrapping and no deadline control.
class statusRecorder : public ResponseWriter {
public:
    static constexpr size_t kBodyCopy = 65536;
    explicit statusRecorder(ResponseWriter &wrapped) : wrapped_(wrapped) {}
    Headers &Header() override { return wrapped_.Header(); }
    void WriteHeader(int status) override;
    Status Write(std::string_view data) override;
    Status WriteOwned(std::string data) override;
    bool Flush() override { return wrapped_.Flush(); }

    int status = 200;
    std::string body;
    bool wroteHeader = false;

private:
    ResponseWriter &wrapped_;
};

} // namespace morvane::http
