// The device link (`ReadWriteCloserConn`): the Link, one byte stream to the fiscal device over a
// serial port or TCP (link.cpp), and the Exchange, the command protocol on it (exchange.cpp). It
// is not safe for concurrent use: every user holds the device lock. Only Close may come from
// another task, and it wakes a read blocked on the link.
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
#include "morvane/device/family.h"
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
// An answer frame whose LEN says that no answer follows (0x20 or less): the exchange sends the
// same frame again.
extern const Error ErrNoAnswer;
// A command not sent because the link's stop context ended (a stop signal between two device
// commands of a one-shot action).
extern const Error ErrStopRequested;

// Whether an error means the stream is broken and a reconnect may help.
bool isConnectionError(const Error &err);

// The Link: one byte stream to the device, a serial port or a TCP connection chosen from the
// settings at each use, with its deadlines, its opening and reopening. It knows nothing of
// frames, so either family runs over either transport.
class Link {
public:
    Link(SettingsSource settings, Logger log, LinkEnvironment env);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // The first opening, with the failure the start-up names.
    Status Open();
    Result<size_t> Read(char *buf, size_t n);
    Result<size_t> Write(std::string_view bytes);
    // Closes and forgets the open stream; safe from another task while a read blocks.
    Status Close();
    std::string LocalAddr() const;
    std::string RemoteAddr() const;
    Status SetDeadline(Clock::SteadyTime t);
    Status SetReadDeadline(Clock::SteadyTime t);
    Status SetWriteDeadline(Clock::SteadyTime t);

    bool IsConnected() const;
    // Closes the stream of the settings' transport and opens it again.
    Status reopen();
    Status reopenSerialPort();
    void markDisconnected();
    void logReconnected();
    // Appends exactly `n` bytes to `out`; on failure `out` holds what came.
    Status readFull(std::string &out, size_t n);
    // The time of the last successful TCP connect of any link of the process.
    std::optional<Clock::SteadyTime> lastConnect() const;

    DeviceSettings settings() const { return settings_(); }
    const Logger &log() const { return log_; }
    const LinkEnvironment &environment() const { return env_; }
    Clock &clock() const { return clock_; }

private:
    Result<std::shared_ptr<Stream>> openSerial(const DeviceSettings &s);
    Result<std::shared_ptr<Stream>> dialTcp(const DeviceSettings &s, const std::string &address);
    Result<std::string> tcpAddress(const DeviceSettings &s) const;
    Result<size_t> readSerial(Stream &port, char *buf, size_t n, Duration wait);
    void noteConnected();
    std::shared_ptr<Stream> tcp() const;
    std::shared_ptr<Stream> serial() const;
    void setStream(bool tcp, std::shared_ptr<Stream> stream);
    Status closeStream(bool tcp);
    Duration untilDeadline(const std::optional<Clock::SteadyTime> &deadline) const;

    SettingsSource settings_;
    Logger log_;
    LinkEnvironment env_;
    Clock &clock_;
    LinkSharedState &shared_;

    mutable std::mutex mu_; // guards the streams and deadlines (Close may come from elsewhere)
    std::shared_ptr<Stream> serialPort_;
    std::shared_ptr<Stream> tcpConn_;
    std::optional<Clock::SteadyTime> readDeadline_, writeDeadline_;
    std::optional<Clock::SteadyTime> disconnectedAt_;
};

// The Exchange: the protocol over a Link. Sequence numbers, NAK and SYN, answers asked for
// again with the same sequence number, the reconnect gate, paper and cover waits and the stop
// between two commands. It keeps a device refusal (an answer) apart from a link failure (an
// error).
class Exchange {
public:
    explicit Exchange(Link &link);

    // SendCommandAndReceive gives an answer whenever it gives no error. A command whose outcome
    // the command table marks final (the close of a receipt, a cash move, a report) does not
    // end on a TCP connection that dropped with its answer while the reconnect gate outlasted
    // the exchange: the same frame goes out once more after the gate.
    Result<Response> SendCommandAndReceive(Command cmd);
    // The pause before the write runs from `pauseFrom` when given (the moment the attempt
    // started), else from now.
    Result<size_t> SendCommand(const Command &cmd,
                               std::optional<Clock::SteadyTime> pauseFrom = std::nullopt);
    // One answer frame, or the control byte or the failure that came instead (ErrNoAnswer for a
    // frame that holds no answer).
    Result<Response> ReadResponse();
    Command NewCommand(DeviceCommand number, std::string_view data, bool internal);
    // The command of the table entry, its number and kind as the table gives them.
    Command NewCommand(const CommandRequest &request);
    // Reopens the link unless a TCP connect of the process came within the reconnect gate.
    Status Reconnect();
    void logSlowCommand(DeviceCommand command, Duration elapsed, bool timedOut, Duration paperWait,
                        const std::optional<Error> &err) const;

    // From now on no command starts once `stop` has ended: SendCommandAndReceive then returns
    // ErrStopRequested without sending. A command in flight runs to its end.
    void SetStopContext(Context stop);
    // Whether the stop context has ended.
    bool StopRequested() const;

private:
    struct CallState;

    bool withinReconnectGate() const;
    // When the reconnect gate opens; none before the first TCP connect.
    std::optional<Clock::SteadyTime> reconnectGateEnd() const;
    void waitForReconnectGate(Clock::SteadyTime limit);
    // Whether the connection error that ended the call may have taken the answer of a command
    // whose outcome is final.
    bool answerMayBeLostWithTheConnection(const Command &cmd, const Error &err) const;
    Result<Response> sendAgainAfterTheDrop(Command &cmd, const Error &lost, CallState &st);
    // One attempt; `damage` takes the decode failure of a damaged answer.
    Result<Response> sendCommandAndWaitForResponse(const Command &cmd,
                                                   std::optional<Error> &damage,
                                                   Clock::SteadyTime startedAt);
    Result<Response> readAnswerFrame(const DeviceSettings &s);
    bool waitForPaperOrCover(const Command &cmd, const Response &answer, CallState &st);
    void setDeadlineOrWarn(bool read, const DeviceSettings &s);
    Result<Response> exchangeLoop(Command &cmd, CallState &st);
    DeviceSettings settings() const { return link_.settings(); }

    Link &link_;
    const Logger &log_;
    const LinkEnvironment &env_;
    Clock &clock_;
    std::optional<Context> stop_; // set by the one user of the link, read by it
};

// The device link as the driver uses it (`ReadWriteCloserConn`): the Link and the Exchange on
// it behind one face.
class ReadWriteCloserConn {
public:
    // Seeds the frame sequence counter, then opens the transport.
    static Result<std::shared_ptr<ReadWriteCloserConn>>
    NewClient(SettingsSource settings, Logger log, LinkEnvironment env = {});
    ReadWriteCloserConn(const ReadWriteCloserConn &) = delete;
    ReadWriteCloserConn &operator=(const ReadWriteCloserConn &) = delete;

    // The connection-like surface.
    Result<size_t> Read(char *buf, size_t n) { return link_.Read(buf, n); }
    Result<size_t> Write(std::string_view bytes) { return link_.Write(bytes); }
    // Closes and forgets the open stream; safe from another task while a read blocks.
    Status Close() { return link_.Close(); }
    std::string LocalAddr() const { return link_.LocalAddr(); }
    std::string RemoteAddr() const { return link_.RemoteAddr(); }
    Status SetDeadline(Clock::SteadyTime t) { return link_.SetDeadline(t); }
    Status SetReadDeadline(Clock::SteadyTime t) { return link_.SetReadDeadline(t); }
    Status SetWriteDeadline(Clock::SteadyTime t) { return link_.SetWriteDeadline(t); }

    // Link management.
    bool IsConnected() const { return link_.IsConnected(); }
    Status Reconnect() { return exchange_.Reconnect(); }
    Status reopenSerialPort() { return link_.reopenSerialPort(); }
    void markDisconnected() { link_.markDisconnected(); }
    void logReconnected() { link_.logReconnected(); }
    Status readFull(std::string &out, size_t n) { return link_.readFull(out, n); }

    // The command exchange. SendCommandAndReceive gives an answer whenever it gives no error.
    Result<Response> SendCommandAndReceive(Command cmd) {
        return exchange_.SendCommandAndReceive(std::move(cmd));
    }
    Result<size_t> SendCommand(const Command &cmd,
                               std::optional<Clock::SteadyTime> pauseFrom = std::nullopt) {
        return exchange_.SendCommand(cmd, pauseFrom);
    }
    Result<Response> ReadResponse() { return exchange_.ReadResponse(); }
    Command NewCommand(DeviceCommand number, std::string_view data, bool internal) {
        return exchange_.NewCommand(number, data, internal);
    }
    Command NewCommand(const CommandRequest &request) { return exchange_.NewCommand(request); }
    void logSlowCommand(DeviceCommand command, Duration elapsed, bool timedOut, Duration paperWait,
                        const std::optional<Error> &err) const {
        exchange_.logSlowCommand(command, elapsed, timedOut, paperWait, err);
    }
    void SetStopContext(Context stop) { exchange_.SetStopContext(std::move(stop)); }
    bool StopRequested() const { return exchange_.StopRequested(); }

    DeviceSettings settings() const { return link_.settings(); }
    // The family of the device the settings name.
    const Family &family() const { return familyOf(settings().family); }
    const Logger &log() const { return link_.log(); }
    const LinkEnvironment &environment() const { return link_.environment(); }

private:
    ReadWriteCloserConn(SettingsSource settings, Logger log, LinkEnvironment env);

    Link link_;
    Exchange exchange_{link_};
};

// Builds a command with the next sequence number and runs it.
Result<Response> sendCommand(ReadWriteCloserConn &link, DeviceCommand number,
                             std::string_view data, bool internal);
Result<Response> sendCommand(ReadWriteCloserConn &link, const CommandRequest &request);

} // namespace morvane::device
