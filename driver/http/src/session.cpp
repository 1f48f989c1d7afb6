// One connection's reading side: the request head and body within the read time-out and the
// body budget, the handler handed to its pool, and the watch on a client that leaves.
#include <sys/socket.h>

#include <limits>

#include "engine.h"
#include "morvane/util/tasks.h"

namespace morvane::http::engine {

// --- session: reading ---

void Session::close() {
    if (phase_ == Phase::Closed)
        return;
    phase_ = Phase::Closed;
    closed_ = true;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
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
    if (buffer_.size() > 0)
        return readHead(); // the next request came with the last one
    if (server_->options.readTimeout.count() > 0)
        stream_.expires_after(server_->options.readTimeout);
    else
        stream_.expires_never();
    stream_.async_read_some(
        buffer_.prepare(kHeadRead),
        [self = shared_from_this()](error_code ec, size_t n) { self->onHeadBytes(ec, n); });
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
    if (limit.count() > 0)
        stream_.expires_at(headStart_ + limit);
    else
        stream_.expires_never();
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
    stream_.async_read_some(
        buffer_.prepare(kHeadRead),
        [self = shared_from_this()](error_code ec, size_t n) { self->onHeadBytes(ec, n); });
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
    stream_.expires_after(std::chrono::seconds(5));
    bhttp::async_write(stream_, *whole_,
                       [self = shared_from_this()](error_code, size_t) { self->close(); });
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
        stream_.expires_at(headStart_ + server_->options.readTimeout);
    else
        stream_.expires_never();
    auto &msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->Method = std::string(sv(msg.method_string()));
    req->Target = std::string(sv(msg.target()));
    auto parts = splitTarget(req->Target);
    std::optional<std::string> path = parts ? DecodePath(parts->first) : std::nullopt;
    if (!path)
        return refuseHead(400, "400 Bad Request");
    req->Path = *path;
    req->RawQuery = std::string(parts->second);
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
        net::async_write(stream_, net::buffer(outData_),
                         [self = shared_from_this()](error_code ec, size_t) {
                             if (ec)
                                 return self->close();
                             self->readBody();
                         });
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
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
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
    // A request's context ends with its handler (and leaves the server's context then).
    request.ctx.cancel();
}

} // namespace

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
    if (server_->options.immediate && server_->options.immediate(*request_)) {
        // A route that never waits is answered here, with no hand-off and back.
        auto hold = std::move(hold_);
        runHandler(*server_, *writer, *request_, remote_);
        return;
    }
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
        runHandler(*server, *writer, *request, remote);
        hold.reset();
        writer.reset();
        server.reset();
        work.reset();
    });
    watchClient();
}

void Session::watchClient() {
    if (watching_ || phase_ != Phase::Handling)
        return;
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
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
        ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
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
