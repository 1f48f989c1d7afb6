// The Beast side of the server engine: the listening socket, one session per connection on
// its strand, the request head and body read within the read time-out, the handler handed to
// the pool, the reply written within the write deadline, the client watch while a handler
// runs, and the bounded shutdown.
#include "morvane/http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "handler_pool.h"
#include "morvane/core/text.h"
#include "morvane/util/tasks.h"

namespace morvane::http {

const Error ErrServerClosed("http: Server closed");

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

// Replies are sent whole when they fit here; a longer one goes out as it is written.
constexpr size_t kReplyBuffer = 64 * 1024;
constexpr size_t kBodyChunk = 16 * 1024;
constexpr int64_t kNoDeadline = INT64_MAX;

beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string endpointText(const tcp::endpoint &e) {
    net::ip::address a = e.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    std::string host = a.to_string();
    if (a.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(e.port());
}

bool sameTextIgnoringCase(std::string_view a, std::string_view b) {
    return toLowerAscii(std::string(a)) == toLowerAscii(std::string(b));
}

// The path and query of a request target in origin form ("/a?b") or absolute form
// ("http://host/a?b"); nullopt for any other form.
std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view t) {
    if (!t.starts_with('/')) {
        size_t scheme = t.find("://");
        if (scheme == std::string_view::npos) return std::nullopt;
        std::string lower = toLowerAscii(std::string(t.substr(0, scheme)));
        if (lower != "http" && lower != "https") return std::nullopt;
        size_t path = t.find_first_of("/?", scheme + 3);
        t = path == std::string_view::npos ? std::string_view("/") : t.substr(path);
        if (t.starts_with('?')) return std::make_pair(std::string_view("/"), t.substr(1));
    }
    size_t q = t.find('?');
    if (q == std::string_view::npos) return std::make_pair(t, std::string_view{});
    return std::make_pair(t.substr(0, q), t.substr(q + 1));
}

int64_t toTicks(SteadyTime t) { return t.time_since_epoch().count(); }
SteadyTime fromTicks(int64_t n) { return SteadyTime(SteadyTime::duration(n)); }

} // namespace

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(std::string address, Handler handler, ServerOptions options, Logger logger)
        : address(std::move(address)), handler(std::move(handler)), options(std::move(options)),
          logger(std::move(logger)),
          pool(this->options.handlerThreads, std::chrono::seconds(30), this->options.endLimit) {}

    std::string address;
    Handler handler;
    ServerOptions options;
    Logger logger;
    HandlerPool pool;

    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptRetry{ioc};
    std::atomic<int> port{0};
    // Ends every request's context when the shutdown gives up on them.
    Context base = Context::WithCancel(Context::Background());

    std::mutex mu;
    std::condition_variable changed;
    bool closed = false;      // Shutdown was called
    bool listening = false;   // the acceptor was opened
    bool acceptorClosed = false; // by the shutdown
    bool shuttingDown = false; // seen on the I/O thread only
    std::set<std::shared_ptr<Session>> sessions; // under mu
    std::atomic<size_t> open{0};

    void accept();
    void beginShutdown();
    void forceClose();
    void removeSession(const std::shared_ptr<Session> &s);
};

// One connection. Everything but the writer's calls runs on the I/O thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<Server::Impl> server)
        : stream_(std::move(socket)), server_(std::move(server)) {
        error_code ec;
        remote_ = endpointText(stream_.socket().remote_endpoint(ec));
        local_ = endpointText(stream_.socket().local_endpoint(ec));
    }

    void start() { awaitRequest(); }
    beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }
    // Waiting for the first byte of a request.
    bool idle() const { return phase_ == Phase::Idle && !(parser_ && parser_->got_some()); }
    void close();
    void cancelRequest() {
        if (ctx_) ctx_->cancel();
    }

    // --- called from the handler's thread ---
    struct Head {
        int status = 200;
        Headers headers;
        enum class Framing { Chunked, Fixed, UntilClose } framing = Framing::Chunked;
        uint64_t length = 0;
    };
    Status sendHead(Head head);
    Status sendBody(std::string data, bool chunked);
    void finish(std::optional<Head> head, std::string body, bool chunked, bool broken);
    Status moveWriteDeadline(SteadyTime t);
    bool headRequest() const { return method_ == "HEAD"; }
    unsigned version() const { return version_; }
    bool gone() const { return gone_.load(); }
    Error writeError(std::string_view what) const {
        return Error("write tcp " + local_ + "->" + remote_ + ": " + std::string(what));
    }

private:
    enum class Phase { Idle, Reading, Handling, Closed };

    void awaitRequest();
    void onHead(error_code ec);
    void refuseHead(unsigned status, std::string_view text);
    void readBody();
    void onBody(error_code ec);
    void dispatch();
    void watchClient();
    void onClientReadable(error_code ec);
    // Runs `op` on the strand and waits for the completion it reports.
    error_code onStrand(std::function<void(std::function<void(error_code)>)> op);
    bool armWriteTimer();
    void afterReply(bool keepAlive);
    bool keepAliveAllowed() const;

    beast::tcp_stream stream_;
    std::shared_ptr<Server::Impl> server_;
    std::string remote_, local_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
    char chunk_[kBodyChunk];
    Phase phase_ = Phase::Idle;

    // The request being read or handled.
    std::shared_ptr<Request> request_;
    std::optional<Context> ctx_;
    size_t bodyLimit_ = 0;
    std::string method_;
    unsigned version_ = 11;
    bool requestKeepAlive_ = true;
    bool watching_ = false;
    std::atomic<bool> gone_{false};
    std::atomic<int64_t> writeDeadline_{kNoDeadline};

    // What a write in progress sends.
    std::optional<bhttp::response<bhttp::empty_body>> head_;
    std::optional<bhttp::response_serializer<bhttp::empty_body>> headWriter_;
    std::optional<bhttp::response<bhttp::string_body>> whole_;
    std::string out_;
    bool replyKeepAlive_ = false;
};

// --- the writer the handler sees ---

class ConnWriter : public ResponseWriter {
public:
    explicit ConnWriter(std::shared_ptr<Session> s) : s_(std::move(s)) {}

    Headers &Header() override { return headers_; }
    void WriteHeader(int status) override {
        if (wroteHeader_) return;
        wroteHeader_ = true;
        status_ = status;
        committed_ = headers_;
    }
    Status Write(std::string_view data) override {
        if (!wroteHeader_) WriteHeader(200);
        if (failed_) return *failed_;
        if (s_->gone()) return fail(s_->writeError("connection closed by the client"));
        if (s_->headRequest()) return okStatus();
        pending_.append(data);
        if (pending_.size() >= kReplyBuffer) return push();
        return okStatus();
    }
    bool Flush() override {
        if (!wroteHeader_) WriteHeader(200);
        if (!failed_ && !s_->headRequest()) (void)push();
        return true;
    }
    std::optional<Status> SetWriteDeadline(Context::TimePoint deadline) override {
        return s_->moveWriteDeadline(deadline);
    }

    // After the handler returned (or panicked: `broken`).
    void finish(bool broken) {
        if (!wroteHeader_) WriteHeader(200);
        std::optional<Session::Head> head;
        if (!headSent_) head = makeHead(Session::Head::Framing::Fixed);
        s_->finish(std::move(head), std::move(pending_), chunked_, broken || failed_.has_value());
    }

private:
    Status fail(Error e) {
        failed_ = e;
        return e;
    }
    Session::Head makeHead(Session::Head::Framing framing) {
        Session::Head h;
        h.status = status_;
        h.headers = committed_;
        h.framing = framing;
        return h;
    }
    // Sends the head (the first time) and what is buffered.
    Status push() {
        if (!headSent_) {
            Session::Head h = makeHead(Session::Head::Framing::Chunked);
            if (auto declared = parseLength(committed_.Get("Content-Length"))) {
                h.framing = Session::Head::Framing::Fixed;
                h.length = *declared;
            } else if (s_->version() < 11) {
                h.framing = Session::Head::Framing::UntilClose;
            }
            chunked_ = h.framing == Session::Head::Framing::Chunked;
            headSent_ = true;
            if (auto sent = s_->sendHead(std::move(h)); !sent.ok()) return fail(sent.error());
        }
        if (pending_.empty()) return okStatus();
        auto sent = s_->sendBody(std::move(pending_), chunked_);
        pending_.clear();
        if (!sent.ok()) return fail(sent.error());
        return okStatus();
    }
    static std::optional<uint64_t> parseLength(const std::string &text) {
        if (text.empty() || text.size() > 19 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoull(text);
    }

    std::shared_ptr<Session> s_;
    Headers headers_;
    Headers committed_;
    int status_ = 200;
    bool wroteHeader_ = false;
    bool headSent_ = false;
    bool chunked_ = false;
    std::string pending_;
    std::optional<Error> failed_;
};

// --- session ---

void Session::close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    server_->removeSession(shared_from_this());
}

bool Session::keepAliveAllowed() const {
    return requestKeepAlive_ && request_ && request_->BodyComplete && !server_->shuttingDown &&
           !gone_.load();
}

void Session::awaitRequest() {
    if (server_->shuttingDown) {
        close();
        return;
    }
    phase_ = Phase::Idle;
    request_.reset();
    ctx_.reset();
    gone_ = false;
    writeDeadline_ = kNoDeadline;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.headerLimit));
    // The session stops reading at the route's limit itself. (Beast 1.74 compares a Content-Length
    // with a disabled limit as larger, so the limit is the largest number instead.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (server_->options.readTimeout.count() > 0)
        stream_.expires_after(server_->options.readTimeout);
    else
        stream_.expires_never();
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) { self->onHead(ec); });
}

void Session::refuseHead(unsigned status, std::string_view text) {
    whole_.emplace(static_cast<bhttp::status>(status), 11);
    whole_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    whole_->keep_alive(false);
    whole_->body() = std::string(text);
    whole_->prepare_payload();
    stream_.expires_after(std::chrono::seconds(5));
    bhttp::async_write(stream_, *whole_,
                       [self = shared_from_this()](error_code, size_t) { self->close(); });
}

void Session::onHead(error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) {
        if (ec == bhttp::error::header_limit)
            return refuseHead(431, "431 Request Header Fields Too Large");
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
            return refuseHead(400, "400 Bad Request");
        return close();
    }
    phase_ = Phase::Reading;
    auto &msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->Method = std::string(sv(msg.method_string()));
    req->Target = std::string(sv(msg.target()));
    auto parts = splitTarget(req->Target);
    std::optional<std::string> path = parts ? DecodePath(parts->first) : std::nullopt;
    if (!path) return refuseHead(400, "400 Bad Request");
    req->Path = *path;
    req->RawQuery = std::string(parts->second);
    for (const auto &f : msg)
        req->Header.Add(sv(f.name_string()), sv(f.value()));
    req->RemoteAddr = remote_;
    req->LocalAddr = local_;
    if (auto length = parser_->content_length()) req->ContentLength = *length;
    method_ = req->Method;
    version_ = msg.version();
    requestKeepAlive_ = msg.keep_alive();
    request_ = std::move(req);
    bodyLimit_ = server_->options.bodyLimit ? server_->options.bodyLimit(*request_) : 0;

    if (parser_->is_done()) return dispatch();
    if (bodyLimit_ == 0) {
        request_->BodyComplete = false;
        return dispatch();
    }
    bool wantsContinue = sameTextIgnoringCase(request_->Header.Get("Expect"), "100-continue");
    bool fits = !request_->ContentLength || *request_->ContentLength <= bodyLimit_;
    if (wantsContinue && fits && version_ >= 11) {
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(out_),
                         [self = shared_from_this()](error_code ec, size_t) {
                             if (ec) return self->close();
                             self->readBody();
                         });
        return;
    }
    readBody();
}

void Session::readBody() {
    size_t room = bodyLimit_ + 1 - request_->Body.size();
    auto &body = parser_->get().body();
    body.data = chunk_;
    body.size = std::min(room, sizeof chunk_);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
}

void Session::onBody(error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return close();
    size_t asked = std::min(bodyLimit_ + 1 - request_->Body.size(), sizeof chunk_);
    request_->Body.append(chunk_, asked - parser_->get().body().size);
    if (parser_->is_done()) return dispatch();
    if (request_->Body.size() > bodyLimit_) {
        request_->BodyComplete = false;
        return dispatch();
    }
    readBody();
}

void Session::dispatch() {
    phase_ = Phase::Handling;
    stream_.expires_never();
    if (server_->options.writeTimeout.count() > 0)
        writeDeadline_ = toTicks(std::chrono::steady_clock::now() + server_->options.writeTimeout);
    ctx_ = Context::WithCancel(server_->base);
    request_->ctx = *ctx_;
    auto writer = std::make_shared<ConnWriter>(shared_from_this());
    // The I/O thread keeps running until the reply of every handler has gone out.
    auto work = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(
        server_->ioc.get_executor());
    auto server = server_;
    auto request = request_;
    auto remote = remote_;
    server_->pool.submit([server, writer, request, remote, work]() mutable {
        bool broken = false;
        try {
            server->handler(*writer, *request);
        } catch (...) {
            broken = true;
            PanicReport p = DescribeCurrentPanic();
            server->logger.error()
                .json("panic", p.reason)
                .str("stack", p.stack)
                .msg("http: panic serving " + remote);
        }
        writer->finish(broken);
        // A request's context ends with its handler (and leaves the server's context then).
        request->ctx.cancel();
        writer.reset();
        server.reset();
        work.reset();
    });
    watchClient();
}

void Session::watchClient() {
    if (watching_ || phase_ != Phase::Handling) return;
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](error_code ec) {
                                    self->watching_ = false;
                                    self->onClientReadable(ec);
                                });
}

void Session::onClientReadable(error_code ec) {
    if (phase_ != Phase::Handling || ec == net::error::operation_aborted) return;
    bool left = bool(ec);
    if (!left) {
        char c;
        ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return; // the next request is already coming; it waits for its turn
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return watchClient();
        left = true;
    }
    gone_ = true;
    cancelRequest();
}

error_code Session::onStrand(std::function<void(std::function<void(error_code)>)> op) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), op = std::move(op), done] {
        if (self->phase_ == Phase::Closed) {
            done->set_value(net::error::not_connected);
            return;
        }
        op([done](error_code ec) { done->set_value(ec); });
    });
    return result.get();
}

bool Session::armWriteTimer() {
    int64_t deadline = writeDeadline_.load();
    if (deadline == kNoDeadline) {
        stream_.expires_never();
        return true;
    }
    if (fromTicks(deadline) <= std::chrono::steady_clock::now()) return false;
    stream_.expires_at(fromTicks(deadline));
    return true;
}

namespace {

void fillHead(bhttp::response_header<> &res, const Headers &headers) {
    for (const auto &[name, value] : headers.fields()) {
        std::string lower = toLowerAscii(name);
        if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
            continue;
        res.insert(bsv(name), bsv(value));
    }
}

std::string writeFailure(error_code ec) {
    if (ec == beast::error::timeout) return "i/o timeout";
    if (ec == net::error::not_connected) return "use of closed network connection";
    return toLowerAscii(ec.message());
}

} // namespace

Status Session::sendHead(Head h) {
    error_code ec = onStrand([this, h = std::move(h)](std::function<void(error_code)> done) {
        if (!armWriteTimer()) return done(beast::error::timeout);
        head_.emplace(static_cast<bhttp::status>(h.status), version_ >= 11 ? 11 : 10);
        fillHead(head_->base(), h.headers);
        if (h.framing == Head::Framing::Chunked) head_->chunked(true);
        if (h.framing == Head::Framing::Fixed) head_->content_length(h.length);
        replyKeepAlive_ = h.framing != Head::Framing::UntilClose && keepAliveAllowed();
        head_->keep_alive(replyKeepAlive_);
        headWriter_.emplace(*head_);
        bhttp::async_write_header(stream_, *headWriter_,
                                  [done](error_code e, size_t) { done(e); });
    });
    if (ec) return writeError(writeFailure(ec));
    return okStatus();
}

Status Session::sendBody(std::string data, bool chunked) {
    error_code ec = onStrand([this, data = std::move(data), chunked](auto done) mutable {
        if (!armWriteTimer()) return done(beast::error::timeout);
        out_ = std::move(data);
        auto cb = [done](error_code e, size_t) { done(e); };
        if (chunked)
            net::async_write(stream_, bhttp::make_chunk(net::buffer(out_)), cb);
        else
            net::async_write(stream_, net::buffer(out_), cb);
    });
    if (ec) return writeError(writeFailure(ec));
    return okStatus();
}

Status Session::moveWriteDeadline(SteadyTime t) {
    if (phase_ == Phase::Closed || gone_.load())
        return writeError("use of closed network connection");
    writeDeadline_ = toTicks(t);
    return okStatus();
}

void Session::finish(std::optional<Head> head, std::string body, bool chunked, bool broken) {
    net::post(stream_.get_executor(), [self = shared_from_this(), head = std::move(head),
                                       body = std::move(body), chunked, broken]() mutable {
        if (self->phase_ == Phase::Closed) return;
        if (self->watching_) {
            error_code ec;
            self->stream_.socket().cancel(ec);
        }
        if (broken || self->gone_.load() || !self->armWriteTimer()) return self->close();
        self->phase_ = Phase::Reading;
        if (head) {
            // The whole reply at once.
            bool keepAlive = self->keepAliveAllowed();
            self->whole_.emplace(static_cast<bhttp::status>(head->status),
                                 self->version_ >= 11 ? 11 : 10);
            fillHead(self->whole_->base(), head->headers);
            if (self->headRequest()) {
                std::string declared = head->headers.Get("Content-Length");
                if (!declared.empty()) self->whole_->set(bhttp::field::content_length, declared);
            } else {
                self->whole_->body() = std::move(body);
                self->whole_->prepare_payload();
            }
            self->whole_->keep_alive(keepAlive);
            bhttp::async_write(self->stream_, *self->whole_,
                               [self, keepAlive](error_code ec, size_t) {
                                   self->afterReply(!ec && keepAlive);
                               });
            return;
        }
        self->out_ = std::move(body);
        auto last = [self](error_code ec, size_t) {
            self->afterReply(!ec && self->replyKeepAlive_);
        };
        if (chunked) {
            if (!self->out_.empty()) {
                net::async_write(self->stream_, bhttp::make_chunk(net::buffer(self->out_)),
                                 [self, last](error_code ec, size_t n) {
                                     if (ec) return last(ec, n);
                                     net::async_write(self->stream_, bhttp::make_chunk_last(),
                                                      last);
                                 });
                return;
            }
            net::async_write(self->stream_, bhttp::make_chunk_last(), last);
            return;
        }
        net::async_write(self->stream_, net::buffer(self->out_), last);
    });
}

void Session::afterReply(bool keepAlive) {
    if (phase_ == Phase::Closed) return;
    if (!keepAlive || !parser_ || !parser_->is_done()) return close();
    awaitRequest();
}

// --- server ---

void Server::Impl::removeSession(const std::shared_ptr<Session> &s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    open = sessions.size();
    changed.notify_all();
}

void Server::Impl::accept() {
    acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](error_code ec,
                                                                             tcp::socket socket) {
        if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
        if (ec) {
            // Too many open files and the like pass; try again shortly.
            self->acceptRetry.expires_after(std::chrono::milliseconds(100));
            self->acceptRetry.async_wait([self](error_code e) {
                if (!e) self->accept();
            });
            return;
        }
        auto session = std::make_shared<Session>(std::move(socket), self);
        {
            std::lock_guard lock(self->mu);
            self->sessions.insert(session);
            self->open = self->sessions.size();
        }
        net::dispatch(session->executor(), [session] { session->start(); });
        self->accept();
    });
}

void Server::Impl::beginShutdown() {
    shuttingDown = true;
    error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(mu);
        acceptorClosed = true;
        all.assign(sessions.begin(), sessions.end());
        changed.notify_all();
    }
    for (auto &s : all)
        if (s->idle()) s->close();
}

void Server::Impl::forceClose() {
    base.cancel();
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(mu);
        all.assign(sessions.begin(), sessions.end());
    }
    for (auto &s : all)
        s->close();
}

std::shared_ptr<Server> Server::Create(std::string address, Handler handler,
                                       ServerOptions options, Logger logger) {
    return std::shared_ptr<Server>(new Server(std::make_shared<Impl>(
        std::move(address), std::move(handler), std::move(options), std::move(logger))));
}

Server::~Server() {
    bool serving;
    {
        std::lock_guard lock(servingMu_);
        serving = serving_.joinable();
    }
    if (!serving) return;
    (void)Shutdown(std::chrono::milliseconds(0));
    if (joinServing(impl_->options.endLimit)) return;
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
            if (starting) starting();
            Status served = listen ? ListenAndServe() : Serve();
            if (ended) ended(served);
        },
        std::move(logger));
    std::lock_guard lock(servingMu_);
    serving_ = std::move(task);
}

bool Server::joinServing(std::chrono::milliseconds limit) {
    std::lock_guard lock(servingMu_);
    return serving_.joinFor(limit);
}

void Server::endServing() {
    auto deadline = std::chrono::steady_clock::now() + impl_->options.endLimit;
    joinServing(impl_->options.endLimit);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    (void)impl_->pool.stopAndJoin(std::max(left, std::chrono::milliseconds(0)));
}

namespace {

// "host:port" → endpoint; an empty host is every interface (IPv6 with IPv4 when possible).
Result<tcp::endpoint> parseAddress(const std::string &address, bool &anyHost) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Error("listen tcp " + address + ": missing port in address");
    std::string host = address.substr(0, colon);
    std::string portText = address.substr(colon + 1);
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) > 65535)
        return Error("listen tcp " + address + ": invalid port");
    auto port = static_cast<unsigned short>(std::stoi(portText));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    anyHost = host.empty();
    if (anyHost) return tcp::endpoint(tcp::v6(), port);
    if (host == "localhost") host = "127.0.0.1";
    error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (ec) return Error("listen tcp " + address + ": no such host");
    return tcp::endpoint(ip, port);
}

} // namespace

Result<int> Server::Listen() {
    Impl &s = *impl_;
    std::lock_guard lock(s.mu);
    if (s.closed) return ErrServerClosed;
    bool anyHost = false;
    auto endpoint = TRY(parseAddress(s.address, anyHost));
    auto open = [&](const tcp::endpoint &e) -> error_code {
        error_code ec;
        s.acceptor.open(e.protocol(), ec);
        if (ec) return ec;
        s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (e.protocol() == tcp::v6() && anyHost) s.acceptor.set_option(net::ip::v6_only(false), ec);
        s.acceptor.bind(e, ec);
        if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            error_code ignored;
            s.acceptor.close(ignored);
        }
        return ec;
    };
    error_code ec = open(endpoint);
    if (ec && anyHost && ec != net::error::address_in_use) ec = open(tcp::endpoint(tcp::v4(), endpoint.port()));
    if (ec) return Error("listen tcp " + s.address + ": bind: " + toLowerAscii(ec.message()));
    s.port = s.acceptor.local_endpoint().port();
    s.listening = true;
    return s.port.load();
}

Status Server::Serve() {
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.mu);
        if (!s.listening) return ErrServerClosed;
    }
    s.accept();
    s.ioc.run();
    return ErrServerClosed;
}

Status Server::ListenAndServe() {
    if (auto listened = Listen(); !listened.ok()) return listened.error();
    return Serve();
}

Status Server::Shutdown(std::chrono::milliseconds limit) {
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.mu);
        bool first = !s.closed;
        s.closed = true;
        if (!s.listening) return okStatus();
        if (first) net::post(s.ioc, [impl = impl_] { impl->beginShutdown(); });
    }
    std::unique_lock lock(s.mu);
    bool ended = s.changed.wait_for(lock, limit, [&] {
        return s.sessions.empty() && s.acceptorClosed;
    });
    lock.unlock();
    if (ended) {
        endServing();
        return okStatus();
    }
    net::post(s.ioc, [impl = impl_] { impl->forceClose(); });
    endServing();
    return ErrDeadlineExceeded;
}

const std::string &Server::Address() const { return impl_->address; }
int Server::Port() const { return impl_->port.load(); }
size_t Server::OpenConnections() const { return impl_->open.load(); }

} // namespace morvane::http
