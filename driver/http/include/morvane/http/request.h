// The request and reply interface every HTTP handler of the driver is written against. It knows
// nothing of sockets: the server engine adapts a connection to it, the in-process dispatch of
// cloud commands and the tests give a request of their own and a recording writer, and the
// same handlers run under all three.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/core/context.h"
#include "morvane/core/result.h"

namespace morvane::device {
class DeviceWork;
}

namespace morvane::http {

// Header fields in the order they were set; names compare without regard to ASCII letter case.
class Headers {
public:
    // The first value of `name`; empty when absent.
    std::string Get(std::string_view name) const;
    // The same without a copy: null when absent.
    const std::string *Find(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every value of `name` by one.
    void Set(std::string_view name, std::string_view value);
    void Add(std::string_view name, std::string_view value);
    void Del(std::string_view name);
    // Every field removed; the memory of the list stays for the next ones.
    void Clear() { fields_.clear(); }
    void Reserve(size_t fields) { fields_.reserve(fields); }

    const std::vector<std::pair<std::string, std::string>> &fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as a handler sees it.
struct Request {
    std::string Method;
    // The request target as sent ("/raspuns/a%20b.txt?x=1").
    std::string Target;
    // The decoded path of the target, without the query.
    std::string Path;
    // The query as sent, without "?".
    std::string RawQuery;
    Headers Header;
    // The body as far as it was read: the whole body when BodyComplete, else the first bytes
    // up to one past the route's body limit.
    std::string Body;
    bool BodyComplete = true;
    // The Content-Length the client declared, when it declared one.
    std::optional<uint64_t> ContentLength;
    // "host:port" of the client, and the address it reached; empty without a connection.
    std::string RemoteAddr;
    std::string LocalAddr;
    // Ends when the client goes away, when the server gives up on the request at the end of
    // its stop, or when the caller of an in-process dispatch cancels it.
    Context ctx = Context::Background();
    // Ends when the server stops taking work: a request that has not begun its device work
    // gives up, one whose device work runs finishes it and replies (its context stays).
    Context stop = Context::Background();
    // The caller's record of the request's work on the device (an in-process cloud command's
    // journal entry), when it keeps one: a handler that holds the device lock tells it before
    // its first command and once it is done with the device.
    device::DeviceWork *deviceWork = nullptr;

    // The Host header (empty when absent).
    std::string Host() const { return Header.Get("Host"); }
    // The first value of the query key `key`; empty when absent.
    std::string Query(std::string_view key) const;
    // The size of the whole body as far as it is known: the bytes read, or the declared length
    // when the reading stopped short.
    uint64_t BodySize() const;

    // Back to a request with nothing in it, for the next request of the same connection, its
    // texts keeping their memory (a large body's is given back).
    void Reuse();
};

// The first value of `key` in a query text ("a=1&b=x+y"): "+" reads as a blank and %XX as
// the byte; a pair whose escapes do not decode is skipped, as is one with a ";".
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);
// Percent-decoding of a path; nullopt for a malformed escape.
std::optional<std::string> DecodePath(std::string_view escaped);
// The same into `out`; false for a malformed escape.
bool DecodePath(std::string_view escaped, std::string &out);
// Percent-encoding of a path for a link (letters, digits and "-._~/" stay).
std::string EscapePath(std::string_view path);

// The reply side. Headers set after the status went out have no effect; the first status
// counts; a body write implies status 200 when none was sent.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers &Header() = 0;
    virtual void WriteHeader(int status) = 0;
    // Passes body bytes on; fails when they cannot reach the client.
    virtual Status Write(std::string_view data) = 0;
    // The same with bytes the writer may keep instead of copying them, so that a long reply is
    // not held twice while the client reads it.
    virtual Status WriteOwned(std::string data) { return Write(data); }
    // Sends what is buffered now; true when this writer (or the one it passes to) can.
    virtual bool Flush() { return false; }
    // Moves the connection's write deadline; nullopt when this writer has no such control
    // (the controller then asks the writer below it, if it unwraps).
    virtual std::optional<Status> SetWriteDeadline(Context::TimePoint /*deadline*/) {
        return std::nullopt;
    }
    // The writer this one passes to, for writers that allow reaching it.
    virtual ResponseWriter *Unwrap() { return nullptr; }
    // Hands the rest of the body over as `size` bytes of the open descriptor `fd`, which the
    // writer then owns; false (and `fd` still the caller's) when this writer cannot take it.
    virtual bool SendFile(int /*fd*/, uint64_t /*size*/) { return false; }
    // Once the handler returned, the connection writes its reply by itself: `done` learns how
    // that ended (once, possibly on another thread). False when this writer cannot tell; what
    // Write gave is then the whole story.
    virtual bool WhenDelivered(std::function<void(const Status &)> /*done*/) { return false; }
};

// The error of a writer chain that offers no deadline control.
extern const Error ErrNotSupported;

// The per-request reply controller: moves the write deadline through the first writer of the
// chain (following Unwrap) that controls it; ErrNotSupported when none does.
Status SetWriteDeadline(ResponseWriter &w, Context::TimePoint deadline);

using Handler = std::function<void(ResponseWriter &, Request &)>;
using Middleware = std::function<Handler(Handler next)>;

// A writer that keeps what a handler replied: for tests and for the in-process dispatch.
// `bodyLimit` bounds the copy of the body (further bytes are counted, not kept).
class RecordingWriter : public ResponseWriter {
public:
    explicit RecordingWriter(size_t bodyLimit = SIZE_MAX) : bodyLimit_(bodyLimit) {}
    Headers &Header() override { return wroteHeader ? sentHeaders_ : headers; }
    void WriteHeader(int status) override;
    Status Write(std::string_view data) override;
    bool Flush() override { return true; }

    // The status sent (200 when only a body was written, 0 when nothing was).
    int status = 0;
    bool wroteHeader = false;
    // The headers as they were when the status went out (the live ones before that).
    Headers headers;
    std::string body;
    uint64_t bodyBytes = 0;

private:
    size_t bodyLimit_;
    Headers sentHeaders_;
};

} // namespace morvane::http
