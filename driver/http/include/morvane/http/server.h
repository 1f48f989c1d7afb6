// The HTTP server engine of every server the driver runs. One I/O thread (the one that calls
// Serve) owns the sockets and timers; handlers run on bounded pools of threads, since a device
// request may wait minutes for the device: one pool for the routes that use the device and one
// for those that never do, so that the second are never queued behind device waiters. A handler
// hands its reply to the connection and is free: the I/O thread writes it, however slowly the
// client reads. While a handler runs, the connection watches its socket: a client that closes
// it has left, and the request's context ends. A request head and body must arrive within the
// read time-out; the reply must be out by the write deadline, which starts at the write time-out
// after the request and which a handler may move.
//
// Every server of the process shares one budget of open connections, below the descriptor
// limit, and one budget of request bodies held at once (a body that does not fit is not read
// further and reaches its handler incomplete, which refuses it as too large). Each server keeps
// a few of those connections for clients on this computer, which clients from elsewhere never
// take, so that a flood on the main port leaves the application API and the shop's own
// software room. A client must send its whole request head within a few seconds of its first
// byte; a client address may have only so many connections that are sending a head (beyond
// that its oldest such connection is closed for the new one); and at the cap the
// connection that has waited longest for a request, idle or still sending its head, is closed
// for a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The connections and body bytes all servers of the process may hold at once.
class ServerLimits : public std::enable_shared_from_this<ServerLimits> {
public:
    // Bodies up to this size are always taken (a request head may be as large).
    static constexpr size_t kSmallBody = 64 * 1024;

    ServerLimits(size_t connections, size_t bodyBytes)
        : connections_(connections), bodyBytes_(bodyBytes) {}
    // The process's limits: connections below the descriptor limit in force at the first call,
    // 64 MiB of bodies.
    static std::shared_ptr<ServerLimits> Process();

    // Connections of the cap kept for one server's clients on this computer while the handle
    // lives; the rest of the cap is shared by every client of every server. A reserve takes at
    // most a quarter of what is not reserved yet, so that the shared part never vanishes.
    class Reserve {
    public:
        size_t size() const { return size_; }
        size_t used() const { return used_.load(); }

    private:
        friend class ServerLimits;
        size_t size_ = 0;
        std::atomic<size_t> used_{0};
    };
    std::shared_ptr<Reserve> reserve(size_t connections);

    // Where a connection's place comes from.
    enum class Slot { None, Shared, Reserved };
    // One more connection: from the shared part, or else, for a client on this computer
    // (`own`), from its server's reserve; None when neither has room.
    Slot tryOpen(Reserve *reserve, bool own);
    void closed(Slot slot, Reserve *reserve);

    size_t connectionCap() const { return connections_; }
    size_t sharedCap() const { return connections_ - reserved_.load(); }
    size_t bodyBudget() const { return bodyBytes_; }
    // `bytes` more of a body that holds `held` bytes so far; false when they do not fit.
    bool tryHoldBody(size_t held, size_t bytes);
    void releaseBody(size_t bytes);
    size_t openConnections() const { return open_.load(); }
    size_t bodyBytesHeld() const { return held_.load(); }

private:
    size_t connections_;
    size_t bodyBytes_;
    std::atomic<size_t> reserved_{0};
    std::atomic<size_t> shared_{0};
    std::atomic<size_t> open_{0};
    std::atomic<size_t> held_{0};
};

// The connections each server keeps for clients on this computer (the shop's software, the
// desktop application), whatever clients from elsewhere hold.
inline constexpr size_t kOwnClientConnections = 32;

// The connection cap for a descriptor limit: room is kept for the log, the device, the lock
// handles of the handlers, the files of the intake and the cloud's connections.
size_t ConnectionCapFor(uint64_t descriptorLimit);

struct ServerOptions {
    // 0: no limit. The read time-out bounds the wait for a request and, from its first byte,
    // the reading of the whole request.
    std::chrono::milliseconds readTimeout{0};
    std::chrono::milliseconds writeTimeout{0};
    // From its first byte, the request head must be in within this (and the read time-out);
    // 0: the read time-out alone.
    std::chrono::milliseconds headTimeout{std::chrono::seconds(5)};
    // The most connections of one client address that are sending a request head; one more
    // closes the oldest of them. 0: no limit.
    size_t peerHeadLimit = 32;
    // Connections of the process's cap kept for this server's clients on this computer.
    size_t reservedConnections = 0;
    // Whether a client ("host" of its address, IPv6 without brackets) is on this computer; the
    // loopback addresses when unset.
    std::function<bool(std::string_view host)> ownClient;
    // The most handlers that run at the same time; later requests wait for a free thread.
    size_t handlerThreads = 64;
    // Requests for which this says true run on a pool of their own, of `quickThreads`: routes
    // that never touch the device. Unset: every request runs on the first pool.
    std::function<bool(const Request &)> quickLane;
    size_t quickThreads = 16;
    // Requests for which this says true are answered by the I/O thread itself, with no hand-off
    // to a pool: routes that never wait, neither for the device nor for a disk write (the home
    // page, redirects, folder listings, static files).
    std::function<bool(const Request &)> immediate;
    // A handler thread without work this long ends.
    std::chrono::milliseconds idleThreadLimit{std::chrono::seconds(10)};
    // Shared with the process's other servers (ServerLimits::Process() when unset).
    std::shared_ptr<ServerLimits> limits;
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
    // Stops accepting, closes idle connections and lets requests in progress finish within
    // `limit`. When all ended, it joins the serving task and the handler threads within the end
    // limit. Otherwise (ErrDeadlineExceeded) the connections still reading a request are
    // closed, and the requests whose handlers still run are told the server stops (their
    // `stop` ends): they keep their connection and context, so that work already begun on the
    // device can finish and reply, until Close.
    Status Shutdown(std::chrono::milliseconds limit);
    // After Shutdown: waits up to `limit` for the handlers still running and for their replies
    // to go out, then closes what is left and ends the contexts of its requests; joins as
    // Shutdown does. True when nothing had to be closed. The end of the server does the same
    // with no wait.
    bool Close(std::chrono::milliseconds limit);

    const std::string &Address() const;
    // The port listened on; 0 before Listen.
    int Port() const;
    // The connections open now.
    size_t OpenConnections() const;
    // Handler threads alive now, of both pools.
    size_t HandlerThreads() const;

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
