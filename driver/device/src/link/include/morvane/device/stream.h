// The byte streams under the device link: a serial port and a TCP connection. They know bytes
// and waits only, nothing of frames. Every call can be woken by close() from another task; the
// descriptor is released only when the last holder of the stream lets it go, so a woken read
// never touches a descriptor number that was handed out again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "morvane/core/context.h"
#include "morvane/core/result.h"

namespace morvane::device {

using Duration = std::chrono::steady_clock::duration;
// No limit on a wait.
inline constexpr Duration kNoLimit = Duration::max();

// A failed network operation ("read tcp 127.0.0.1:4100->127.0.0.1:3999: i/o timeout").
struct NetOpDetail {
    std::string op;
    std::string net;
    std::string source;
    std::string addr;
};
// "<op> <net>[ <source>->|' ']<addr>: <cause>", carrying NetOpDetail.
Error netOpError(std::string op, std::string net, std::string source, std::string addr,
                 const Error &cause);

// "i/o timeout": a deadline passed.
extern const Error ErrIoTimeout;
// "use of closed network connection": the stream was closed while in use.
extern const Error ErrClosedStream;
// "unexpected EOF": the stream ended inside a frame.
extern const Error ErrUnexpectedEOF;

class Stream {
public:
    virtual ~Stream() = default;
    // Reads at most `n` bytes, waiting at most `maxWait` for the first. A serial port gives 0
    // when nothing came in time; a TCP connection fails with an "i/o timeout" error instead.
    // The end of the stream is ErrEOF.
    virtual Result<size_t> readSome(char *buf, size_t n, Duration maxWait) = 0;
    // Writes every byte within `maxWait`.
    virtual Status writeAll(std::string_view bytes, Duration maxWait) = 0;
    // Serial ports: drops the bytes waiting in the input buffer, and waits until every byte
    // written has left the port. A TCP connection has nothing to do.
    virtual Status discardInput() { return okStatus(); }
    virtual Status drain() { return okStatus(); }
    // Wakes every blocked call; later calls fail. Safe from any task, more than once.
    virtual Status close() = 0;
    virtual std::string localAddr() const { return {}; }
    virtual std::string remoteAddr() const { return {}; }
};

// The serial open options: 8 data bits, 1 stop bit, no parity, no RTS/CTS flow control,
// minimum read size 0, RS-485 off; a read returns once a byte is there or after
// `interCharacterTimeout` of silence.
struct SerialOptions {
    std::string port;
    uint64_t baudRate = 115200;
    Duration interCharacterTimeout = std::chrono::milliseconds(500);
};

// Opens a serial port (or a pseudo-terminal) in raw mode and drops what was waiting in its
// input buffer.
Result<std::shared_ptr<Stream>> OpenSerialPort(const SerialOptions &options);

// Dials "a.b.c.d:port" within `timeout`, with TCP keep-alive every `keepAlive`. When `cancel`
// ends first, the dial gives up with the context's error.
Result<std::shared_ptr<Stream>> DialTcp(const std::string &address, Duration timeout,
                                        Duration keepAlive, const Context *cancel = nullptr);

} // namespace morvane::device
