// The parts of the server engine that its sources share: the Beast names, the session of one
// connection with its reply pieces, the writer a handler sees, and the server's own state.
// Only the engine's sources include it.
#pragma once

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "morvane/core/text.h"
#include "morvane/http/server.h"
#include "morvane/util/thread_pool.h"

namespace morvane::http::engine {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;
// One thread runs the server's io_context, so its handlers never run at the same time: the
// sockets use its executor as it is, with no strand and no type-erased executor.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;

// Replies are sent whole when they fit here; a longer one goes out in pieces as it is written.
inline constexpr size_t kReplyBuffer = 64 * 1024;
inline constexpr size_t kBodyChunk = 16 * 1024;
// A request whose body or reply was at least this large gives the memory it freed back to the
// system once it is done (the allocator keeps it otherwise, however long the driver runs).
inline constexpr size_t kTrimAfter = 1 << 20;
// What one read of a request head asks for.
inline constexpr size_t kHeadRead = 8 * 1024;
inline constexpr size_t kFileSendChunk = 64 * 1024;
// What a connection keeps of the buffers of its last reply (and of the texts of its last
// request) for the next one; more is given back when the reply is out.
inline constexpr size_t kKeptBuffer = 4 * 1024;
// Replies written at once may begin the next request that came with the last one, and that one
// its reply: past this depth the next request is read from the I/O loop instead.
inline constexpr int kMaxNestedRequests = 8;
inline constexpr int64_t kNoDeadline = INT64_MAX;

inline beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }
inline void appendDecimal(std::string &out, uint64_t n) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}
inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

inline std::string endpointText(const tcp::endpoint &e) {
    net::ip::address a = e.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    std::string host = a.to_string();
    if (a.is_v6())
        host = "[" + host + "]";
    return host + ":" + std::to_string(e.port());
}

inline bool sameTextIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// The path and query of a request target in origin form ("/a?b") or absolute form
// ("http://host/a?b"); nullopt for any other form.
inline std::optional<std::pair<std::string_view, std::string_view>>
splitTarget(std::string_view t) {
    if (!t.starts_with('/')) {
        size_t scheme = t.find("://");
        if (scheme == std::string_view::npos)
            return std::nullopt;
        std::string lower = toLowerAscii(std::string(t.substr(0, scheme)));
        if (lower != "http" && lower != "https")
            return std::nullopt;
        size_t path = t.find_first_of("/?", scheme + 3);
        t = path == std::string_view::npos ? std::string_view("/") : t.substr(path);
        if (t.starts_with('?'))
            return std::make_pair(std::string_view("/"), t.substr(1));
    }
    size_t q = t.find('?');
    if (q == std::string_view::npos)
        return std::make_pair(t, std::string_view{});
    return std::make_pair(t.substr(0, q), t.substr(q + 1));
}

inline int64_t toTicks(SteadyTime t) { return t.time_since_epoch().count(); }
inline SteadyTime fromTicks(int64_t n) { return SteadyTime(SteadyTime::duration(n)); }

// The body bytes one request holds against the budget, given back when the last of its
// holders (the session while it reads, the handler's job after) lets go.
struct BodyHold {
    std::shared_ptr<ServerLimits> limits;
    size_t bytes = 0;
    ~BodyHold() {
        if (bytes)
            limits->releaseBody(bytes);
    }
};

// Who a connection's client is, as the limits of the server see it.
struct Peer {
    // The client's address (an IPv6 client's /64 network), for the limit of connections that
    // have not sent a whole head yet.
    std::string key;
    // On this computer: it may take its server's reserve.
    bool own = false;
};

// The connections of one client address that are open, and how many of them are sending a
// request head (I/O thread). It lives while one of them is open, so that a connection counts
// its heads without looking its address up again.
struct PeerCount {
    size_t open = 0;
    size_t heads = 0;
};

// One connection. Everything but the queue calls and the checks of the writer runs on the I/O
// thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Socket socket, std::shared_ptr<Server::Impl> server, Peer peer, ServerLimits::Slot slot,
            PeerCount &count)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(std::move(server)),
          peer_(std::move(peer)), count_(count), slot_(slot) {
        error_code ec;
        remote_ = endpointText(socket_.remote_endpoint(ec));
        local_ = endpointText(socket_.local_endpoint(ec));
        // Replies are first written at once, and go to the I/O loop only when the socket takes
        // them in part.
        socket_.non_blocking(true, ec);
    }

    void start() { awaitRequest(); }
    Executor executor() { return socket_.get_executor(); }
    // Waiting for the first byte of a request.
    bool idle() const { return phase_ == Phase::Idle; }
    // Waiting for a request, or for the rest of its head: what is closed first at the cap.
    bool waiting() const { return phase_ == Phase::Idle || phase_ == Phase::Head; }
    // Has sent part of a request head, not all of it.
    bool sendingHead() const { return sendingHead_; }
    // A handler runs, or its reply is being written.
    bool busy() const { return phase_ == Phase::Handling || phase_ == Phase::Writing; }
    SteadyTime idleSince() const { return idleSince_; }
    const Peer &peer() const { return peer_; }
    PeerCount &peerCount() const { return count_; }
    ServerLimits::Slot slot() const { return slot_; }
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
    // From any thread: the piece goes to the I/O thread.
    void queue(Piece piece);
    // On the I/O thread: the piece is taken at once.
    void take(Piece piece);
    // The buffer of an earlier reply, empty, for the next reply's body.
    std::string spareBuffer() { return std::move(spare_); }
    Status moveWriteDeadline(SteadyTime t);
    bool headRequest() const { return method_ == "HEAD"; }
    unsigned version() const { return version_; }
    // Why the writes of the reply can no longer reach the client, if they cannot.
    std::optional<Error> failure() const;

private:
    enum class Phase { Idle, Head, Reading, Handling, Writing, Closed };

    // The deadline of the reads and writes of the connection: one timer, armed again only for
    // a deadline earlier than the time it is set for; a later one is taken up when the timer
    // fires. As with a stream's time-out, a deadline that passes while no read or write is in
    // progress ends the next one that starts. `kNever`: none.
    static constexpr SteadyTime kNever = SteadyTime::max();
    void setDeadline(SteadyTime t);
    void armTimer(SteadyTime t);
    void onTimer(unsigned generation, error_code ec);
    // A completion handler of a read or write of the socket, counted while it is in progress;
    // an operation the deadline cut ends with beast::error::timeout.
    template <class Handler> auto io(Handler handler);

    void awaitRequest();
    // Parses what the buffer holds of the head and reads on until it is whole.
    void readHead();
    void onHeadBytes(error_code ec, size_t n);
    void beginHead();
    void headDone();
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
    void wholeWritten(error_code ec);
    void writeData(std::string data);
    void writeFileChunk();
    void endReply();
    void written(error_code ec);
    // After a large request: the memory it freed goes back to the system.
    void trimAfterLargeRequest();
    void failWrite(Error e);
    // The end of a reply that cannot be written: its piece's owner learns why.
    void drop(Piece &p, const Error &why);
    Error writeError(std::string_view what) const {
        return Error("write tcp " + local_ + "->" + remote_ + ": " + std::string(what));
    }

    Socket socket_;
    Timer timer_;
    SteadyTime deadline_ = kNever;
    SteadyTime timerAt_ = kNever;
    bool timerArmed_ = false;
    unsigned timerGeneration_ = 0;
    // Reads and writes of the socket in progress.
    int inProgress_ = 0;
    bool timedOut_ = false;
    // The depth of requests begun by replies written at once.
    int nested_ = 0;
    std::shared_ptr<Server::Impl> server_;
    std::string remote_, local_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
    // Only while a body is read.
    std::unique_ptr<char[]> chunk_;
    Phase phase_ = Phase::Idle;
    SteadyTime idleSince_ = std::chrono::steady_clock::now();
    SteadyTime headStart_;
    Peer peer_;
    PeerCount &count_;
    ServerLimits::Slot slot_;
    bool sendingHead_ = false;
    // Body and reply bytes of the request in hand.
    size_t requestBytes_ = 0;

    // The request being read or handled; the last one's, when nothing else holds it, is used
    // again with its texts' memory.
    std::shared_ptr<Request> request_;
    std::shared_ptr<Request> spareRequest_;
    // The request in hand is handled on the I/O thread.
    bool handledHere_ = false;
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
    // Set once writeFailed_ is.
    std::atomic<bool> writeFailedSet_{false};

    // The reply: its pieces in order, one written at a time.
    std::deque<Piece> out_;
    bool writing_ = false;
    bool chunked_ = false;
    bool replyKeepAlive_ = false;
    std::optional<bhttp::response<bhttp::empty_body>> head_;
    std::optional<bhttp::response_serializer<bhttp::empty_body>> headWriter_;
    std::optional<bhttp::response<bhttp::string_body>> whole_;
    std::string outData_;
    // The body of a whole reply, written after its head.
    std::string wholeBody_;
    // The body buffer of the last whole reply, for the next reply's writer.
    std::string spare_;
    int fileFd_ = -1;
    uint64_t fileLeft_ = 0;
    std::function<void(const Status &)> delivered_;
};
template <class Handler> inline auto Session::io(Handler handler) {
    ++inProgress_;
    if (deadline_ != kNever && !timerArmed_)
        armTimer(deadline_);
    return
        [self = shared_from_this(), handler = std::move(handler)](error_code ec, size_t n) mutable {
            --self->inProgress_;
            if (ec && self->timedOut_)
                ec = beast::error::timeout;
            handler(ec, n);
        };
}

// --- the writer the handler sees ---

class ConnWriter : public ResponseWriter {
public:
    // Made on the I/O thread. `onIoThread`: the handler runs there too, and its pieces go to
    // the connection at once rather than through the I/O loop.
    ConnWriter(std::shared_ptr<Session> s, bool onIoThread)
        : s_(std::move(s)), pending_(s_->spareBuffer()), onIoThread_(onIoThread) {}

    Headers &Header() override {
        if (!wroteHeader_)
            return headers_;
        // After the status: a copy of the headers sent, which the handler may read and change
        // to no effect.
        if (!lateCopy_) {
            headers_ = committed_;
            lateCopy_ = true;
        }
        return headers_;
    }
    void WriteHeader(int status) override {
        if (wroteHeader_)
            return;
        wroteHeader_ = true;
        replied_ = true;
        status_ = status;
        committed_ = std::move(headers_);
    }
    Status Write(std::string_view data) override {
        if (!wroteHeader_)
            WriteHeader(200);
        if (auto failed = s_->failure())
            return *failed;
        if (s_->headRequest())
            return okStatus();
        pending_.append(data);
        if (pending_.size() >= kReplyBuffer)
            handOver();
        return okStatus();
    }
    Status WriteOwned(std::string data) override {
        if (data.size() < kReplyBuffer)
            return Write(data);
        if (!wroteHeader_)
            WriteHeader(200);
        if (auto failed = s_->failure())
            return *failed;
        if (s_->headRequest())
            return okStatus();
        // What came before goes first; the bytes themselves are handed over, not copied.
        handOver();
        pending_ = std::move(data);
        handOver();
        return okStatus();
    }
    bool Flush() override {
        if (!wroteHeader_)
            WriteHeader(200);
        if (!s_->headRequest() && !s_->failure())
            handOver();
        return true;
    }
    bool SendFile(int fd, uint64_t size) override {
        if (!wroteHeader_)
            WriteHeader(200);
        if (s_->headRequest() || s_->failure()) {
            ::close(fd);
            return true;
        }
        handOver();
        Session::Piece p;
        p.kind = Session::Piece::Kind::File;
        p.fd = fd;
        p.size = size;
        send(std::move(p));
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
        if (!wroteHeader_)
            WriteHeader(200);
        Session::Piece p;
        if (!headSent_) {
            // The handler is done with the headers: they go to the reply as they are.
            p.kind = Session::Piece::Kind::Whole;
            p.head.status = status_;
            p.head.headers = std::move(committed_);
            p.head.framing = Session::Head::Framing::Fixed;
            p.data = std::move(pending_);
        } else {
            if (!pending_.empty())
                handOver();
            p.kind = Session::Piece::Kind::End;
        }
        p.broken = broken;
        p.replied = replied;
        p.delivered = std::move(delivered_);
        send(std::move(p));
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
            send(std::move(p));
        }
        if (pending_.empty())
            return;
        Session::Piece p;
        p.kind = Session::Piece::Kind::Data;
        p.data = std::move(pending_);
        pending_.clear();
        send(std::move(p));
    }
    void send(Session::Piece p) {
        if (onIoThread_)
            s_->take(std::move(p));
        else
            s_->queue(std::move(p));
    }
    static std::optional<uint64_t> parseLength(const std::string &text) {
        if (text.empty() || text.size() > 19 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoull(text);
    }

    std::shared_ptr<Session> s_;
    // Before the status: the headers the handler sets. After it: their late copy, if asked.
    Headers headers_;
    Headers committed_;
    int status_ = 200;
    bool wroteHeader_ = false;
    bool lateCopy_ = false;
    bool replied_ = false;
    bool headSent_ = false;
    std::string pending_;
    bool onIoThread_ = false;
    std::function<void(const Status &)> delivered_;
};
} // namespace morvane::http::engine

namespace morvane::http {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(std::string address, Handler handler, ServerOptions options, Logger logger)
        : address(std::move(address)), handler(std::move(handler)), options(std::move(options)),
          logger(std::move(logger)),
          limits(this->options.limits ? this->options.limits : ServerLimits::Process()),
          pool({.threads = this->options.handlerThreads,
                .idle = this->options.idleThreadLimit,
                .stop = this->options.endLimit}),
          quickPool({.threads = this->options.quickThreads,
                     .idle = this->options.idleThreadLimit,
                     .stop = this->options.endLimit}) {}

    std::string address;
    Handler handler;
    ServerOptions options;
    Logger logger;
    std::shared_ptr<ServerLimits> limits;
    std::shared_ptr<ServerLimits::Reserve> reserve = limits->reserve(options.reservedConnections);
    // Routes that may use the device, and routes that never do.
    ThreadPool pool;
    ThreadPool quickPool;

    engine::net::io_context ioc{1};
    engine::Acceptor acceptor{ioc};
    engine::net::steady_timer acceptRetry{ioc};
    std::atomic<int> port{0};
    // Ends every request's context when the stop gives up on them.
    Context base = Context::WithCancel(Context::Background());
    // Ends when the stop tells the requests still running that the server takes no more work.
    Context stopping = Context::WithCancel(Context::Background());

    std::mutex mu;
    std::condition_variable changed;
    bool closed = false;                                 // Shutdown was called
    bool listening = false;                              // the acceptor was opened
    bool acceptorClosed = false;                         // by the shutdown
    bool shuttingDown = false;                           // seen on the I/O thread only
    std::set<std::shared_ptr<engine::Session>> sessions; // under mu
    std::atomic<size_t> open{0};
    // The connections of each client address, open and sending a request head (I/O thread).
    std::unordered_map<std::string, engine::PeerCount> peers;

    void accept();
    void admit(engine::Socket socket);
    engine::Peer peerOf(const engine::tcp::endpoint &remote) const;
    // Closes the connection that has waited longest for a request among those `pick` takes;
    // false when there is none.
    bool closeLongestWaiting(const std::function<bool(const engine::Session &)> &pick);
    // A connection began or ended sending a head; past the limit of its client address, the
    // oldest other connection of that address still sending one is closed.
    void headBegun(const engine::Session &s);
    void headEnded(const engine::Session &s);
    // The last connection of a client address closed: its count goes.
    void peerClosed(const engine::Session &s);
    void beginShutdown();
    void stopRequests();
    void forceClose();
    void removeSession(const std::shared_ptr<engine::Session> &s);
};

} // namespace morvane::http
