// A TCP connection for the FTP client: dialled by the driver itself (so a stop can abandon the
// attempt and each attempt has its own time-out), then bounded by one absolute deadline that
// every later read and write obeys. Nothing here knows FTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "morvane/core/context.h"
#include "morvane/core/result.h"

namespace morvane::intake {

// A read or write that passed the connection's deadline ("i/o timeout").
extern const Error ErrIOTimeout;

class NetConn {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    NetConn() = default;
    NetConn(NetConn &&other) noexcept;
    NetConn &operator=(NetConn &&other) noexcept;
    NetConn(const NetConn &) = delete;
    NetConn &operator=(const NetConn &) = delete;
    ~NetConn();

    // Connects to host:port within `timeout`; ends early with the context's error when `ctx`
    // ends. Errors read "dial tcp <address>: ...".
    static Result<NetConn> Dial(const Context &ctx, const std::string &host,
                                const std::string &port, std::chrono::nanoseconds timeout);

    // Every read and write from now on fails with ErrIOTimeout once `deadline` passed.
    void SetDeadline(Deadline deadline) { deadline_ = deadline; }

    // Reads what is there (at least one byte); 0 at the end of the stream.
    Result<size_t> ReadSome(char *buffer, size_t size);
    Status WriteAll(std::string_view bytes);
    // Closes the connection (a second call does nothing).
    Status Close();

    bool open() const { return fd_ >= 0; }
    // The numeric address of the peer (no port), e.g. "127.0.0.1" or "::1".
    const std::string &peerHost() const { return peerHost_; }

private:
    explicit NetConn(int fd);
    // Waits until the socket is ready for `events` or the deadline passed.
    Status waitReady(short events, std::string_view op);
    std::string opText(std::string_view op) const;

    int fd_ = -1;
    Deadline deadline_ = Deadline::max();
    std::string localAddr_;
    std::string remoteAddr_;
    std::string peerHost_;
};

} // namespace morvane::intake
