// The HTTP server engine of every server the driver runs. One I/O thread (the one that calls
// Serve) owns the sockets and timers; handlers run on a bounded pool of threads, since a device
// request may wait minutes for the device, and their replies go back to the connection's
// strand. While a handler runs, the connection watches its socket: a client that closes it has
// left, and the request's context ends. A request head and body must arrive within the read
// time-out; the reply must be out by the write deadline, which starts at the write time-out
// after the request and which a handler may move.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/http/request.h"
#include "morvane/util/tasks.h"

namespace morvane::http {

// Serve after Shutdown.
extern const Error ErrServerClosed;

struct ServerOptions {
    // 0: no limit.
    std::chrono::milliseconds readTimeout{0};
    std::chrono::milliseconds writeTimeout{0};
    // The most handlers that run at the same time; later requests wait for a free thread.
    size_t handlerThreads = 64;
    // The most a handler may read of the body of this request (see Router::BodyLimit); the
    // server reads at most one byte more. Unset: no request body is read.
    std::function<size_t(const Request &)> bodyLimit;
    // The largest request head, in bytes.
    size_t headerLimit = 64 * 1024;
    // Once a shutdown has closed the connections (or given up on them), how long it waits in
    // all for the serving task and the handler threads to end.
    std::chrono::milliseconds endLimit{1000};
};

class Server {
public:
    // `address` is "host:port", ":port" for every interface, or "[v6]:port"; port 0 lets the
    // system choose.
    static std::shared_ptr<Server> Create(std::string address, Handler handler,
                                          ServerOptions options, Logger logger);
    ~Server();

    // Opens the listening socket; gives the port it listens on.
    Result<int> Listen();
    // Serves on the calling thread until the server is shut down and its last request ended;
    // then gives ErrServerClosed. A failure of the listening socket ends it earlier.
    Status Serve();
    Status ListenAndServe();
    // Serves (after Listen when `listen`) in the background task `name`, which the server owns:
    // Shutdown joins it within its limit, and so does the end of the server (after a shutdown
    // that does not wait). `starting` runs on the task before it listens (a line that tells the
    // server is up comes right before the listen), `ended` gets what serving gave.
    void ServeInTask(std::string name, bool listen, std::function<void()> starting,
                     std::function<void(const Status &)> ended, Logger logger);
    // Stops accepting, closes idle connections, lets requests in progress finish within
    // `limit`, then closes what is left and ends their contexts (ErrDeadlineExceeded). Last it
    // joins the serving task and the handler threads within the end limit.
    Status Shutdown(std::chrono::milliseconds limit);

    const std::string &Address() const;
    // The port listened on; 0 before Listen.
    int Port() const;
    // The connections open now.
    size_t OpenConnections() const;

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    // Joins the serving task within `limit`; true when it ended (or never ran).
    bool joinServing(std::chrono::milliseconds limit);
    // After a shutdown: joins the serving task, then the handler threads, within one bound in
    // all; a handler still held at the bound is left to the process's tasks.
    void endServing();
    std::shared_ptr<Impl> impl_;
    std::mutex servingMu_;
    TaskHandle serving_;
};

} // namespace morvane::http
