// The device link (`ReadWriteCloserConn`): one byte stream to the fiscal device over a serial
// port or TCP, chosen from the settings at each use, reopened after failures, with the command
// exchange on top (exchange.cpp). It is not safe for concurrent use: every user holds the device
// lock. Only Close may come from another task, and it wakes a read blocked on the link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/device/command.h"
#include "morvane/device/command_trace.h"
#include "morvane/device/device_events.h"
#include "morvane/device/paper_events.h"
#include "morvane/device/stream.h"

namespace morvane::device {

using namespace std::chrono_literals;

// What the link reads of the configuration, at every use.
struct DeviceSettings {
    // The port text as configured: a serial port name or "tcp://a.b.c.d[:port]".
    std::string port;
    uint64_t baudRate = 115200;
    // The connection time-out (whole seconds in the configuration).
    Duration connTimeout = 30s;
    // The port is a TCP address.
    bool tcp = false;
    DeviceFamily family = DeviceFamily::Datecs;
};
using SettingsSource = std::function<DeviceSettings()>;
SettingsSource FixedSettings(DeviceSettings settings);

// Every wait and limit of the link and the exchange, named once. Tests shrink them.
struct DeviceTimings {
    // The pause before every frame write.
    Duration writePause = 30ms;
    // Attempts of SendCommandAndReceive start on this tick.
    Duration attemptTick = 30ms;
    // Answer reads start on this tick.
    Duration readTick = 50ms;
    // The exchange limit is this many connection time-outs.
    int exchangeLimitFactor = 3;
    // The longest a serial read waits for its first byte.
    Duration serialReadWait = 5s;
    // A serial read returns after this much silence (the port's inter-character time-out).
    Duration serialSilence = 500ms;
    // Serial port reopens per attempt after a silent device.
    int maxSerialReopens = 3;
    // The wait before a command is sent again while paper is out or the cover open.
    Duration paperWait = 5s;
    // Reconnect does nothing this long after the last successful TCP connect.
    Duration reconnectGate = 15s;
    // A failed reconnect returns no sooner than this after its start.
    Duration failedReconnectFloor = 1s;
    // TCP keep-alive period.
    Duration keepAlive = 30s;
    // Commands slower than this are logged.
    Duration slowCommand = 30s;
};

using SerialOpener = std::function<Result<std::shared_ptr<Stream>>(const SerialOptions &)>;
using TcpDialer = std::function<Result<std::shared_ptr<Stream>>(
    const std::string &address, Duration timeout, Duration keepAlive)>;
// Gives "a.b.c.d:port" for a TCP port text, or the validation error (the configuration's
// ValidateAndReturnTCPAddress when none is given).
using TcpAddressValidator = std::function<Result<std::string>(std::string_view port)>;

// State that every link of the process shares: the time of the last successful TCP connect.
struct LinkSharedState {
    std::atomic<int64_t> lastConnectTime{0}; // steady-clock ticks; 0 until the first connect
};

// Everything the link uses besides its settings and logger; the process's by default.
struct LinkEnvironment {
    Clock *clock = &RealClock();
    EventEmitter emit = ProcessEventEmitter();
    SerialOpener serialOpen = OpenSerialPort;
    TcpDialer tcpDial = DialTcp;
    TcpAddressValidator validateTcpAddress;
    DeviceTimings timings;
    PaperEventState *paperEvents = &ProcessPaperEvents();
    CommandTraceState *trace = &ProcessCommandTrace();
    LinkSharedState *shared = nullptr; // nullptr: the process's
};

// "casa nu a trimis niciun octet in timpul asteptat": a serial read found the device silent.
extern const Error ErrNoByteFromDevice;
// "TCP connection is not established (nil)" and "Serial connection is not open (nil)".
extern const Error ErrTcpNotEstablished;
extern const Error ErrSerialNotOpen;
// The control bytes of an answer as errors of one read.
extern const Error ErrNak;
extern const Error ErrSyn;
// A command not sent because the link's stop context ended (a stop signal between two device
// commands of a one-shot action).
extern const Error ErrStopRequested;

// Whether an error means the stream is broken and a reconnect may help.
bool isConnectionError(const Error &err);

class ReadWriteCloserConn {
public:
    // Seeds the frame sequence counter, then opens the transport.
    static Result<std::shared_ptr<ReadWriteCloserConn>>
    NewClient(SettingsSource settings, Logger log, LinkEnvironment env = {});
    ~ReadWriteCloserConn();
    ReadWriteCloserConn(const ReadWriteCloserConn &) = delete;
    ReadWriteCloserConn &operator=(const ReadWriteCloserConn &) = delete;

    // The connection-like surface.
    Result<size_t> Read(char *buf, size_t n);
    Result<size_t> Write(std::string_view bytes);
    // Closes and forgets the open stream; safe from another task while a read blocks.
    Status Close();
    std::string LocalAddr() const;
    std::string RemoteAddr() const;
    Status SetDeadline(Clock::SteadyTime t);
    Status SetReadDeadline(Clock::SteadyTime t);
    Status SetWriteDeadline(Clock::SteadyTime t);

    // Link management.
    bool IsConnected() const;
    Status Reconnect();
    Status reopenSerialPort();
    void markDisconnected();
    void logReconnected();
    // Appends exactly `n` bytes to `out`; on failure `out` holds what came.
    Status readFull(std::string &out, size_t n);

    // The command exchange.
    Result<std::optional<Response>> SendCommandAndReceive(Command cmd);
    // The exchange of a command whose outcome the caller reports as final (the close of a
    // receipt): when a TCP connection that dropped took its answer away and the reconnect
    // gate outlasted the exchange, the same frame goes out once more after the gate, so the
    // device answers from its cache what it ran, or runs what it never received, instead of
    // leaving a printed receipt reported as failed.
    Result<std::optional<Response>> SendCommandAndReceiveThroughDrop(Command cmd);
    // The pause before the write runs from `pauseFrom` when given (the moment the attempt
    // started), else from now.
    Result<size_t> SendCommand(const Command &cmd,
                               std::optional<Clock::SteadyTime> pauseFrom = std::nullopt);
    Result<std::optional<Response>> ReadResponse();
    Command NewCommand(DeviceCommand number, std::string_view data, bool internal);
    void logSlowCommand(DeviceCommand command, Duration elapsed, bool timedOut, Duration paperWait,
                        const std::optional<Error> &err) const;

    // From now on no command starts once `stop` has ended: SendCommandAndReceive then returns
    // ErrStopRequested without sending. A command in flight runs to its end.
    void SetStopContext(Context stop);
    // Whether the stop context has ended.
    bool StopRequested() const { return stopRequested(); }

    DeviceSettings settings() const { return settings_(); }
    const Logger &log() const { return log_; }
    const LinkEnvironment &environment() const { return env_; }

private:
    struct CallState;
    ReadWriteCloserConn(SettingsSource settings, Logger log, LinkEnvironment env);

    Result<std::shared_ptr<Stream>> openSerial(const DeviceSettings &s);
    Result<std::shared_ptr<Stream>> dialTcp(const DeviceSettings &s, const std::string &address);
    Result<std::string> tcpAddress(const DeviceSettings &s) const;
    Result<size_t> readSerial(Stream &port, char *buf, size_t n, Duration wait);
    void noteConnected();
    bool withinReconnectGate() const;
    // When the reconnect gate opens; none before the first TCP connect.
    std::optional<Clock::SteadyTime> reconnectGateEnd() const;
    void waitForReconnectGate(Clock::SteadyTime limit);
    std::shared_ptr<Stream> tcp() const;
    std::shared_ptr<Stream> serial() const;
    void setStream(bool tcp, std::shared_ptr<Stream> stream);
    Status closeStream(bool tcp);
    Duration untilDeadline(const std::optional<Clock::SteadyTime> &deadline) const;

    // One attempt; `damage` takes the decode failure of a damaged answer.
    Result<std::optional<Response>> sendCommandAndWaitForResponse(const Command &cmd,
                                                                  std::optional<Error> &damage,
                                                                  Clock::SteadyTime startedAt);
    Result<std::optional<Response>> readAnswerFrame(const DeviceSettings &s);
    bool waitForPaperOrCover(const Command &cmd, const Response &answer, CallState &st);
    void setDeadlineOrWarn(bool read, const DeviceSettings &s);
    Result<std::optional<Response>> exchangeLoop(Command &cmd, CallState &st);
    bool stopRequested() const;

    SettingsSource settings_;
    Logger log_;
    LinkEnvironment env_;
    Clock &clock_;
    LinkSharedState &shared_;

    mutable std::mutex mu_; // guards the streams and deadlines (Close may come from elsewhere)
    std::shared_ptr<Stream> client_;    // the serial port
    std::shared_ptr<Stream> underConn_; // the TCP connection
    std::optional<Clock::SteadyTime> readDeadline_, writeDeadline_;
    std::optional<Clock::SteadyTime> disconnectedAt_;
    std::optional<Context> stop_; // set by the one user of the link, read by it
};

// Builds a command with the next sequence number and runs it.
Result<std::optional<Response>> sendCommand(ReadWriteCloserConn &link, DeviceCommand number,
                                            std::string_view data, bool internal);

} // namespace morvane::device
