// The Beast side of the server engine: the listening socket, one session per connection on
// its strand, the request head and body read within the read time-out and the body budget, the
// handler handed to its pool, the reply handed back and written by the I/O thread within the
// write deadline, the client watch while a handler runs, the connection cap, and the two steps
// of the stop.
#include "morvane/http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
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

// Replies are sent whole when they fit here; a longer one goes out in pieces as it is written.
constexpr size_t kReplyBuffer = 64 * 1024;
constexpr size_t kBodyChunk = 16 * 1024;
constexpr size_t kFileSendChunk = 64 * 1024;
constexpr int64_t kNoDeadline = INT64_MAX;
// Bodies all servers may hold at once: five of the largest the API takes.
constexpr size_t kProcessBodyBudget = 64u << 20;
// Descriptors kept for everything but connections, and the most connections in any case (each
// costs memory, and the shop's software needs a handful).
constexpr uint64_t kDescriptorReserve = 256;
constexpr uint64_t kMostConnections = 4096;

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

// --- process limits ---

size_t ConnectionCapFor(uint64_t limit) {
    // A connection may hold a second descriptor while it sends a file.
    uint64_t room = limit > 2 * kDescriptorReserve ? limit - kDescriptorReserve : limit / 2;
    return static_cast<size_t>(std::max<uint64_t>(1, std::min(room / 2, kMostConnections)));
}

std::shared_ptr<ServerLimits> ServerLimits::Process() {
    static const std::shared_ptr<ServerLimits> limits = [] {
        rlimit rl{};
        uint64_t limit = 1024;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
            limit = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur;
        return std::make_shared<ServerLimits>(ConnectionCapFor(limit), kProcessBodyBudget);
    }();
    return limits;
}

bool ServerLimits::tryOpen() {
    size_t now = open_.load();
    do {
        if (now >= connections_) return false;
    } while (!open_.compare_exchange_weak(now, now + 1));
    return true;
}

void ServerLimits::closed() { open_.fetch_sub(1); }

bool ServerLimits::tryHoldBody(size_t held, size_t bytes) {
    if (held + bytes <= kSmallBody) {
        held_.fetch_add(bytes);
        return true;
    }
    size_t now = held_.load();
    do {
        if (now + bytes > bodyBytes_) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes));
    return true;
}

void ServerLimits::releaseBody(size_t bytes) { held_.fetch_sub(bytes); }

// The body bytes one request holds against the budget, given back when the last of its
// holders (the session while it reads, the handler's job after) lets go.
struct BodyHold {
    std::shared_ptr<ServerLimits> limits;
    size_t bytes = 0;
    ~BodyHold() {
        if (bytes) limits->releaseBody(bytes);
    }
};

class Session;
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(std::string address, Handler handler, ServerOptions options, Logger logger)
        : address(std::move(address)), handler(std::move(handler)), options(std::move(options)),
          logger(std::move(logger)),
          limits(this->options.limits ? this->options.limits : ServerLimits::Process()),
          pool(this->options.handlerThreads, this->options.idleThreadLimit,
               this->options.endLimit),
          quickPool(this->options.quickThreads, this->options.idleThreadLimit,
                    this->options.endLimit) {}

    std::string address;
    Handler handler;
    ServerOptions options;
    Logger logger;
    std::shared_ptr<ServerLimits> limits;
    // Routes that may use the device, and routes that never do.
    HandlerPool pool;
    HandlerPool quickPool;

    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptRetry{ioc};
    std::atomic<int> port{0};
    // Ends every request's context when the stop gives up on them.
    Context base = Context::WithCancel(Context::Background());
    // Ends when the stop tells the requests still running that the server takes no more work.
    Context stopping = Context::WithCancel(Context::Background());

    std::mutex mu;
    std::condition_variable changed;
    bool closed = false;         // Shutdown was called
    bool listening = false;      // the acceptor was opened
    bool acceptorClosed = false; // by the shutdown
    bool shuttingDown = false;   // seen on the I/O thread only
    std::set<std::shared_ptr<Session>> sessions; // under mu
    std::atomic<size_t> open{0};

    void accept();
    // A connection accepted at the cap: room is made by closing the oldest idle connection.
    bool makeRoom();
    void beginShutdown();
    void stopRequests();
    void forceClose();
    void removeSession(const std::shared_ptr<Session> &s);
};

// One connection. Everything but the queue calls and the checks of the writer runs on the I/O
// thread.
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
    // A handler runs, or its reply is being written.
    bool busy() const { return phase_ == Phase::Handling || phase_ == Phase::Writing; }
    SteadyTime idleSince() const { return idleSince_; }
    void close();

    // --- the reply, handed over from the handler's thread ---
    struct Head {
        int status = 200;
        Headers headers;
        enum class Framing { Chunked, Fixed, UntilClose } framing = Framing::Chunked;
        uint64_t length = 0;
    };
    struct Piece {
        enum class Kind { Whole, Head, Data, File, End } kind = Kind::Data;
        Head head;
        std::string data;
        int fd = -1;
        uint64_t size = 0;
        // Whole and End: the handler ended by an exception; whether it gave a reply at all; who
        // learns how the writing ended.
        bool broken = false;
        bool replied = false;
        std::function<void(const Status &)> delivered;
    };
    void queue(Piece piece);
    Status moveWriteDeadline(SteadyTime t);
    bool headRequest() const { return method_ == "HEAD"; }
    unsigned version() const { return version_; }
    // Why the writes of the reply can no longer reach the client, if they cannot.
    std::optional<Error> failure() const;

private:
    enum class Phase { Idle, Reading, Handling, Writing, Closed };

    void awaitRequest();
    void onHead(error_code ec);
    void refuseHead(unsigned status, std::string_view text);
    bool holdBody(size_t bytes);
    void readBody();
    void onBody(error_code ec);
    void dispatch();
    void watchClient();
    void onClientReadable(error_code ec);
    bool armWriteTimer();
    bool keepAliveAllowed() const;
    // Writes the next piece of the reply when none is being written.
    void pump();
    void writeHead(Piece &p);
    void writeWhole(Piece &p);
    void writeData(std::string data);
    void writeFileChunk();
    void endReply();
    void written(error_code ec);
    void failWrite(Error e);
    // The end of a reply that cannot be written: its piece's owner learns why.
    void drop(Piece &p, const Error &why);
    Error writeError(std::string_view what) const {
        return Error("write tcp " + local_ + "->" + remote_ + ": " + std::string(what));
    }

    beast::tcp_stream stream_;
    std::shared_ptr<Server::Impl> server_;
    std::string remote_, local_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
    // Only while a body is read.
    std::unique_ptr<char[]> chunk_;
    Phase phase_ = Phase::Idle;
    SteadyTime idleSince_ = std::chrono::steady_clock::now();

    // The request being read or handled.
    std::shared_ptr<Request> request_;
    std::optional<Context> ctx_;
    std::shared_ptr<BodyHold> hold_;
    size_t bodyLimit_ = 0;
    std::string method_;
    unsigned version_ = 11;
    bool requestKeepAlive_ = true;
    bool watching_ = false;
    std::atomic<bool> gone_{false};
    // The phase is the I/O thread's; the handler's thread asks this.
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> writeDeadline_{kNoDeadline};
    mutable std::mutex failMu_;
    std::optional<Error> writeFailed_;

    // The reply: its pieces in order, one written at a time.
    std::deque<Piece> out_;
    bool writing_ = false;
    bool chunked_ = false;
    bool replyKeepAlive_ = false;
    std::optional<bhttp::response<bhttp::empty_body>> head_;
    std::optional<bhttp::response_serializer<bhttp::empty_body>> headWriter_;
    std::optional<bhttp::response<bhttp::string_body>> whole_;
    std::string outData_;
    int fileFd_ = -1;
    uint64_t fileLeft_ = 0;
    std::function<void(const Status &)> delivered_;
};

// --- the writer the handler sees ---

class ConnWriter : public ResponseWriter {
public:
    explicit ConnWriter(std::shared_ptr<Session> s) : s_(std::move(s)) {}

    Headers &Header() override { return headers_; }
    void WriteHeader(int status) override {
        if (wroteHeader_) return;
        wroteHeader_ = true;
        replied_ = true;
        status_ = status;
        committed_ = headers_;
    }
    Status Write(std::string_view data) override {
        if (!wroteHeader_) WriteHeader(200);
        if (auto failed = s_->failure()) return *failed;
        if (s_->headRequest()) return okStatus();
        pending_.append(data);
        if (pending_.size() >= kReplyBuffer) handOver();
        return okStatus();
    }
    bool Flush() override {
        if (!wroteHeader_) WriteHeader(200);
        if (!s_->headRequest() && !s_->failure()) handOver();
        return true;
    }
    bool SendFile(int fd, uint64_t size) override {
        if (!wroteHeader_) WriteHeader(200);
        if (s_->headRequest() || s_->failure()) {
            ::close(fd);
            return true;
        }
        handOver();
        Session::Piece p;
        p.kind = Session::Piece::Kind::File;
        p.fd = fd;
        p.size = size;
        s_->queue(std::move(p));
        return true;
    }
    bool WhenDelivered(std::function<void(const Status &)> done) override {
        delivered_ = std::move(done);
        return true;
    }
    std::optional<Status> SetWriteDeadline(Context::TimePoint deadline) override {
        return s_->moveWriteDeadline(deadline);
    }

    // After the handler returned (or threw: `broken`).
    void finish(bool broken) {
        bool replied = replied_;
        if (!wroteHeader_) WriteHeader(200);
        Session::Piece p;
        if (!headSent_) {
            p.kind = Session::Piece::Kind::Whole;
            p.head = makeHead(Session::Head::Framing::Fixed);
            p.data = std::move(pending_);
        } else {
            if (!pending_.empty()) handOver();
            p.kind = Session::Piece::Kind::End;
        }
        p.broken = broken;
        p.replied = replied;
        p.delivered = std::move(delivered_);
        s_->queue(std::move(p));
    }

private:
    Session::Head makeHead(Session::Head::Framing framing) {
        Session::Head h;
        h.status = status_;
        h.headers = committed_;
        h.framing = framing;
        return h;
    }
    // Hands the head (the first time) and what is buffered to the connection.
    void handOver() {
        if (!headSent_) {
            Session::Piece p;
            p.kind = Session::Piece::Kind::Head;
            p.head = makeHead(Session::Head::Framing::Chunked);
            if (auto declared = parseLength(committed_.Get("Content-Length"))) {
                p.head.framing = Session::Head::Framing::Fixed;
                p.head.length = *declared;
            } else if (s_->version() < 11) {
                p.head.framing = Session::Head::Framing::UntilClose;
            }
            headSent_ = true;
            s_->queue(std::move(p));
        }
        if (pending_.empty()) return;
        Session::Piece p;
        p.kind = Session::Piece::Kind::Data;
        p.data = std::move(pending_);
        pending_.clear();
        s_->queue(std::move(p));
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
    bool replied_ = false;
    bool headSent_ = false;
    std::string pending_;
    std::function<void(const Status &)> delivered_;
};

// --- session: reading ---

void Session::close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    closed_ = true;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    hold_.reset();
    if (ctx_) ctx_->cancel();
    Error why = failure().value_or(writeError("use of closed network connection"));
    for (auto &p : out_)
        drop(p, why);
    out_.clear();
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = -1;
    if (delivered_) {
        auto done = std::move(delivered_);
        delivered_ = nullptr;
        done(why);
    }
    server_->limits->closed();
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
    idleSince_ = std::chrono::steady_clock::now();
    request_.reset();
    ctx_.reset();
    hold_.reset();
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
    phase_ = Phase::Writing;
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
    // A declared body is held against the budget whole (as far as the handler may read it)
    // before any of it is read, and read into its final place.
    if (request_->ContentLength) {
        size_t declared = static_cast<size_t>(
            std::min<uint64_t>(*request_->ContentLength, uint64_t(bodyLimit_) + 1));
        if (!holdBody(declared)) {
            request_->BodyComplete = false;
            return dispatch();
        }
        request_->Body.reserve(declared);
    }
    bool wantsContinue = sameTextIgnoringCase(request_->Header.Get("Expect"), "100-continue");
    bool fits = !request_->ContentLength || *request_->ContentLength <= bodyLimit_;
    if (wantsContinue && fits && version_ >= 11) {
        outData_ = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(outData_),
                         [self = shared_from_this()](error_code ec, size_t) {
                             if (ec) return self->close();
                             self->readBody();
                         });
        return;
    }
    readBody();
}

bool Session::holdBody(size_t bytes) {
    if (!hold_) hold_ = std::make_shared<BodyHold>(BodyHold{server_->limits, 0});
    if (!server_->limits->tryHoldBody(hold_->bytes, bytes)) return false;
    hold_->bytes += bytes;
    return true;
}

void Session::readBody() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kBodyChunk);
    size_t room = std::min(bodyLimit_ + 1 - request_->Body.size(), kBodyChunk);
    // A body of unknown length is held against the budget as it comes.
    if (!request_->ContentLength) {
        size_t held = hold_ ? hold_->bytes : 0;
        size_t want = request_->Body.size() + room;
        if (want > held && !holdBody(want - held)) {
            request_->BodyComplete = false;
            return dispatch();
        }
    }
    auto &body = parser_->get().body();
    body.data = chunk_.get();
    body.size = room;
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
}

void Session::onBody(error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return close();
    size_t asked = std::min(bodyLimit_ + 1 - request_->Body.size(), kBodyChunk);
    request_->Body.append(chunk_.get(), asked - parser_->get().body().size);
    if (parser_->is_done()) return dispatch();
    if (request_->Body.size() > bodyLimit_) {
        request_->BodyComplete = false;
        return dispatch();
    }
    readBody();
}

void Session::dispatch() {
    phase_ = Phase::Handling;
    chunk_.reset();
    stream_.expires_never();
    if (server_->options.writeTimeout.count() > 0)
        writeDeadline_ = toTicks(std::chrono::steady_clock::now() + server_->options.writeTimeout);
    ctx_ = Context::WithCancel(server_->base);
    request_->ctx = *ctx_;
    request_->stop = server_->stopping;
    auto writer = std::make_shared<ConnWriter>(shared_from_this());
    // The I/O thread keeps running until the reply of every handler has been handed over.
    auto work = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(
        server_->ioc.get_executor());
    auto server = server_;
    auto request = request_;
    auto remote = remote_;
    // The body stays held until the handler is done with it.
    auto hold = std::move(hold_);
    bool quick = server_->options.quickLane && server_->options.quickLane(*request_);
    HandlerPool &pool = quick ? server_->quickPool : server_->pool;
    pool.submit([server, writer, request, remote, work, hold]() mutable {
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
        hold.reset();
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
    if (ctx_) ctx_->cancel();
}

// --- session: writing ---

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

std::optional<Error> Session::failure() const {
    if (gone_.load()) return writeError("connection closed by the client");
    {
        std::lock_guard lock(failMu_);
        if (writeFailed_) return writeFailed_;
    }
    // Past the write deadline nothing more can go out.
    int64_t deadline = writeDeadline_.load();
    if (deadline != kNoDeadline && fromTicks(deadline) <= std::chrono::steady_clock::now())
        return writeError(writeFailure(beast::error::timeout));
    return std::nullopt;
}

Status Session::moveWriteDeadline(SteadyTime t) {
    bool failed;
    {
        std::lock_guard lock(failMu_);
        failed = writeFailed_.has_value();
    }
    if (failed || gone_.load() || closed_.load())
        return writeError("use of closed network connection");
    writeDeadline_ = toTicks(t);
    // A write in progress runs to the new deadline.
    net::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->writing_ && self->phase_ != Phase::Closed) (void)self->armWriteTimer();
    });
    return okStatus();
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

void Session::queue(Piece piece) {
    net::post(stream_.get_executor(), [self = shared_from_this(), p = std::move(piece)]() mutable {
        bool last = p.kind == Piece::Kind::Whole || p.kind == Piece::Kind::End;
        if (self->phase_ == Phase::Closed) {
            self->drop(p, self->failure().value_or(
                              self->writeError("use of closed network connection")));
            return;
        }
        if (last) self->phase_ = Phase::Writing;
        self->out_.push_back(std::move(p));
        self->pump();
    });
}

void Session::drop(Piece &p, const Error &why) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
    if (!p.delivered) return;
    auto done = std::move(p.delivered);
    p.delivered = nullptr;
    // A handler that gave no reply had nothing to lose.
    done(p.replied ? Status(why) : okStatus());
}

void Session::failWrite(Error e) {
    {
        std::lock_guard lock(failMu_);
        if (!writeFailed_) writeFailed_ = e;
    }
    close();
}

void Session::pump() {
    if (writing_ || out_.empty() || phase_ == Phase::Closed) return;
    Piece &p = out_.front();
    bool last = p.kind == Piece::Kind::Whole || p.kind == Piece::Kind::End;
    if (last) {
        delivered_ = std::move(p.delivered);
        p.delivered = nullptr;
        if (p.broken) return close();
        if (gone_.load()) {
            // The client left: a handler that replied nothing had nothing to lose.
            if (!p.replied) delivered_ = nullptr;
            return close();
        }
    }
    if (!armWriteTimer()) return failWrite(writeError(writeFailure(beast::error::timeout)));
    writing_ = true;
    switch (p.kind) {
    case Piece::Kind::Whole:
        return writeWhole(p);
    case Piece::Kind::Head:
        return writeHead(p);
    case Piece::Kind::Data: {
        std::string data = std::move(p.data);
        out_.pop_front();
        return writeData(std::move(data));
    }
    case Piece::Kind::File:
        fileFd_ = p.fd;
        fileLeft_ = p.size;
        p.fd = -1;
        out_.pop_front();
        return writeFileChunk();
    case Piece::Kind::End:
        out_.pop_front();
        if (!chunked_) {
            writing_ = false;
            return endReply();
        }
        net::async_write(stream_, bhttp::make_chunk_last(),
                         [self = shared_from_this()](error_code ec, size_t) {
                             self->writing_ = false;
                             if (ec) return self->written(ec);
                             self->endReply();
                         });
        return;
    }
}

void Session::written(error_code ec) {
    writing_ = false;
    if (phase_ == Phase::Closed) return;
    if (ec) return failWrite(writeError(writeFailure(ec)));
    pump();
}

void Session::writeWhole(Piece &p) {
    bool keepAlive = keepAliveAllowed();
    whole_.emplace(static_cast<bhttp::status>(p.head.status), version_ >= 11 ? 11 : 10);
    fillHead(whole_->base(), p.head.headers);
    if (headRequest()) {
        std::string declared = p.head.headers.Get("Content-Length");
        if (!declared.empty()) whole_->set(bhttp::field::content_length, declared);
    } else {
        whole_->body() = std::move(p.data);
        whole_->prepare_payload();
    }
    whole_->keep_alive(keepAlive);
    replyKeepAlive_ = keepAlive;
    chunked_ = false;
    out_.pop_front();
    bhttp::async_write(stream_, *whole_, [self = shared_from_this()](error_code ec, size_t) {
        self->writing_ = false;
        if (ec) return self->written(ec);
        self->endReply();
    });
}

void Session::writeHead(Piece &p) {
    head_.emplace(static_cast<bhttp::status>(p.head.status), version_ >= 11 ? 11 : 10);
    fillHead(head_->base(), p.head.headers);
    chunked_ = p.head.framing == Head::Framing::Chunked;
    if (chunked_) head_->chunked(true);
    if (p.head.framing == Head::Framing::Fixed) head_->content_length(p.head.length);
    replyKeepAlive_ = p.head.framing != Head::Framing::UntilClose && keepAliveAllowed();
    head_->keep_alive(replyKeepAlive_);
    headWriter_.emplace(*head_);
    out_.pop_front();
    bhttp::async_write_header(stream_, *headWriter_,
                              [self = shared_from_this()](error_code ec, size_t) {
                                  self->written(ec);
                              });
}

void Session::writeData(std::string data) {
    outData_ = std::move(data);
    auto done = [self = shared_from_this()](error_code ec, size_t) { self->written(ec); };
    if (outData_.empty()) {
        writing_ = false;
        return pump();
    }
    if (chunked_)
        net::async_write(stream_, bhttp::make_chunk(net::buffer(outData_)), done);
    else
        net::async_write(stream_, net::buffer(outData_), done);
}

// One chunk of a file at a time, read when the last went out: a client that reads slowly
// holds one chunk in memory, not the file.
void Session::writeFileChunk() {
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(fileLeft_, kFileSendChunk)), '\0');
    ssize_t n = 0;
    while (!chunk.empty()) {
        n = ::read(fileFd_, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (n <= 0) {
        // The file ended early, or cannot be read: the rest is not sent.
        ::close(fileFd_);
        fileFd_ = -1;
        fileLeft_ = 0;
        writing_ = false;
        return pump();
    }
    chunk.resize(static_cast<size_t>(n));
    fileLeft_ -= static_cast<uint64_t>(n);
    outData_ = std::move(chunk);
    auto next = [self = shared_from_this()](error_code ec, size_t) {
        if (ec || self->phase_ == Phase::Closed) return self->written(ec);
        if (!self->armWriteTimer())
            return self->failWrite(self->writeError(writeFailure(beast::error::timeout)));
        self->writeFileChunk();
    };
    if (chunked_)
        net::async_write(stream_, bhttp::make_chunk(net::buffer(outData_)), next);
    else
        net::async_write(stream_, net::buffer(outData_), next);
}

void Session::endReply() {
    if (phase_ == Phase::Closed) return;
    outData_.clear();
    outData_.shrink_to_fit();
    whole_.reset();
    if (delivered_) {
        auto done = std::move(delivered_);
        delivered_ = nullptr;
        done(okStatus());
    }
    if (!replyKeepAlive_ || !parser_ || !parser_->is_done()) return close();
    awaitRequest();
}

// --- server ---

void Server::Impl::removeSession(const std::shared_ptr<Session> &s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    open = sessions.size();
    changed.notify_all();
}

bool Server::Impl::makeRoom() {
    std::shared_ptr<Session> oldest;
    {
        std::lock_guard lock(mu);
        for (const auto &s : sessions)
            if (s->idle() && (!oldest || s->idleSince() < oldest->idleSince())) oldest = s;
    }
    if (!oldest) return false;
    oldest->close();
    return limits->tryOpen();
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
        if (!self->limits->tryOpen() && !self->makeRoom()) {
            // Every connection at the cap is busy: this one is turned away at once.
            error_code ignored;
            socket.close(ignored);
            self->accept();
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

void Server::Impl::stopRequests() {
    stopping.cancel();
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(mu);
        all.assign(sessions.begin(), sessions.end());
    }
    for (auto &s : all)
        if (!s->busy()) s->close();
}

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
    (void)Close(std::chrono::milliseconds(0));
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
    left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    (void)impl_->quickPool.stopAndJoin(std::max(left, std::chrono::milliseconds(0)));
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
    net::post(s.ioc, [impl = impl_] { impl->stopRequests(); });
    return ErrDeadlineExceeded;
}

bool Server::Close(std::chrono::milliseconds limit) {
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.mu);
        bool first = !s.closed;
        s.closed = true;
        if (!s.listening) return true;
        if (first) net::post(s.ioc, [impl = impl_] { impl->beginShutdown(); });
    }
    std::unique_lock lock(s.mu);
    bool ended = s.changed.wait_for(lock, limit, [&] {
        return s.sessions.empty() && s.acceptorClosed;
    });
    lock.unlock();
    if (!ended) net::post(s.ioc, [impl = impl_] { impl->forceClose(); });
    endServing();
    return ended;
}

const std::string &Server::Address() const { return impl_->address; }
int Server::Port() const { return impl_->port.load(); }
size_t Server::OpenConnections() const { return impl_->open.load(); }
size_t Server::HandlerThreads() const {
    return impl_->pool.threads() + impl_->quickPool.threads();
}

} // namespace morvane::http
