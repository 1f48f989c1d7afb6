// One connection's reading side: the request head and body within the read time-out and the
// body budget, the handler handed to its pool, and the watch on a client that leaves.
#include <sys/socket.h>

#include <limits>

#include "engine.h"
#include "morvane/core/discard.h"
#include "morvane/util/tasks.h"

namespace morvane::http::engine {

// --- session: the deadline ---

void Session::setDeadline(SteadyTime t) {
    deadline_ = t;
    // No deadline: a timer armed still fires, finds none and stops.
    if (t != kNever && (!timerArmed_ || t < timerAt_))
        armTimer(t);
}

void Session::armTimer(SteadyTime t) {
    timerArmed_ = true;
    timerAt_ = t;
    // Setting the time cancels the wait in progress, whose end is then stale.
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this(), generation = ++timerGeneration_](error_code ec) {
        self->onTimer(generation, ec);
    });
}

void Session::onTimer(unsigned generation, error_code ec) {
    if (generation != timerGeneration_)
        return;
    timerArmed_ = false;
    if (ec || phase_ == Phase::Closed || deadline_ == kNever)
        return;
    if (std::chrono::steady_clock::now() < deadline_)
        return armTimer(deadline_);
    // Nothing in progress to end: the next read or write ends at once.
    if (inProgress_ == 0)
        return;
    // The reads and writes in progress end, and are told they ran out of time.
    timedOut_ = true;
    error_code ignored;
    socket_.close(ignored);
}

// --- session: reading ---

void Session::close() {
    if (phase_ == Phase::Closed)
        return;
    phase_ = Phase::Closed;
    closed_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    hold_.reset();
    if (ctx_)
        ctx_->cancel();
    Error why = failure().value_or(writeError("use of closed network connection"));
    for (auto &p : out_)
        drop(p, why);
    out_.clear();
    if (fileFd_ >= 0)
        ::close(fileFd_);
    fileFd_ = -1;
    if (delivered_) {
        auto done = std::move(delivered_);
        delivered_ = nullptr;
        done(why);
    }
    headDone();
    server_->peerClosed(*this);
    server_->limits->closed(slot_, server_->reserve.get());
    trimAfterLargeRequest();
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
    // A request handled on this thread is held by nothing else once its reply is out.
    if (request_ && handledHere_ && request_.use_count() == 1)
        spareRequest_ = std::move(request_);
    handledHere_ = false;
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
    if (buffer_.size() > 0) {
        // The next request came with the last one.
        if (nested_ < kMaxNestedRequests) {
            ++nested_;
            readHead();
            --nested_;
            return;
        }
        beginHead();
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->phase_ == Phase::Head)
                self->readHead();
        });
        return;
    }
    if (server_->options.readTimeout.count() > 0)
        setDeadline(idleSince_ + server_->options.readTimeout);
    else
        setDeadline(kNever);
    socket_.async_read_some(buffer_.prepare(kHeadRead),
                            io([this](error_code ec, size_t n) { onHeadBytes(ec, n); }));
}

// The first bytes of a request: from now on its head has the head time-out, and the whole
// request the read time-out.
void Session::beginHead() {
    phase_ = Phase::Head;
    headStart_ = std::chrono::steady_clock::now();
    sendingHead_ = true;
    server_->headBegun(*this);
    auto limit = server_->options.headTimeout;
    auto read = server_->options.readTimeout;
    if (limit.count() <= 0 || (read.count() > 0 && read < limit))
        limit = read;
    setDeadline(limit.count() > 0 ? headStart_ + limit : kNever);
}

void Session::headDone() {
    if (!sendingHead_)
        return;
    sendingHead_ = false;
    server_->headEnded(*this);
}

void Session::readHead() {
    if (phase_ == Phase::Idle)
        beginHead();
    error_code ec;
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more)
        ec = {};
    if (ec || parser_->is_header_done())
        return onHead(ec);
    socket_.async_read_some(buffer_.prepare(kHeadRead),
                            io([this](error_code ec, size_t n) { onHeadBytes(ec, n); }));
}

void Session::onHeadBytes(error_code ec, size_t n) {
    if (phase_ == Phase::Closed)
        return;
    buffer_.commit(n);
    if (ec == net::error::eof) {
        // The client ended its side: a head cut short is refused as Beast would.
        if (phase_ == Phase::Head && parser_->got_some())
            return onHead(bhttp::error::partial_message);
        return close();
    }
    if (ec)
        return close();
    if (buffer_.size() > server_->options.headerLimit + kHeadRead)
        return onHead(bhttp::error::header_limit);
    readHead();
}

void Session::refuseHead(unsigned status, std::string_view text) {
    phase_ = Phase::Writing;
    whole_.emplace(static_cast<bhttp::status>(status), 11);
    whole_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    whole_->keep_alive(false);
    whole_->body() = std::string(text);
    whole_->prepare_payload();
    setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    bhttp::async_write(socket_, *whole_, io([this](error_code, size_t) { close(); }));
}

void Session::onHead(error_code ec) {
    if (phase_ == Phase::Closed)
        return;
    if (ec) {
        if (ec == bhttp::error::header_limit)
            return refuseHead(431, "431 Request Header Fields Too Large");
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
            return refuseHead(400, "400 Bad Request");
        return close();
    }
    headDone();
    phase_ = Phase::Reading;
    // The body has what is left of the read time-out.
    if (server_->options.readTimeout.count() > 0)
        setDeadline(headStart_ + server_->options.readTimeout);
    else
        setDeadline(kNever);
    auto &msg = parser_->get();
    std::shared_ptr<Request> req = std::move(spareRequest_);
    if (req)
        req->Reuse();
    else
        req = std::make_shared<Request>();
    req->Method = sv(msg.method_string());
    req->Target = sv(msg.target());
    auto parts = splitTarget(req->Target);
    if (!parts || !DecodePath(parts->first, req->Path))
        return refuseHead(400, "400 Bad Request");
    req->RawQuery = parts->second;
    req->Header.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto &f : msg)
        req->Header.Add(sv(f.name_string()), sv(f.value()));
    req->RemoteAddr = remote_;
    req->LocalAddr = local_;
    if (auto length = parser_->content_length())
        req->ContentLength = *length;
    method_ = req->Method;
    version_ = msg.version();
    requestKeepAlive_ = msg.keep_alive();
    requestBytes_ = 0;
    request_ = std::move(req);
    bodyLimit_ = server_->options.bodyLimit ? server_->options.bodyLimit(*request_) : 0;

    if (parser_->is_done())
        return dispatch();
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
        net::async_write(socket_, net::buffer(outData_), io([this](error_code ec, size_t) {
                             if (ec)
                                 return close();
                             readBody();
                         }));
        return;
    }
    readBody();
}

bool Session::holdBody(size_t bytes) {
    if (!hold_)
        hold_ = std::make_shared<BodyHold>(BodyHold{server_->limits, 0});
    if (!server_->limits->tryHoldBody(hold_->bytes, bytes))
        return false;
    hold_->bytes += bytes;
    return true;
}

void Session::readBody() {
    if (!chunk_)
        chunk_ = std::make_unique<char[]>(kBodyChunk);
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
    requestBytes_ = request_->Body.size() + room;
    auto &body = parser_->get().body();
    body.data = chunk_.get();
    body.size = room;
    bhttp::async_read(socket_, buffer_, *parser_,
                      io([this](error_code ec, size_t) { onBody(ec); }));
}

void Session::onBody(error_code ec) {
    if (phase_ == Phase::Closed)
        return;
    if (ec == bhttp::error::need_buffer)
        ec = {};
    if (ec)
        return close();
    size_t asked = std::min(bodyLimit_ + 1 - request_->Body.size(), kBodyChunk);
    request_->Body.append(chunk_.get(), asked - parser_->get().body().size);
    if (parser_->is_done())
        return dispatch();
    if (request_->Body.size() > bodyLimit_) {
        request_->BodyComplete = false;
        return dispatch();
    }
    readBody();
}

namespace {

// The handler of one request, on whichever thread runs it; its reply handed to the connection.
// On the I/O thread the reply may be written, and the next request begun, before `finish`
// returns: the request is not touched after it.
void runHandler(Server::Impl &server, ConnWriter &writer, Request &request,
                const std::string &remote) {
    bool broken = false;
    try {
        server.handler(writer, request);
    } catch (...) {
        broken = true;
        PanicReport p = DescribeCurrentPanic();
        server.logger.error()
            .json("panic", p.reason)
            .str("stack", p.stack)
            .msg("http: panic serving " + remote);
    }
    writer.finish(broken);
}

} // namespace

void Session::dispatch() {
    phase_ = Phase::Handling;
    chunk_.reset();
    setDeadline(kNever);
    if (server_->options.writeTimeout.count() > 0)
        writeDeadline_ = toTicks(std::chrono::steady_clock::now() + server_->options.writeTimeout);
    request_->stop = server_->stopping;
    if (server_->options.immediate && server_->options.immediate(*request_)) {
        // A route that never waits is answered here, with no hand-off and back. Neither its
        // client's leaving nor the server's giving up can be seen while it runs on this
        // thread, so it needs no context of its own: the server's serves.
        request_->ctx = server_->base;
        handledHere_ = true;
        auto hold = std::move(hold_);
        ConnWriter writer(shared_from_this(), true);
        runHandler(*server_, writer, *request_, remote_);
        return;
    }
    ctx_ = Context::WithCancel(server_->base);
    request_->ctx = *ctx_;
    auto writer = std::make_shared<ConnWriter>(shared_from_this(), false);
    // The I/O thread keeps running until the reply of every handler has been handed over.
    auto work = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(
        server_->ioc.get_executor());
    auto server = server_;
    auto request = request_;
    auto remote = remote_;
    // The body stays held until the handler is done with it.
    auto hold = std::move(hold_);
    bool quick = server_->options.quickLane && server_->options.quickLane(*request_);
    ThreadPool &pool = quick ? server_->quickPool : server_->pool;
    // The server's pools wait for no bound and are never closed: the job is always taken.
    Discard(pool.submit({[server, writer, request, remote, work, hold]() mutable {
        runHandler(*server, *writer, *request, remote);
        // A request's context ends with its handler (and leaves the server's context then).
        request->ctx.cancel();
        hold.reset();
        writer.reset();
        server.reset();
        work.reset();
    }}),
            "the pool takes every job");
    watchClient();
}

void Session::watchClient() {
    if (watching_ || phase_ != Phase::Handling)
        return;
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        self->watching_ = false;
        self->onClientReadable(ec);
    });
}

void Session::onClientReadable(error_code ec) {
    if (phase_ != Phase::Handling || ec == net::error::operation_aborted)
        return;
    bool left = bool(ec);
    if (!left) {
        char c;
        ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            return; // the next request is already coming; it waits for its turn
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return watchClient();
        left = true;
    }
    gone_ = true;
    if (ctx_)
        ctx_->cancel();
}
} // namespace morvane::http::engine
