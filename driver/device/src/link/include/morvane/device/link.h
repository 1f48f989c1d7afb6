// The Link: one byte stream to the fiscal device over a serial port or TCP, with its settings,
// its timings and the environment it runs in. The Exchange (exchange.h) runs the command
// protocol on it, and the driver uses both through ReadWriteCloserConn (conn.h). It is not safe
// for concurrent use: every user holds the device lock. Only Close and CloseForGood may come from
// another task, and they wake a read blocked on the link.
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
#include "morvane/device/device_events.h"
#include "morvane/device/device_family.h"
#include "morvane/device/stream.h"

namespace morvane::device {

using namespace std::chrono_literals;

// The exchange's shared state (paper_events.h, command_trace.h).
class PaperEventState;
class CommandTraceState;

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
// A dial gives up when `cancel` (when given) ends.
using TcpDialer = std::function<Result<std::shared_ptr<Stream>>(
    const std::string &address, Duration timeout, Duration keepAlive, const Context *cancel)>;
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
    PaperEventState *paperEvents = nullptr; // nullptr: the process's
    CommandTraceState *trace = nullptr;     // nullptr: the process's
    LinkSharedState *shared = nullptr;      // nullptr: the process's
    // The attempt this link is opened for (the start's connection and device information),
    // when it may be abandoned, until Link::EndAttempt. Once it ends, the link gives up
    // whatever it is doing: a dial and every wait of the exchange end, no port is opened
    // again, and calls give ErrStopRequested without a further record. Whoever ends it then
    // closes the link, which wakes a read waiting for the device. Every command of that road
    // only reads, so abandoning one in flight leaves nothing half done.
    std::optional<Context> abandon;
};

// "casa nu a trimis niciun octet in timpul asteptat": a serial read found the device silent.
extern const Error ErrNoByteFromDevice;
// "TCP connection is not established (nil)" and "Serial connection is not open (nil)".
extern const Error ErrTcpNotEstablished;
extern const Error ErrSerialNotOpen;
// A command not sent because the link's stop context ended (a stop signal between two device
// commands of a one-shot action), or the work of a link whose attempt was abandoned.
extern const Error ErrStopRequested;
// The stop of the driver closed the link for good (Link::CloseForGood) while a user still
// worked on it: the command of the call was not sent, or was sent and its answer is no longer
// awaited, so what the device did with it is unknown. Nothing more reaches the device through
// the link; a receipt it cuts is settled from the device at the next start.
extern const Error ErrLinkClosedByStop;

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
    // Closes the link for good, at the stop of the driver: from now on nothing reaches the
    // device through it. No frame is written and no port is opened or dialled again; every call
    // ends with ErrLinkClosedByStop, the call in flight included, whose blocked read and long
    // waits (paper, reconnect gate, dial) are woken. Safe from another task.
    Status CloseForGood();
    bool closedForGood() const { return closedForGood_.load(); }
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
    // Whether the attempt the link was opened for has been abandoned, and its context (nullptr
    // for a link that is not, or no longer, abandoned with it). Read by the link's user only.
    bool abandoned() const { return abandon_ && abandon_->done(); }
    const Context *abandonContext() const { return abandon_ ? &*abandon_ : nullptr; }
    // The attempt the link was opened for is over: from now on the link is never abandoned,
    // and its waits are the plain ones again. Called by the link's user.
    void EndAttempt();
    // Why the link's work ends at once: ErrLinkClosedByStop once it was closed for good,
    // ErrStopRequested once its attempt was abandoned; none while it goes on.
    std::optional<Error> workEnded() const;
    // Ends with the attempt being abandoned or the link closed for good: the long waits of the
    // link and its exchange end with it. (The short ticks of the exchange keep the precise
    // sleep that only an abandoned attempt cuts short.)
    const Context *longWaitsEnd() const { return &longWaitsEnd_; }

    DeviceSettings settings() const { return settings_(); }
    const Logger &log() const { return log_; }
    const LinkEnvironment &environment() const { return env_; }
    Clock &clock() const { return clock_; }

private:
    Result<std::shared_ptr<Stream>> openSerial(const DeviceSettings &s);
    Result<std::shared_ptr<Stream>> dialTcp(const DeviceSettings &s, const std::string &address);
    // Installs a stream just opened, unless the attempt was abandoned meanwhile: the stream is
    // then closed and ErrStopRequested given.
    Status keepOpened(bool tcp, std::shared_ptr<Stream> stream);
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
    std::optional<Context> abandon_;
    uint64_t abandonHook_ = 0;
    std::atomic<bool> closedForGood_{false};
    Context longWaitsEnd_ = Context::WithCancel(Context::Background());
};

} // namespace morvane::device
