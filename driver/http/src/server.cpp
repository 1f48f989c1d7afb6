// The Beast side of the server engine: the listening socket, one session per connection on
// its strand (session.cpp, session_reply.cpp), the connection cap at accept, and the two steps
// of the stop.
#include "morvane/http/server.h"

#include "engine.h"
#include "morvane/core/discard.h"
#include "morvane/util/tasks.h"

namespace morvane::http {

namespace {
namespace net = engine::net;
using engine::error_code;
using engine::Session;
using engine::tcp;
} // namespace

// Also what Serve returns after an ordinary stop, so callers must not take it for a failure.
const Error ErrServerClosed("http: Server closed");

// --- server ---

void Server::Impl::removeSession(const std::shared_ptr<Session> &s) {
    // The notify wakes Shutdown and Close, which wait under the same mutex for the set to become
    // empty.
    std::lock_guard lock(mu);
    sessions.erase(s);
    open = sessions.size();
    changed.notify_all();
}

// Picks under the lock but closes after it, since removeSession takes the same mutex. The shared
// pointer keeps the chosen session alive in between. False means no waiting session suited `pick`.
bool Server::Impl::closeLongestWaiting(const std::function<bool(const Session &)> &pick) {
    std::shared_ptr<Session> oldest;
    {
        std::lock_guard lock(mu);
        for (const auto &s : sessions)
            if (s->waiting() && pick(*s) && (!oldest || s->idleSince() < oldest->idleSince()))
                oldest = s;
    }
    if (!oldest)
        return false;
    oldest->close();
    return true;
}

void Server::Impl::headBegun(const Session &s) {
    // The increment stands first so that it happens even with a limit of 0, which means no limit;
    // headEnded takes it back in either case. With a limit of 8, a ninth head closes the same
    // peer's longest waiting other one.
    if (++s.peerCount().heads <= options.peerHeadLimit || options.peerHeadLimit == 0)
        return;
    const std::string &key = s.peer().key;
    closeLongestWaiting([&](const Session &other) {
        return &other != &s && other.sendingHead() && other.peer().key == key;
    });
}

void Server::Impl::headEnded(const Session &s) { --s.peerCount().heads; }

void Server::Impl::peerClosed(const Session &s) {
    // The entry goes when the count reaches zero, so the map does not grow with every peer that
    // ever connected.
    if (--s.peerCount().open == 0)
        peers.erase(s.peer().key);
}

engine::Peer Server::Impl::peerOf(const tcp::endpoint &remote) const {
    net::ip::address a = remote.address();
    // A socket serving both families reports IPv4 clients as mapped IPv6 addresses. Turned back,
    // they pass the loopback test and get a plain IPv4 key instead of a /64 one.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    engine::Peer peer;
    std::string host = a.to_string();
    // Decided on the full address, before the key below is cut down to its network.
    peer.own = options.ownClient ? options.ownClient(host) : a.is_loopback();
    if (a.is_v6() && !a.is_loopback()) {
        // One computer of a network has a whole /64 to choose its addresses from.
        auto bytes = a.to_v6().to_bytes();
        // Clears the last 8 of the 16 bytes, so all addresses of one /64 share a key and its
        // counts.
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        host = net::ip::address_v6(bytes).to_string() + "/64";
    }
    peer.key = std::move(host);
    return peer;
}

void Server::Impl::admit(engine::Socket socket) {
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    // The client may already be gone. No slot is taken yet, and the socket closes as it goes out
    // of scope.
    if (ec)
        return;
    engine::Peer peer = peerOf(remote);
    auto slot = limits->tryOpen(reserve.get(), peer.own);
    // At the cap: the connection that waited longest for a request goes, among those whose
    // place the new one may take (a client from elsewhere cannot take a reserved place).
    while (slot == ServerLimits::Slot::None && closeLongestWaiting([&](const Session &s) {
               return peer.own || s.slot() == ServerLimits::Slot::Shared;
           }))
        slot = limits->tryOpen(reserve.get(), peer.own);
    if (slot == ServerLimits::Slot::None) {
        // Every connection it could replace is at work: this one is turned away at once.
        socket.close(ec);
        return;
    }
    // Must come before the session is made, because `peer` and its key are moved into it.
    engine::PeerCount &count = peers[peer.key];
    ++count.open;
    auto session = std::make_shared<Session>(std::move(socket), shared_from_this(), std::move(peer),
                                             slot, count);
    {
        std::lock_guard lock(mu);
        // Registered before it starts, so that a session that ends at once is found by
        // removeSession and a stop sees it.
        sessions.insert(session);
        open = sessions.size();
    }
    // Runs start() on the session's own executor; the captured pointer keeps the session alive
    // until then.
    net::dispatch(session->executor(), [session] { session->start(); });
}

void Server::Impl::accept() {
    // One accept is pending at a time, and each completion starts the next. `self` keeps the
    // engine's state alive meanwhile.
    acceptor.async_accept([self = shared_from_this()](error_code ec, engine::Socket socket) {
        // The is_open test covers an accept that had completed before the acceptor was closed: its
        // error code is clear, yet nothing more may be admitted.
        if (ec == net::error::operation_aborted || !self->acceptor.is_open())
            return;
        if (ec) {
            // Too many open files and the like pass; try again shortly.
            self->acceptRetry.expires_after(std::chrono::milliseconds(100));
            // beginShutdown cancels this timer; the error it then gets keeps the accept loop from
            // starting again.
            self->acceptRetry.async_wait([self](error_code e) {
                if (!e)
                    self->accept();
            });
            return;
        }
        self->admit(std::move(socket));
        self->accept();
    });
}

// First step of the stop: no new connections, and idle ones close. Sessions at work go on until
// they finish or a later step closes them.
void Server::Impl::beginShutdown() {
    shuttingDown = true;
    error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(mu);
        // Waiters need this besides an empty set: before the acceptor is closed, an empty set
        // could still gain a session.
        acceptorClosed = true;
        // A copy, so that the sessions are closed without holding the mutex.
        all.assign(sessions.begin(), sessions.end());
        changed.notify_all();
    }
    for (auto &s : all)
        if (s->idle())
            s->close();
}

// Used when Shutdown runs out of time: cancels `stopping` and closes whatever is not busy, leaving
// busy sessions their connection.
void Server::Impl::stopRequests() {
    stopping.cancel();
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(mu);
        all.assign(sessions.begin(), sessions.end());
    }
    for (auto &s : all)
        if (!s->busy())
            s->close();
}

// Unlike stopRequests this cancels `base` as well and closes busy sessions too.
void Server::Impl::forceClose() {
    stopping.cancel();
    base.cancel();
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(mu);
        all.assign(sessions.begin(), sessions.end());
    }
    for (auto &s : all)
        s->close();
}

std::shared_ptr<Server> Server::Create(std::string address, Handler handler, ServerOptions options,
                                       Logger logger) {
    return std::shared_ptr<Server>(new Server(std::make_shared<Impl>(
        std::move(address), std::move(handler), std::move(options), std::move(logger))));
}

Server::~Server() {
    bool serving;
    {
        std::lock_guard lock(servingMu_);
        serving = serving_.joinable();
    }
    // Only a task started by ServeInTask is waited for here.
    if (!serving)
        return;
    // Close may itself wait up to endLimit and the join below as long again, so a stuck handler
    // can hold this destructor for about twice endLimit.
    Discard(Close(std::chrono::milliseconds(0)), "what was left open is closed either way");
    if (joinServing(impl_->options.endLimit))
        return;
    // Still serving a handler held past every time limit: the task keeps the engine's state
    // alive and no longer touches the server, and the process owns it until it ends.
    std::lock_guard lock(servingMu_);
    ProcessTasks().add(std::move(serving_));
}

void Server::ServeInTask(std::string name, bool listen, std::function<void()> starting,
                         std::function<void(const Status &)> ended, Logger logger) {
    // The task uses the server without keeping it: the server's end joins the task first.
    TaskHandle task = SafeGo(
        std::move(name),
        [this, impl = impl_, listen, starting = std::move(starting), ended = std::move(ended)] {
            // Both callbacks run on the task, `starting` before the port is opened. `ended` gets
            // ErrServerClosed after an ordinary stop and the listen error if the port could not be
            // opened.
            if (starting)
                starting();
            Status served = listen ? ListenAndServe() : Serve();
            if (ended)
                ended(served);
        },
        std::move(logger));
    std::lock_guard lock(servingMu_);
    serving_ = std::move(task);
}

bool Server::joinServing(std::chrono::milliseconds limit) {
    // The mutex is held for the whole wait, so others who need serving_ wait as long.
    std::lock_guard lock(servingMu_);
    return serving_.joinFor(limit);
}

void Server::endServing() {
    // One deadline covers all three waits: with an endLimit of 10 s, a join that takes 4 s leaves
    // the first pool 6 s, and the quick pool gets what remains. Time already overspent counts as
    // zero.
    auto deadline = std::chrono::steady_clock::now() + impl_->options.endLimit;
    joinServing(impl_->options.endLimit);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Discard(impl_->pool.finish(std::max(left, std::chrono::milliseconds(0))),
            "a handler still at work ends with its job");
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
    Discard(impl_->quickPool.finish(std::max(left, std::chrono::milliseconds(0))),
            "a handler still at work ends with its job");
}

namespace {

// "host:port" → endpoint; an empty host is every interface (IPv6 with IPv4 when possible).
Result<tcp::endpoint> parseAddress(const std::string &address, bool &anyHost) {
    // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:8080"
    // gives "[::1]" and "8080".
    size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return Error("listen tcp " + address + ": missing port in address");
    std::string host = address.substr(0, colon);
    std::string portText = address.substr(colon + 1);
    // Order matters: at most five characters, all digits, keep std::stoi from throwing. 70000
    // passes those tests and fails the last. Port 0 is accepted and lets the system choose.
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) > 65535)
        return Error("listen tcp " + address + ": invalid port");
    auto port = static_cast<unsigned short>(std::stoi(portText));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    anyHost = host.empty();
    if (anyHost)
        return tcp::endpoint(tcp::v6(), port);
    // Nothing is resolved here: make_address takes only literal addresses, so any other name ends
    // as "no such host".
    if (host == "localhost")
        host = "127.0.0.1";
    error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (ec)
        return Error("listen tcp " + address + ": no such host");
    return tcp::endpoint(ip, port);
}

} // namespace

Result<int> Server::Listen() {
    Impl &s = *impl_;
    std::lock_guard lock(s.mu);
    if (s.closed)
        return ErrServerClosed;
    bool anyHost = false;
    auto endpoint = TRY(parseAddress(s.address, anyHost));
    // A failed attempt closes the acceptor again; otherwise the second attempt below could not
    // open it.
    auto open = [&](const tcp::endpoint &e) -> error_code {
        error_code ec;
        s.acceptor.open(e.protocol(), ec);
        if (ec)
            return ec;
        s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
        // Must be set before bind; with it off, the one IPv6 socket takes IPv4 clients too.
        if (e.protocol() == tcp::v6() && anyHost)
            s.acceptor.set_option(net::ip::v6_only(false), ec);
        s.acceptor.bind(e, ec);
        if (!ec)
            s.acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            error_code ignored;
            s.acceptor.close(ignored);
        }
        return ec;
    };
    error_code ec = open(endpoint);
    // For systems without IPv6. A port in use is reported instead of tried again, so the server
    // does not end up on IPv4 alone beside another program.
    if (ec && anyHost && ec != net::error::address_in_use)
        ec = open(tcp::endpoint(tcp::v4(), endpoint.port()));
    if (ec)
        return Error("listen tcp " + s.address + ": bind: " + toLowerAscii(ec.message()));
    // Read back from the socket, because a configured port of 0 becomes a real one only at bind.
    s.port = s.acceptor.local_endpoint().port();
    s.listening = true;
    return s.port.load();
}

Status Server::Serve() {
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.mu);
        // Without a successful Listen there is nothing to serve, so this returns at once.
        if (!s.listening)
            return ErrServerClosed;
    }
    // Queued before run(), which returns as soon as it has no work.
    s.accept();
    s.ioc.run();
    return ErrServerClosed;
}

Status Server::ListenAndServe() {
    if (auto listened = Listen(); !listened.ok())
        return listened.error();
    return Serve();
}

Status Server::Shutdown(std::chrono::milliseconds limit) {
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.mu);
        // Shutdown and Close may follow each other; only the first of them posts beginShutdown.
        bool first = !s.closed;
        s.closed = true;
        // Nothing was opened, so nothing needs waiting for. `closed` stays set, and a later Listen
        // is refused.
        if (!s.listening)
            return okStatus();
        if (first)
            net::post(s.ioc, [impl = impl_] { impl->beginShutdown(); });
    }
    std::unique_lock lock(s.mu);
    bool ended =
        s.changed.wait_for(lock, limit, [&] { return s.sessions.empty() && s.acceptorClosed; });
    // Released before endServing, which joins the serving task: sessions and the stop steps take
    // this mutex there.
    lock.unlock();
    if (ended) {
        endServing();
        return okStatus();
    }
    // After the limit the server is asked to wind down but is not joined; a later Close does the
    // rest.
    net::post(s.ioc, [impl = impl_] { impl->stopRequests(); });
    return ErrDeadlineExceeded;
}

// Waits like Shutdown, then closes by force what is left and ends the serving in either case. The
// result tells whether everything had ended within the limit.
bool Server::Close(std::chrono::milliseconds limit) {
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.mu);
        bool first = !s.closed;
        s.closed = true;
        if (!s.listening)
            return true;
        if (first)
            net::post(s.ioc, [impl = impl_] { impl->beginShutdown(); });
    }
    std::unique_lock lock(s.mu);
    bool ended =
        s.changed.wait_for(lock, limit, [&] { return s.sessions.empty() && s.acceptorClosed; });
    lock.unlock();
    if (!ended)
        net::post(s.ioc, [impl = impl_] { impl->forceClose(); });
    endServing();
    return ended;
}

const std::string &Server::Address() const { return impl_->address; }
int Server::Port() const { return impl_->port.load(); }
// Read without the mutex: `open` is a separate count, refreshed whenever the session set changes.
size_t Server::OpenConnections() const { return impl_->open.load(); }
size_t Server::HandlerThreads() const { return impl_->pool.threads() + impl_->quickPool.threads(); }

} // namespace morvane::http
