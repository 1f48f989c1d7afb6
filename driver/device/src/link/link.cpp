/*
 * Keeps one stream to the device, serial or TCP, and opens, reads, writes and reopens it according
 * to the settings fetched at each use. The mutex guards the stream pointers and deadlines but is
 * not held during stream I/O, so Close can reach a blocked call. Openings pass through keepOpened,
 * which discards a stream if the link's work ended meanwhile. CloseForGood and an abandoned
 * attempt both cancel one context, which dials and the pause after a failed reopen watch. An
 * outage is marked once and cleared by a successful reopen.
 */
#include "morvane/device/link.h"

#include <fmt/format.h>

#include "morvane/config/config.h"
#include "morvane/core/text.h"

namespace morvane::device {

const Error ErrNoByteFromDevice("casa nu a trimis niciun octet in timpul asteptat");
const Error ErrTcpNotEstablished("TCP connection is not established (nil)");
const Error ErrSerialNotOpen("Serial connection is not open (nil)");
const Error ErrStopRequested("comanda nu a mai fost trimisa casei: driverul se opreste");
const Error ErrLinkClosedByStop("legatura cu casa a fost inchisa la oprirea driverului; ce a "
                                "executat casa din comanda in curs nu se stie");

namespace {

// Links given no shared state of their own meet here, so a connect made by one is visible to the
// others through lastConnect.
LinkSharedState &processShared() {
    static LinkSharedState state;
    return state;
}

Error deadlineNotSupported() {
    return netOpError("set", "wrap", "", "", Error("deadline not supported"));
}

// Matched against lower-cased error text, so entries must be lower case. "(nil)" catches both
// not-open errors of the link, while ErrNoByteFromDevice matches no entry: a silent device is not
// by itself a broken connection.
constexpr const char *kConnectionErrorTexts[] = {
    "closed",         "broken pipe",      "reset by peer",          "access is denied",
    "file not found", "i/o timeout",      "connection refused",     "no connection",
    "host is down",   "no route to host", "network is unreachable", "is not established",
    "(nil)",
};

} // namespace

SettingsSource FixedSettings(DeviceSettings settings) {
    return [s = std::move(settings)] { return s; };
}

bool isConnectionError(const Error &err) {
    if (err.is(ErrEOF) || err.is(ErrUnexpectedEOF))
        return true;
    std::string lower = toLowerAscii(err.text());
    for (const char *text : kConnectionErrorTexts)
        if (lower.find(text) != std::string::npos)
            return true;
    return err.as<NetOpDetail>() != nullptr || err.as<SystemDetail>() != nullptr;
}

// The clock, shared state and abandon context are taken from env_, not from the moved-from
// parameter, so env_ must stay declared before them. The clock is held by reference and must
// outlive the link.
Link::Link(SettingsSource settings, Logger log, LinkEnvironment env)
    : settings_(std::move(settings)), log_(std::move(log)), env_(std::move(env)),
      clock_(*env_.clock), shared_(env_.shared ? *env_.shared : processShared()),
      abandon_(env_.abandon) {
    // The hook captures a copy of the context instead of the link, so it never touches link
    // members when it runs on the thread that abandons the attempt.
    if (abandon_)
        abandonHook_ = abandon_->onDone([end = longWaitsEnd_] { end.cancel(); });
}

void Link::EndAttempt() {
    // The hook goes first, while the context is still held; otherwise a later end of the finished
    // attempt would still cancel the link's long waits.
    if (abandon_)
        abandon_->removeOnDone(abandonHook_);
    abandon_.reset();
}

std::optional<Error> Link::workEnded() const {
    // Closing for good takes precedence when the attempt was abandoned as well.
    if (closedForGood())
        return ErrLinkClosedByStop;
    if (abandoned())
        return ErrStopRequested;
    return std::nullopt;
}

Link::~Link() { [[maybe_unused]] auto closed = Close(); }

Status Link::Open() {
    if (auto ended = workEnded())
        return *ended;
    // One snapshot serves the whole opening, so the transport, address and time-out belong
    // together even if the configuration changes meanwhile.
    DeviceSettings s = settings();
    if (s.tcp) {
        auto address = TRY_WRAP(tcpAddress(s), "problema validare port TCP");
        auto conn = TRY_WRAP(dialTcp(s, address), "problema deschidere port TCP");
        TRY(keepOpened(true, std::move(conn)));
        // Recorded only once the connection is kept; one discarded by keepOpened does not count as
        // a connect.
        noteConnected();
    } else {
        auto port = TRY_WRAP(openSerial(s), "problema deschidere port serial");
        TRY(keepOpened(false, std::move(port)));
    }
    return okStatus();
}

Status Link::keepOpened(bool tcp, std::shared_ptr<Stream> stream) {
    setStream(tcp, std::move(stream));
    // The one who abandons the attempt, or closes the link for good, closes the link after
    // saying so: a stream installed before that close is closed by it, one installed after it
    // is closed here.
    auto ended = workEnded();
    if (!ended)
        return okStatus();
    // If the other task's close already took the stream, this finds nothing and returns ok.
    [[maybe_unused]] auto closed = closeStream(tcp);
    return *ended;
}

Result<std::string> Link::tcpAddress(const DeviceSettings &s) const {
    return env_.validateTcpAddress ? env_.validateTcpAddress(s.port)
                                   : ValidateAndReturnTCPAddress(s.port);
}

Result<std::shared_ptr<Stream>> Link::openSerial(const DeviceSettings &s) {
    return env_.serialOpen(SerialOptions{s.port, s.baudRate, env_.timings.serialSilence});
}

Result<std::shared_ptr<Stream>> Link::dialTcp(const DeviceSettings &s, const std::string &address) {
    // This context ends on abandonment and on closing for good, so either one cuts a dial short.
    return env_.tcpDial(address, s.connTimeout, env_.timings.keepAlive, longWaitsEnd());
}

void Link::noteConnected() {
    shared_.lastConnectTime.store(clock_.steadyNow().time_since_epoch().count());
}

std::optional<Clock::SteadyTime> Link::lastConnect() const {
    int64_t last = shared_.lastConnectTime.load();
    // Zero is reserved for "no connect yet" and must not be read as a time.
    if (last == 0)
        return std::nullopt;
    return Clock::SteadyTime{Clock::Duration(last)};
}

// The returned copy keeps the stream alive after the lock is released, even if closeStream drops
// the link's own pointer during a read.
std::shared_ptr<Stream> Link::tcp() const {
    std::lock_guard lock(mu_);
    return tcpConn_;
}

std::shared_ptr<Stream> Link::serial() const {
    std::lock_guard lock(mu_);
    return serialPort_;
}

void Link::setStream(bool tcp, std::shared_ptr<Stream> stream) {
    std::lock_guard lock(mu_);
    (tcp ? tcpConn_ : serialPort_) = std::move(stream);
    // Deadlines belong to one TCP connection: a new one starts without limits instead of
    // inheriting times that may have passed.
    if (tcp)
        readDeadline_ = writeDeadline_ = std::nullopt;
}

Status Link::closeStream(bool tcp) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mu_);
        // The pointer is taken out under the lock but closed after it, so close() never runs with
        // mu_ held. A second caller finds null and gets ok.
        stream = std::move(tcp ? tcpConn_ : serialPort_);
        (tcp ? tcpConn_ : serialPort_) = nullptr;
    }
    // The descriptor itself goes when the last reader lets the stream go.
    return stream ? stream->close() : okStatus();
}

// No deadline means no limit. A deadline 3 s ahead gives 3 s; one that passed 2 s ago gives zero,
// never a negative wait.
Duration Link::untilDeadline(const std::optional<Clock::SteadyTime> &d) const {
    if (!d)
        return kNoLimit;
    auto left = *d - clock_.steadyNow();
    return left < Duration::zero() ? Duration::zero() : left;
}

Result<size_t> Link::Read(char *buf, size_t n) {
    if (closedForGood())
        return ErrLinkClosedByStop;
    if (settings().tcp) {
        auto conn = tcp();
        if (!conn)
            return ErrTcpNotEstablished;
        std::optional<Clock::SteadyTime> deadline;
        {
            std::lock_guard lock(mu_);
            // Copied under the lock, then used without it: a deadline set while a read blocks
            // applies from the next read.
            deadline = readDeadline_;
        }
        return conn->readSome(buf, n, untilDeadline(deadline));
    }
    auto port = serial();
    if (!port)
        return ErrSerialNotOpen;
    // SetReadDeadline has no effect here; a serial read is bounded by serialReadWait alone.
    return readSerial(*port, buf, n, env_.timings.serialReadWait);
}

// Polls in slices of serialSilence until bytes come or the wait has passed. The deadline is
// checked only after a slice, so with the defaults of 5 s and 500 ms the error can come up to
// about 5.5 s after the start.
Result<size_t> Link::readSerial(Stream &port, char *buf, size_t n, Duration wait) {
    auto deadline = clock_.steadyNow() + wait;
    for (;;) {
        auto got = port.readSome(buf, n, env_.timings.serialSilence);
        if (got.ok() && *got > 0)
            return *got;
        // ErrEOF is treated like silence and retried until the deadline; other errors end the read
        // at once.
        if (!got.ok() && !got.error().sameAs(ErrEOF))
            return got.error();
        if (clock_.steadyNow() > deadline)
            return ErrNoByteFromDevice;
    }
}

Result<size_t> Link::Write(std::string_view bytes) {
    if (closedForGood())
        return ErrLinkClosedByStop;
    if (settings().tcp) {
        auto conn = tcp();
        if (!conn)
            return ErrTcpNotEstablished;
        std::optional<Clock::SteadyTime> deadline;
        {
            std::lock_guard lock(mu_);
            deadline = writeDeadline_;
        }
        TRY(conn->writeAll(bytes, untilDeadline(deadline)));
        // writeAll either sends everything or fails, so success reports the full size and there
        // are no partial counts.
        return bytes.size();
    }
    auto port = serial();
    if (!port)
        return ErrSerialNotOpen;
    // No deadline applies to a serial write; closing the stream is what wakes a blocked one.
    TRY(port->writeAll(bytes, kNoLimit));
    return bytes.size();
}

Status Link::Close() {
    // Both transports are closed whatever the settings say now, since they may have changed after
    // the opening. A TCP failure is reported ahead of a serial one.
    auto tcpClosed = closeStream(true);
    auto serialClosed = closeStream(false);
    return tcpClosed.ok() ? serialClosed : tcpClosed;
}

Status Link::CloseForGood() {
    // Said before the close: the user woken by it finds the link closed for good, not a
    // dropped connection to dial again.
    closedForGood_.store(true);
    // Reaches what Close cannot: a dial in progress has no installed stream yet, and a pause has
    // none at all.
    longWaitsEnd_.cancel();
    return Close();
}

std::string Link::LocalAddr() const {
    auto conn = tcp();
    return conn ? conn->localAddr() : std::string();
}

std::string Link::RemoteAddr() const {
    auto conn = tcp();
    return conn ? conn->remoteAddr() : std::string();
}

Status Link::SetDeadline(Clock::SteadyTime t) {
    TRY(SetReadDeadline(t));
    return SetWriteDeadline(t);
}

Status Link::SetReadDeadline(Clock::SteadyTime t) {
    std::lock_guard lock(mu_);
    // Support depends on the installed TCP stream, not on the settings, so this also fails between
    // closing and reopening.
    if (!tcpConn_)
        return deadlineNotSupported();
    readDeadline_ = t;
    return okStatus();
}

Status Link::SetWriteDeadline(Clock::SteadyTime t) {
    std::lock_guard lock(mu_);
    if (!tcpConn_)
        return deadlineNotSupported();
    writeDeadline_ = t;
    return okStatus();
}

bool Link::IsConnected() const {
    // The settings are fetched before locking, so the caller's callback never runs under mu_. The
    // result only says that a stream is installed; the device is not probed.
    bool overTcp = settings().tcp;
    std::lock_guard lock(mu_);
    return overTcp ? tcpConn_ != nullptr : serialPort_ != nullptr;
}

// Grows the buffer first and trims it on failure. With 2 bytes in `out` and n = 5, a read of 3
// followed by a failure leaves 5 bytes. With n = 0 nothing is read.
Status Link::readFull(std::string &out, size_t n) {
    size_t start = out.size();
    out.resize(start + n);
    size_t have = 0;
    while (have < n) {
        auto got = Read(out.data() + start + have, n - have);
        if (!got.ok()) {
            out.resize(start + have);
            return got.error();
        }
        // A successful read of zero bytes must end the loop, which would otherwise make no
        // progress.
        if (*got == 0) {
            out.resize(start + have);
            return ErrUnexpectedEOF;
        }
        have += *got;
    }
    return okStatus();
}

void Link::markDisconnected() {
    // Keeps the first time of the outage and emits the event once, however many failures follow,
    // until logReconnected clears the mark.
    if (disconnectedAt_)
        return;
    disconnectedAt_ = clock_.steadyNow();
    if (env_.emit)
        env_.emit("device_unreachable",
                  "Casa de marcat nu răspunde. Verificați cablul, rețeaua și că este pornită.",
                  {{"port", Json(settings().port)}});
}

void Link::logReconnected() {
    std::string port = settings().port;
    // Without a marked outage only the log line is written; "device_ok" is emitted solely to
    // answer an earlier "device_unreachable".
    if (!disconnectedAt_) {
        log_.info().msg(fmt::format("Reconectare reusita la {}.", port));
        return;
    }
    // Rounded to whole seconds for the log: 89.6 s is given as 90 s.
    auto outage = std::chrono::round<std::chrono::seconds>(clock_.steadyNow() - *disconnectedAt_);
    log_.info().msg(fmt::format("Reconectare reusita la {} dupa {} fara comunicare cu casa.", port,
                                durationText(outage)));
    disconnectedAt_.reset();
    if (env_.emit)
        env_.emit("device_ok", "Comunicarea cu casa de marcat a fost reluată.",
                  {{"port", Json(port)}});
}

Status Link::reopen() {
    if (auto ended = workEnded())
        return *ended;
    auto start = clock_.steadyNow();
    DeviceSettings s = settings();
    // Slows down a caller that retries in a loop. With the 1 s default, a failure after 0.2 s is
    // followed by a further 1 s sleep, while one that took 1 s or more returns at once. The sleep
    // ends early with the link's work.
    auto failed = [&](const Error &err) -> Status {
        auto spent = clock_.steadyNow() - start;
        if (spent < env_.timings.failedReconnectFloor)
            clock_.sleepFor(env_.timings.failedReconnectFloor, longWaitsEnd());
        return err;
    };
    if (s.tcp) {
        [[maybe_unused]] auto closed = closeStream(true);
        auto address = tcpAddress(s);
        if (!address.ok()) {
            log_.error().err(address.error()).msg("Problema validare port TCP");
            // An invalid address returns without the pause, unlike a failed dial or opening.
            return address.error();
        }
        auto conn = dialTcp(s, *address);
        if (!conn.ok())
            return failed(conn.error());
        // When the link's work ended during the dial this returns early, so neither the connect
        // time nor the end of the outage is recorded.
        TRY(keepOpened(true, std::move(*conn)));
        noteConnected();
    } else {
        [[maybe_unused]] auto closed = closeStream(false);
        auto port = openSerial(s);
        if (!port.ok())
            return failed(port.error());
        TRY(keepOpened(false, std::move(*port)));
    }
    logReconnected();
    return okStatus();
}

// Unlike reopen, this neither pauses after a failure nor calls logReconnected, so a marked outage
// stays marked even when the port opens.
Status Link::reopenSerialPort() {
    if (auto ended = workEnded())
        return *ended;
    [[maybe_unused]] auto closed = closeStream(false);
    DeviceSettings s = settings();
    auto port = openSerial(s);
    if (!port.ok())
        return Error::wrap(port.error(), "problema redeschidere port serial");
    TRY(keepOpened(false, std::move(*port)));
    log_.info().msg(fmt::format("Portul {} a fost redeschis", s.port));
    return okStatus();
}

} // namespace morvane::device
