// Whatever a client sends the HTTP engine, over a real loopback connection: the request line,
// the header fields, bodies by length and chunked, pipelined requests, the path and the query.
// The engine answers or closes, never crashes or hangs; a handler only ever sees a clean path
// and at most one byte more of the body than its route allows. The path and query decoders are
// also given the bytes themselves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "morvane/core/logger.h"
#include "morvane/http/request.h"
#include "morvane/http/router.h"
#include "morvane/http/server.h"

using namespace morvane;
using namespace morvane::http;
using namespace std::chrono_literals;

namespace {

constexpr size_t kUploadLimit = 4096;

bool hasDotStep(std::string_view path) {
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos)
            slash = path.size();
        auto step = path.substr(i, slash - i);
        if (step == "." || step == "..")
            return true;
        i = slash + 1;
    }
    return false;
}

void echo(size_t limit, ResponseWriter &w, Request &r) {
    if (r.Path.empty() || r.Path[0] != '/' || hasDotStep(r.Path))
        std::abort();
    if (r.Body.size() > limit + 1)
        std::abort();
    if (r.BodyComplete && r.ContentLength && r.Body.size() != *r.ContentLength)
        std::abort();
    std::string reply = r.Method + " " + r.Path + " " + r.Query("a") + " " +
                        QueryValue(r.RawQuery, "b").value_or("") + " " + r.Host() + " " +
                        std::to_string(r.BodySize());
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(reply);
}

struct Engine {
    Router router;
    std::shared_ptr<Server> server;
    int port = 0;

    Engine() {
        router.Handle("/", [](ResponseWriter &w, Request &r) { echo(kNoBody, w, r); });
        router.Handle(
            "/bonuri", [](ResponseWriter &w, Request &r) { echo(kUploadLimit, w, r); },
            kUploadLimit);
        router.Handle("/raspuns/", [](ResponseWriter &w, Request &r) { echo(kNoBody, w, r); });
        ServerOptions o;
        // Longer than a client waits for the close: a connection the engine forgets after the
        // end of its input is a hang on every run, not only when a time-out happens to be late.
        o.readTimeout = 30s;
        o.writeTimeout = 30s;
        o.headTimeout = 30s;
        o.handlerThreads = 4;
        o.bodyLimit = [this](const Request &r) { return router.BodyLimit(r.Path); };
        server = Server::Create("127.0.0.1:0", router.AsHandler(), o, Logger());
        auto listened = server->Listen();
        if (!listened.ok())
            std::abort();
        port = *listened;
        server->ServeInTask("fuzz_http_request", false, {}, {}, Logger());
    }
};

// When the client ends its sending side: as soon as the bytes are out, or only once the engine has
// answered (or has been silent for a moment), so that the end of input meets the engine both
// before and after it has read the first request.
enum class HalfClose { Early, AfterAnswer };

// Sends the bytes, ends the sending side and reads until the engine closes the connection.
void exchange(int port, std::string_view bytes, HalfClose when) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        std::abort();
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + 10s;
    size_t sent = 0;
    bool halfClosed = false;
    bool answered = false;
    bool closed = false;
    char buf[65536];
    while (!closed) {
        auto now = std::chrono::steady_clock::now();
        if (now > deadline)
            std::abort(); // the engine hangs
        if (!halfClosed && sent == bytes.size() &&
            (when == HalfClose::Early || answered || now - start > 20ms)) {
            ::shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, halfClosed ? 100 : 5) <= 0)
            continue;
        if (p.revents & POLLIN) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                answered = true;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                closed = true;
        }
        if (!closed && sent < bytes.size() && (p.revents & POLLOUT)) {
            ssize_t n =
                ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                sent = bytes.size();
        }
        if (p.revents & (POLLERR | POLLHUP) && !(p.revents & POLLIN))
            closed = true;
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Engine *engine = new Engine(); // serves until the process ends
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (bytes.empty())
        return 0;
    exchange(engine->port, bytes, HalfClose::Early);
    exchange(engine->port, bytes, HalfClose::AfterAnswer);

    (void)QueryValue(bytes, "a");
    if (auto decoded = DecodePath(bytes)) {
        if (DecodePath(EscapePath(*decoded)) != *decoded)
            std::abort();
        std::string clean = CleanPath(*decoded);
        if (clean.empty() || clean[0] != '/' || CleanPath(clean) != clean)
            std::abort();
    }
    return 0;
}
