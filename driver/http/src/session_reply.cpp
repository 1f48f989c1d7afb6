// One connection's writing side: the reply handed over in pieces by the handler and written by
// the I/O thread within the write deadline, files sent a chunk at a time as the client reads.
#include <malloc.h>

#include <array>
#include <unistd.h>

#include "engine.h"
#include "morvane/core/discard.h"

namespace morvane::http::engine {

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
    if (ec == beast::error::timeout)
        return "i/o timeout";
    if (ec == net::error::not_connected)
        return "use of closed network connection";
    return toLowerAscii(ec.message());
}

} // namespace

std::optional<Error> Session::failure() const {
    if (gone_.load())
        return writeError("connection closed by the client");
    {
        std::lock_guard lock(failMu_);
        if (writeFailed_)
            return writeFailed_;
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
        if (self->writing_ && self->phase_ != Phase::Closed)
            Discard(self->armWriteTimer(), "a deadline already past leaves the write to its timer");
    });
    return okStatus();
}

bool Session::armWriteTimer() {
    int64_t deadline = writeDeadline_.load();
    if (deadline == kNoDeadline) {
        stream_.expires_never();
        return true;
    }
    if (fromTicks(deadline) <= std::chrono::steady_clock::now())
        return false;
    stream_.expires_at(fromTicks(deadline));
    return true;
}

void Session::queue(Piece piece) {
    net::post(stream_.get_executor(), [self = shared_from_this(), p = std::move(piece)]() mutable {
        bool last = p.kind == Piece::Kind::Whole || p.kind == Piece::Kind::End;
        if (self->phase_ == Phase::Closed) {
            self->drop(
                p, self->failure().value_or(self->writeError("use of closed network connection")));
            return;
        }
        if (last)
            self->phase_ = Phase::Writing;
        self->requestBytes_ += p.data.size() + p.size;
        self->out_.push_back(std::move(p));
        self->pump();
    });
}

void Session::drop(Piece &p, const Error &why) {
    if (p.fd >= 0)
        ::close(p.fd);
    p.fd = -1;
    if (!p.delivered)
        return;
    auto done = std::move(p.delivered);
    p.delivered = nullptr;
    // A handler that gave no reply had nothing to lose.
    done(p.replied ? Status(why) : okStatus());
}

void Session::failWrite(Error e) {
    {
        std::lock_guard lock(failMu_);
        if (!writeFailed_)
            writeFailed_ = e;
    }
    close();
}

void Session::pump() {
    if (writing_ || out_.empty() || phase_ == Phase::Closed)
        return;
    Piece &p = out_.front();
    bool last = p.kind == Piece::Kind::Whole || p.kind == Piece::Kind::End;
    if (last) {
        delivered_ = std::move(p.delivered);
        p.delivered = nullptr;
        if (p.broken)
            return close();
        // The client left, or the server is being stopped and the handler replied nothing (a
        // receipt the stop cut): no reply goes out, not even an empty one that would read as
        // success. A handler that replied nothing had nothing to lose.
        if (gone_.load() || (!p.replied && server_->stopping.done())) {
            if (!p.replied)
                delivered_ = nullptr;
            return close();
        }
    }
    if (!armWriteTimer())
        return failWrite(writeError(writeFailure(beast::error::timeout)));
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
                             if (ec)
                                 return self->written(ec);
                             self->endReply();
                         });
        return;
    }
}

void Session::written(error_code ec) {
    writing_ = false;
    if (phase_ == Phase::Closed)
        return;
    if (ec)
        return failWrite(writeError(writeFailure(ec)));
    pump();
}

// A reply whose body is all there goes out as one buffer: its head written here (as Beast's
// serializer would write it) and its body after it.
void Session::writeWhole(Piece &p) {
    bool keepAlive = keepAliveAllowed();
    unsigned version = version_ >= 11 ? 11 : 10;
    std::string out = version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(p.head.status);
    out += ' ';
    out += sv(bhttp::obsolete_reason(static_cast<bhttp::status>(p.head.status)));
    out += "\r\n";
    for (const auto &[name, value] : p.head.headers.fields()) {
        if (sameTextIgnoringCase(name, "content-length") ||
            sameTextIgnoringCase(name, "transfer-encoding") ||
            sameTextIgnoringCase(name, "connection"))
            continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    std::string length = std::to_string(p.data.size());
    if (headRequest()) {
        length = p.head.headers.Get("Content-Length");
        p.data.clear();
    }
    if (!length.empty()) {
        out += "Content-Length: ";
        out += length;
        out += "\r\n";
    }
    if (version == 11 && !keepAlive)
        out += "Connection: close\r\n";
    else if (version == 10 && keepAlive)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (out.size() + p.data.size() <= kReplyBuffer) {
        out += p.data;
        p.data.clear();
    }
    outData_ = std::move(out);
    wholeBody_ = std::move(p.data);
    replyKeepAlive_ = keepAlive;
    chunked_ = false;
    out_.pop_front();
    std::array<net::const_buffer, 2> buffers{net::buffer(outData_), net::buffer(wholeBody_)};
    net::async_write(stream_, buffers, [self = shared_from_this()](error_code ec, size_t) {
        self->writing_ = false;
        self->wholeBody_.clear();
        if (ec)
            return self->written(ec);
        self->endReply();
    });
}

void Session::writeHead(Piece &p) {
    head_.emplace(static_cast<bhttp::status>(p.head.status), version_ >= 11 ? 11 : 10);
    fillHead(head_->base(), p.head.headers);
    chunked_ = p.head.framing == Head::Framing::Chunked;
    if (chunked_)
        head_->chunked(true);
    if (p.head.framing == Head::Framing::Fixed)
        head_->content_length(p.head.length);
    replyKeepAlive_ = p.head.framing != Head::Framing::UntilClose && keepAliveAllowed();
    head_->keep_alive(replyKeepAlive_);
    headWriter_.emplace(*head_);
    out_.pop_front();
    bhttp::async_write_header(
        stream_, *headWriter_,
        [self = shared_from_this()](error_code ec, size_t) { self->written(ec); });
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
        if (n < 0 && errno == EINTR)
            continue;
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
        if (ec || self->phase_ == Phase::Closed)
            return self->written(ec);
        if (!self->armWriteTimer())
            return self->failWrite(self->writeError(writeFailure(beast::error::timeout)));
        self->writeFileChunk();
    };
    if (chunked_)
        net::async_write(stream_, bhttp::make_chunk(net::buffer(outData_)), next);
    else
        net::async_write(stream_, net::buffer(outData_), next);
}

void Session::trimAfterLargeRequest() {
    if (requestBytes_ < kTrimAfter)
        return;
    requestBytes_ = 0;
    request_.reset();
    malloc_trim(0);
}

void Session::endReply() {
    if (phase_ == Phase::Closed)
        return;
    outData_.clear();
    if (outData_.capacity() > kReplyBuffer)
        outData_.shrink_to_fit();
    std::string().swap(wholeBody_);
    whole_.reset();
    trimAfterLargeRequest();
    if (delivered_) {
        auto done = std::move(delivered_);
        delivered_ = nullptr;
        done(okStatus());
    }
    if (!replyKeepAlive_ || !parser_ || !parser_->is_done())
        return close();
    awaitRequest();
}
} // namespace morvane::http::engine
