// A small client for the simulator's own tests: speaks the frames over TCP or a pseudo-terminal
// and reads what comes back byte by byte (NAK, SYN, answers, garbage).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/frame.h"

namespace devsim::test {

// Test-side clients for the simulator. Client owns one descriptor, a TCP socket or a raw terminal,
// and turns the byte stream into single events through a buffer that receive() and readSome()
// share, so bytes left by one call are the first seen by the next. A command is encoded and
// written, then received events are consumed until something other than SYN arrives. The free
// functions split the decoded answer into fields and a result according to the family. Control
// does the same job for the JSON channel, one line out and one line back per call.
class Client {
public:
    // Takes ownership of fd: the destructor closes it, so the caller must not.
    Client(Family family, int fd) : family_(family), fd_(fd) {}
    Client(Client &&o) noexcept
        : family_(o.family_), fd_(o.fd_), seq_(o.seq_), buffer_(std::move(o.buffer_)) {
        // With -1 here the moved-from object's destructor closes nothing, and the descriptor keeps
        // a single owner.
        o.fd_ = -1;
    }
    Client &operator=(Client &&o) noexcept {
        if (this != &o) {
            // The descriptor held so far has to be closed before fd_ is overwritten, or it would
            // leak.
            close();
            family_ = o.family_;
            fd_ = o.fd_;
            seq_ = o.seq_;
            buffer_ = std::move(o.buffer_);
            o.fd_ = -1;
        }
        return *this;
    }
    ~Client() { close(); }

    static Client tcp(Family family, int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
            throw std::runtime_error("connect");
        return Client(family, fd);
    }

    static Client pty(Family family, const std::string &path) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("open " + path);
        // Raw mode turns off echo, line buffering and the translation of special characters, so
        // control bytes inside a frame pass through unchanged.
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
        return Client(family, fd);
    }

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        // Resetting to -1 makes a second close(), or the destructor after an explicit one, do
        // nothing.
        fd_ = -1;
    }

    void write(const Bytes &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // One write may accept only part of the bytes, so the loop goes on from the first
            // unsent one.
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                throw std::runtime_error("write");
            done += static_cast<size_t>(n);
        }
    }

    // What came next: one control byte, one whole answer frame, nothing (timeout) or the end.
    struct Received {
        enum Kind { Nothing, Nak, Syn, Frame, Other, Closed } kind = Nothing;
        Bytes bytes;
        // Holds a decoded answer only for Frame; the other kinds keep this error.
        Result<Answer> answer = Error("no answer");
    };

    Received receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Buffered bytes are examined before the deadline, so an event that is already
            // complete is returned even with a zero timeout.
            if (!buffer_.empty()) {
                char first = buffer_[0];
                if (first == kNak || first == kSyn) {
                    buffer_.erase(0, 1);
                    return {first == kNak ? Received::Nak : Received::Syn, Bytes(1, first)};
                }
                // Without a start byte there is no frame to measure, so the whole buffer is handed
                // over as Other, including anything that follows the odd byte.
                if (first != kStart) {
                    Bytes other = buffer_;
                    buffer_.clear();
                    return {Received::Other, other};
                }
                auto scan = scanAnswer(family_, buffer_);
                if (scan.kind == FrameScan::Complete) {
                    Bytes frame = buffer_.substr(0, scan.size);
                    buffer_.erase(0, scan.size);
                    // The kind is Frame even when decoding fails, so callers must also check
                    // answer.ok().
                    return {Received::Frame, frame, decodeAnswer(family_, frame)};
                }
                if (scan.kind == FrameScan::BadLength) {
                    Bytes other = buffer_;
                    buffer_.clear();
                    return {Received::Other, other};
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait. An
            // unfinished frame is then returned as Other, not kept for the next call.
            if (left.count() <= 0) {
                if (buffer_.empty())
                    return {};
                Bytes partial = buffer_;
                buffer_.clear();
                return {Received::Other, partial};
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return {Received::Closed};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Raw bytes: what is buffered, else what one read gives within the timeout (empty when
    // nothing came).
    Bytes readSome(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        // Bytes left over from receive() go out first, without waiting or reading, which keeps the
        // stream in order.
        if (!buffer_.empty())
            return std::exchange(buffer_, Bytes());
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return {};
        char chunk[2048];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        return n > 0 ? Bytes(chunk, static_cast<size_t>(n)) : Bytes();
    }

    // Advances before returning and wraps at kSeqModulus. An explicit seq given to exchange() or
    // sendRequest() leaves this counter alone, so a test can repeat a number.
    uint8_t nextSeq() { return seq_ = static_cast<uint8_t>((seq_ + 1) % kSeqModulus); }

    void sendRequest(uint8_t seq, uint16_t cmd, const Bytes &data) {
        write(encodeRequest(family_, {seq, cmd, data}));
    }

    // Sends one command with a fresh SEQ and returns its answer, waiting through SYN bytes.
    Answer command(uint16_t cmd, const Bytes &data = "") { return exchange(nextSeq(), cmd, data); }

    Answer exchange(uint8_t seq, uint16_t cmd, const Bytes &data) {
        sendRequest(seq, cmd, data);
        while (true) {
            // Each SYN starts a new receive() with its full 2000 ms, so the total wait can be
            // longer than that.
            auto r = receive();
            if (r.kind == Received::Syn)
                continue;
            if (r.kind != Received::Frame || !r.answer.ok())
                throw std::runtime_error("no answer to command " + std::to_string(cmd) + ": " +
                                         toHex(r.bytes));
            return *r.answer;
        }
    }

private:
    Family family_;
    int fd_;
    uint8_t seq_ = 0;
    Bytes buffer_;
};

// The data fields of an answer as the driver reads them: Datecs without the result code and
// blank fields, Daisy without the "P" and "F" fields.
inline std::vector<std::string> content(Family family, const Answer &a) {
    std::vector<std::string> out;
    char sep = family == Family::Datecs ? '\t' : ',';
    std::string field;
    std::vector<std::string> all;
    for (char c : a.data) {
        if (c == sep) {
            all.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // No separator follows the last field, so it is added here. Empty data therefore still gives
    // one empty field, which Datecs skips and Daisy returns.
    all.push_back(field);
    for (size_t i = 0; i < all.size(); ++i) {
        if (family == Family::Datecs) {
            // For Datecs, "0\tabc\t\t5" gives "abc" and "5". For Daisy, "P,12,,7" gives "12", ""
            // and "7", as blanks are kept there.
            if (i == 0 || all[i].find_first_not_of(" \t") == std::string::npos)
                continue;
        } else if (all[i] == "P" || all[i] == "F") {
            continue;
        }
        out.push_back(all[i]);
    }
    return out;
}

// The answer's result: Datecs the first field, Daisy "F" or "P" (and the error number).
inline std::string resultCode(Family family, const Answer &a) {
    if (family == Family::Datecs)
        return a.data.substr(0, a.data.find('\t'));
    // The top bit is masked off before the test: 0x85 gives "5", while 0x80 counts as no error and
    // the first data byte decides.
    int error = static_cast<unsigned char>(a.status.at(3)) & 0x7F;
    if (error)
        return std::to_string(error);
    return !a.data.empty() && a.data[0] == 'F' ? "F" : "P";
}

// A JSON-lines client of the control channel.
class Control {
public:
    explicit Control(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
            throw std::runtime_error("connect");
    }
    explicit Control(const std::string &unixPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and its last byte is never written, so the path stays
        // null-terminated.
        unixPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
            throw std::runtime_error("connect");
    }
    ~Control() { ::close(fd_); }

    // dump() without an indent escapes line breaks inside strings, so a request stays on one line.
    nlohmann::json call(const nlohmann::json &request) { return callText(request.dump()); }

    // Sends one line as it is and reads the reply.
    nlohmann::json callText(const std::string &text) {
        std::string line = text + "\n";
        // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE that would
        // end the test process.
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) < 0)
            throw std::runtime_error("send");
        while (buffer_.find('\n') == std::string::npos) {
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                throw std::runtime_error("control closed");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        auto nl = buffer_.find('\n');
        auto reply = nlohmann::json::parse(buffer_.substr(0, nl));
        // Only the line just parsed is removed; bytes after it wait for the next call.
        buffer_.erase(0, nl + 1);
        return reply;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

} // namespace devsim::test
