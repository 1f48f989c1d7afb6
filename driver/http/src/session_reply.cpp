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
    if (writeFailedSet_.load()) {
        std::lock_guard lock(failMu_);
        return writeFailed_;
    }
    // Past the write deadline nothing more can go out.
    int64_t deadline = writeDeadline_.load();
    if (deadline != kNoDeadline && fromTicks(deadline) <= std::chrono::steady_clock::now())
        return writeError(writeFailure(beast::error::timeout));
    return std::nullopt;
}

Status Session::moveWriteDeadline(SteadyTime t) {
    if (writeFailedSet_.load() || gone_.load() || closed_.load())
        return writeError("use of closed network connection");
    writeDeadline_ = toTicks(t);
    // A write in progress runs to the new deadline.
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->writing_ && self->phase_ != Phase::Closed)
            Discard(self->armWriteTimer(), "a deadline already past leaves the write to its timer");
    });
    return okStatus();
}

bool Session::armWriteTimer() {
    int64_t deadline = writeDeadline_.load();
    if (deadline == kNoDeadline) {
        setDeadline(kNever);
        return true;
    }
    if (fromTicks(deadline) <= std::chrono::steady_clock::now())
        return false;
    setDeadline(fromTicks(deadline));
    return true;
}

void Session::queue(Piece piece) {
    net::post(socket_.get_executor(), [self = shared_from_this(), p = std::move(piece)]() mutable {
        self->take(std::move(p));
    });
}

void Session::take(Piece p) {
    bool last = p.kind == Piece::Kind::Whole || p.kind == Piece::Kind::End;
    if (phase_ == Phase::Closed) {
        drop(p, failure().value_or(writeError("use of closed network connection")));
        return;
    }
    if (last)
        phase_ = Phase::Writing;
    requestBytes_ += p.data.size() + p.size;
    out_.push_back(std::move(p));
    pump();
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
        writeFailedSet_ = true;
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
        net::async_write(socket_, bhttp::make_chunk_last(), io([this](error_code ec, size_t) {
                             writing_ = false;
                             if (ec)
                                 return written(ec);
                             endReply();
                         }));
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

// A reply whose body is all there goes out with one write: its head written here (as Beast's
// serializer would write it) into the connection's buffer, then its body. The socket takes it
// at once as a rule; what it does not take goes out from the I/O loop.
void Session::writeWhole(Piece &p) {
    bool keepAlive = keepAliveAllowed();
    unsigned version = version_ >= 11 ? 11 : 10;
    std::string &out = outData_;
    out.clear();
    out += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    appendDecimal(out, static_cast<uint64_t>(p.head.status));
    out += ' ';
    out += sv(bhttp::obsolete_reason(static_cast<bhttp::status>(p.head.status)));
    out += "\r\n";
    const std::string *declared = nullptr;
    for (const auto &[name, value] : p.head.headers.fields()) {
        if (sameTextIgnoringCase(name, "content-length")) {
            if (!declared)
                declared = &value;
            continue;
        }
        if (sameTextIgnoringCase(name, "transfer-encoding") ||
            sameTextIgnoringCase(name, "connection"))
            continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (headRequest()) {
        // A HEAD reply states the length the handler declared, if any, and sends no body.
        if (declared && !declared->empty()) {
            out += "Content-Length: ";
            out += *declared;
            out += "\r\n";
        }
        p.data.clear();
    } else {
        out += "Content-Length: ";
        appendDecimal(out, p.data.size());
        out += "\r\n";
    }
    if (version == 11 && !keepAlive)
        out += "Connection: close\r\n";
    else if (version == 10 && keepAlive)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    wholeBody_ = std::move(p.data);
    replyKeepAlive_ = keepAlive;
    chunked_ = false;
    out_.pop_front();

    std::array<net::const_buffer, 2> buffers{net::buffer(outData_), net::buffer(wholeBody_)};
    size_t total = outData_.size() + wholeBody_.size();
    error_code ec;
    size_t sent = socket_.write_some(buffers, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        sent = 0;
    }
    if (!ec && sent < total) {
        auto rest = beast::buffers_suffix<std::array<net::const_buffer, 2>>(buffers);
        rest.consume(sent);
        net::async_write(socket_, rest, io([this](error_code ec, size_t) { wholeWritten(ec); }));
        return;
    }
    wholeWritten(ec);
}

void Session::wholeWritten(error_code ec) {
    writing_ = false;
    // The body's buffer serves the next reply, if it is not large.
    wholeBody_.clear();
    if (wholeBody_.capacity() <= kKeptBuffer && spare_.capacity() < wholeBody_.capacity())
        spare_ = std::move(wholeBody_);
    std::string().swap(wholeBody_);
    if (ec)
        return written(ec);
    endReply();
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
    bhttp::async_write_header(socket_, *headWriter_,
                              io([this](error_code ec, size_t) { written(ec); }));
}

void Session::writeData(std::string data) {
    outData_ = std::move(data);
    if (outData_.empty()) {
        writing_ = false;
        return pump();
    }
    auto done = io([this](error_code ec, size_t) { written(ec); });
    if (chunked_)
        net::async_write(socket_, bhttp::make_chunk(net::buffer(outData_)), std::move(done));
    else
        net::async_write(socket_, net::buffer(outData_), std::move(done));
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
    auto next = io([this](error_code ec, size_t) {
        if (ec || phase_ == Phase::Closed)
            return written(ec);
        if (!armWriteTimer())
            return failWrite(writeError(writeFailure(beast::error::timeout)));
        writeFileChunk();
    });
    if (chunked_)
        net::async_write(socket_, bhttp::make_chunk(net::buffer(outData_)), std::move(next));
    else
        net::async_write(socket_, net::buffer(outData_), std::move(next));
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
    if (outData_.capacity() > kKeptBuffer)
        std::string().swap(outData_);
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
