// The command exchange: one command out, the answer with its sequence number back, through
// NAK resends, SYN waits, stale answers, a silent serial port, a broken TCP connection and a
// device out of paper or with its cover open.
#include "morvane/device/exchange.h"

#include <sys/prctl.h>

#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/command_trace.h"
#include "morvane/device/control_bytes.h"
#include "morvane/device/frame_format.h"
#include "morvane/device/paper_events.h"
#include "morvane/device/sequence.h"
#include "morvane/device/ticker.h"

namespace morvane::device {

const Error ErrNak("NAK");
const Error ErrSyn("SYN");
const Error ErrNoAnswer("casa a trimis un cadru fara raspuns");

struct Exchange::CallState {
    Clock::SteadyTime start;
    bool timedOut = false;
    Duration paperWait{};
    std::optional<Response> latest;
    // What went wrong with the latest damaged answer, named by the error at the limit.
    std::optional<Error> damage;
    bool reconnected = false;
    bool newSequenceNumber = false;
    // The connection error of the last attempt while the link, dialled again after it, has
    // carried no frame since: a limit that comes then ends a call whose answer the drop took.
    std::optional<Error> lostWithTheLink;
};

const Error ErrAnswerTimedOut("TIMED_OUT");
const Error ErrByteOutsideFrame("firstByteOK - not ok");
const Error ErrAnswerNotDecoded("answer frame not decoded");
const Error ErrStaleAnswer("stale answer");

namespace {

Error timeoutWaitingForResponse() { return Error("timeout waiting for response"); }

} // namespace

Recovery recoveryFor(const Error &err, const RecoveryState &state) {
    using enum RecoveryStep;
    using enum RecoveryPace;
    // The device is still working, or an answer of an earlier frame came first.
    if (err.sameAs(ErrSyn) || err.sameAs(ErrStaleAnswer))
        return {ReadAgain, NextReadTick};
    // Stray bytes (the rest of a damaged frame, line noise) are skipped up to the next frame
    // start; the answer may still follow them.
    if (err.sameAs(ErrByteOutsideFrame))
        return {ReadAgain, AtOnce};
    if (err.sameAs(ErrNak))
        return {Resend, AtOnce};
    // A damaged answer: the device keeps its last answer for a request with the same sequence
    // number and sends it again without running the command a second time. The frame goes
    // again on the next read tick, not as fast as the device can damage it.
    if (err.is(ErrAnswerNotDecoded))
        return {Resend, NextReadTick};
    if (state.serial && err.is(ErrNoByteFromDevice))
        return state.reopensLeft > 0 ? Recovery{Reopen} : Recovery{Fail};
    // A frame without an answer, or no answer within the answer limit (a device busy for
    // longer, an answer lost on the way): the same frame on the next attempt, while the
    // exchange limit allows. A command the device ran is answered from its cache, not run
    // twice.
    if (err.sameAs(ErrNoAnswer) || err.sameAs(ErrAnswerTimedOut))
        return {Resend, NextAttempt};
    // Between two answers a call reconnects once.
    if (isConnectionError(err) && !state.reconnected)
        return {Reconnect, NextAttempt};
    return {Fail};
}

// The reads of one attempt: each on the read tick, or at once after bytes outside a frame,
// until the answer limit. A frame that went out gets its read even when the limit came first,
// so that its answer is not left in the input behind a frame the next attempt sends.
class Exchange::AttemptReads {
public:
    AttemptReads(Clock &clock, Duration tick, Clock::SteadyTime limit, const Context *abandon)
        : clock_(clock), tick_(clock, tick), limit_(limit), abandon_(abandon) {}

    // Waits for the next read: ErrAnswerTimedOut past the limit, ErrStopRequested once the
    // attempt is abandoned.
    Status next() {
        auto wait = atOnce_ ? (clock_.steadyNow() < limit_ ? detail::TickWait::Tick
                                                           : detail::TickWait::Limit)
                            : tick_.wait(limit_, abandon_);
        if (wait == detail::TickWait::Cancelled)
            return ErrStopRequested;
        if (wait != detail::TickWait::Tick && !unread_)
            return ErrAnswerTimedOut;
        atOnce_ = unread_ = false;
        return okStatus();
    }
    void readAtOnce() { atOnce_ = true; }
    // Before the frame goes again within the attempt, on the next read tick when asked: past
    // the answer limit the next attempt sends it instead, once.
    Status beforeResend(bool onNextTick) {
        if (onNextTick) {
            switch (tick_.wait(limit_, abandon_)) {
            case detail::TickWait::Cancelled:
                return ErrStopRequested;
            case detail::TickWait::Limit:
                return ErrAnswerTimedOut;
            case detail::TickWait::Tick:
                break;
            }
        }
        return clock_.steadyNow() >= limit_ ? Status(ErrAnswerTimedOut) : okStatus();
    }
    void sent() { unread_ = true; }

private:
    Clock &clock_;
    detail::Ticker tick_;
    Clock::SteadyTime limit_;
    const Context *abandon_;
    bool atOnce_ = false;
    bool unread_ = true;
};

Exchange::Exchange(Link &link)
    : link_(link), log_(link.log()), env_(link.environment()), clock_(link.clock()),
      paper_(env_.paperEvents ? *env_.paperEvents : ProcessPaperEvents()),
      trace_(env_.trace ? *env_.trace : ProcessCommandTrace()) {}

void Exchange::SetStopContext(Context stop) { stop_ = std::move(stop); }

std::optional<Error> Exchange::stopped() const {
    if (auto ended = link_.workEnded())
        return ended;
    if (stop_ && stop_->done())
        return ErrStopRequested;
    return std::nullopt;
}

bool Exchange::StopRequested() const { return stopped().has_value(); }

std::optional<Clock::SteadyTime> Exchange::reconnectGateEnd() const {
    auto last = link_.lastConnect();
    if (!last)
        return std::nullopt;
    return *last + env_.timings.reconnectGate;
}

bool Exchange::withinReconnectGate() const {
    auto end = reconnectGateEnd();
    return end && clock_.steadyNow() < *end;
}

Status Exchange::Reconnect() {
    if (auto ended = link_.workEnded())
        return *ended;
    if (withinReconnectGate())
        return okStatus();
    return link_.reopen();
}

Command Exchange::NewCommand(DeviceCommand number, std::string_view data, bool internal) {
    return Command{static_cast<uint8_t>(nextSequenceNumber()), number, std::string(data), internal};
}

Command Exchange::NewCommand(const CommandRequest &request) {
    const CommandInfo &info = commandInfo(request.id);
    Command cmd = NewCommand(info.number, request.data, info.kind == CommandKind::Internal);
    cmd.id = request.id;
    return cmd;
}

void Exchange::setDeadlineOrWarn(bool read, const DeviceSettings &s) {
    auto at = clock_.steadyNow() + s.connTimeout;
    auto set = read ? link_.SetReadDeadline(at) : link_.SetWriteDeadline(at);
    if (!set.ok() && s.tcp)
        log_.warn()
            .err(set.error())
            .msg(read ? "Warning: Could not set read deadline on TCP connection"
                      : "Warning: Could not set write deadline on TCP connection");
}

Result<size_t> Exchange::SendCommand(const Command &cmd,
                                     std::optional<Clock::SteadyTime> pauseFrom) {
    DeviceSettings s = settings();
    auto frame = TRY(frameFormat(s.family).encode(cmd));
    setDeadlineOrWarn(false, s);
    // A pause the attempt's tick already slept through costs no system call.
    auto writeAt = pauseFrom.value_or(clock_.steadyNow()) + env_.timings.writePause;
    if (writeAt > clock_.steadyNow())
        clock_.sleepUntil(writeAt, abandon());
    return link_.Write(frame);
}

Result<Response> Exchange::ReadResponse() {
    // Nothing is read from a link whose work ended (its stream is gone).
    if (auto ended = link_.workEnded())
        return *ended;
    DeviceSettings s = settings();
    setDeadlineOrWarn(true, s);
    char first = 0;
    size_t n = 0;
    auto got = link_.Read(&first, 1);
    // A read woken by the close of an abandoned link, or of one closed for good, says nothing
    // about the device.
    if (!got.ok() || *got == 0)
        if (auto ended = link_.workEnded())
            return *ended;
    if (got.ok()) {
        n = *got;
    } else if (got.error().sameAs(ErrEOF)) {
        log_.error().err(got.error()).msg("Problema de citire informatii echipament");
    } else {
        return got.error();
    }
    if (n == 0) // after the end of the stream, the peer has gone: a connection error
        return got.ok() ? Error("n == 0") : Error("n == 0", got.error());
    trace_.traceResponseByte(first == kSyn);
    if (first == kNak)
        return ErrNak;
    if (first == kSyn)
        return ErrSyn;
    if (first != kFrameStart)
        return ErrByteOutsideFrame;
    return readAnswerFrame(s);
}

Result<Response> Exchange::readAnswerFrame(const DeviceSettings &s) {
    const FrameFormat &format = frameFormat(s.family);
    std::string frame(1, kFrameStart);
    TRY(link_.readFull(frame, format.lenBytes));
    uint16_t len = format.lenValue(std::string_view(frame).substr(1));
    if (len <= kNoAnswerLen) {
        log_.debug().msg(fmt::format("negative len {}", len - 0x20));
        return ErrNoAnswer;
    }
    size_t rest = format.answerRest(len);
    size_t before = frame.size();
    if (auto full = link_.readFull(frame, rest); !full.ok()) {
        if (auto ended = link_.workEnded())
            return *ended;
        log_.info().msg(
            fmt::format("Raspuns incomplet primit de la dispozitiv ({} bytes of {}). Se va incerca "
                        "retrimiterea comenzii! Recomandat ca viteza din echipament sa fie 115200!",
                        frame.size() - before, rest));
        return full.error();
    }
    auto answer = format.decode(frame);
    if (!answer.ok()) {
        log_.error().err(answer.error()).msg("Avem probleme decodare");
        return Error(answer.error().text(), ErrAnswerNotDecoded);
    }
    return std::move(*answer);
}

Result<Response> Exchange::sendCommandAndWaitForResponse(const Command &cmd,
                                                         std::optional<Error> &damage,
                                                         Clock::SteadyTime startedAt) {
    // The pause runs from the attempt's tick, so a late wake-up for the tick shortens the
    // pause instead of delaying the frame.
    TRY(SendCommand(cmd, startedAt));
    const auto &t = env_.timings;
    AttemptReads reads(clock_, t.readTick, clock_.steadyNow() + settings().connTimeout, abandon());
    int reopens = 0;
    for (;;) {
        TRY(reads.next());
        auto read = ReadResponse();
        if (read.ok() && read->GetSeqNumber() == cmd.seq)
            return read;
        if (!read.ok())
            if (auto ended = link_.workEnded())
                return *ended;
        const Error err = read.ok() ? staleAnswer(cmd, *read) : read.error();
        RecoveryState state{.serial = !settings().tcp, .reopensLeft = t.maxSerialReopens - reopens};
        Recovery next = recoveryFor(err, state);
        switch (next.step) {
        case RecoveryStep::ReadAgain:
            if (next.pace == RecoveryPace::AtOnce)
                reads.readAtOnce();
            continue;
        case RecoveryStep::Reopen:
            TRY(reopenSilentPort(cmd, ++reopens));
            TRY(resendWithin(cmd, reads, false));
            continue;
        case RecoveryStep::Resend:
            if (next.pace == RecoveryPace::NextAttempt)
                return err;
            noteResend(cmd, err, damage);
            TRY(resendWithin(cmd, reads, next.pace == RecoveryPace::NextReadTick));
            continue;
        case RecoveryStep::Reconnect:
            return err;
        case RecoveryStep::Fail:
            if (state.serial && err.is(ErrNoByteFromDevice))
                log_.error().msg(fmt::format(
                    "Casa nu a raspuns la CMD{} (seq {}) nici dupa {} redeschideri ale portului",
                    cmd.cmdID, cmd.seq, t.maxSerialReopens));
            return err;
        }
    }
}

Error Exchange::staleAnswer(const Command &cmd, const Response &answer) const {
    log_.warn().msg(
        fmt::format("SEQ Mismatch: Sent {}, Received {}", cmd.seq, answer.GetSeqNumber()));
    return ErrStaleAnswer;
}

void Exchange::noteResend(const Command &cmd, const Error &err,
                          std::optional<Error> &damage) const {
    if (!err.is(ErrAnswerNotDecoded)) {
        log_.warn().msg("Received NAK. Resending command...");
        return;
    }
    damage = Error(err.text());
    log_.warn().msg(fmt::format("Raspuns eronat la CMD{} (seq {}); se retrimite comanda "
                                "cu acelasi seq",
                                cmd.cmdID, cmd.seq));
}

Status Exchange::reopenSilentPort(const Command &cmd, int reopen) {
    const auto &t = env_.timings;
    log_.warn().msg(fmt::format(
        "Casa nu a trimis niciun octet in {} la CMD{} (seq {}); se redeschide portul "
        "si se retrimite comanda cu acelasi seq ({}/{})",
        durationText(t.serialReadWait), cmd.cmdID, cmd.seq, reopen, t.maxSerialReopens));
    if (auto reopened = link_.reopenSerialPort(); !reopened.ok()) {
        log_.error().err(reopened.error()).msg("Redeschiderea portului a esuat");
        return reopened.error();
    }
    return okStatus();
}

Status Exchange::resendWithin(const Command &cmd, AttemptReads &reads, bool onNextTick) {
    TRY(reads.beforeResend(onNextTick));
    TRY(SendCommand(cmd));
    reads.sent();
    return okStatus();
}

bool Exchange::waitForPaperOrCover(const Command &cmd, const Response &answer, CallState &st) {
    if (cmd.isInternal)
        return false;
    const FrameFormat &format = frameFormat(answer.family());
    paper_.observe(&answer, answer.family(), env_.emit);
    // A command the device accepted has been executed: sending it again with a new sequence
    // number would execute it twice, whatever the paper or the cover says.
    if (!answer.DeviceRefused()) {
        if (answer.IsValidCommand() && !answer.GetErrorList().empty())
            log_.warn().msg(fmt::format("Casa a executat CMD{} (seq {}) si semnaleaza: {}",
                                        cmd.cmdID, answer.GetSeqNumber(),
                                        answer.GetErrorListAsCommaDelimited()));
        return false;
    }
    const char *reason = nullptr;
    if (answer.PaperIsNeeded())
        reason = "Lipsa hartie! Va rugam schimbati rola! Urmatoarea incercare de tiparire va fi "
                 "peste 5 secunde!";
    else if (format.readsCoverAndLowPaper && answer.CoverIsOpen())
        reason = "Capacul este deschis! Urmatoarea incercare de tiparire va fi peste 5 secunde!";
    if (!reason)
        return false;
    log_.info().msg(reason);
    clock_.sleepFor(env_.timings.paperWait, link_.longWaitsEnd());
    st.paperWait += env_.timings.paperWait;
    return true;
}

// A TCP connection that the device dropped within the reconnect gate stays down while the gate
// holds Reconnect back, and the command would fail although the device may have run it. When
// the exchange limit leaves time, wait for the gate to open, so the reconnect dials and the
// same frame goes out again.
void Exchange::waitForReconnectGate(Clock::SteadyTime limit) {
    if (!settings().tcp)
        return;
    auto end = reconnectGateEnd();
    auto now = clock_.steadyNow();
    if (!end || *end <= now || *end >= limit)
        return;
    log_.info().msg(fmt::format("Se asteapta {} inainte de reconectarea la casa",
                                durationText(std::chrono::ceil<std::chrono::seconds>(*end - now))));
    clock_.sleepFor(*end - now, link_.longWaitsEnd());
}

Result<Response> Exchange::exchangeLoop(Command &cmd, CallState &st) {
    auto limit = st.start + settings().connTimeout * env_.timings.exchangeLimitFactor;
    detail::Ticker tick(clock_, env_.timings.attemptTick);
    for (;;) {
        // On a link that is up, nothing happens between the attempt's tick and the pause
        // before the write: one sleep covers both. A link that is down is dialled on the tick.
        const bool connected = link_.IsConnected();
        auto due = connected ? tick.waitThenPause(limit, env_.timings.writePause, abandon())
                             : tick.wait(limit, abandon());
        if (auto ended = link_.workEnded())
            return *ended;
        if (due == detail::TickWait::Cancelled)
            return ErrStopRequested;
        if (due != detail::TickWait::Tick)
            return atExchangeLimit(st);
        auto pauseFrom = TRY(reconnectIfDown(connected, tick.lastTick()));
        if (st.newSequenceNumber) {
            // The device refused the last frame: stopping here leaves nothing half done.
            if (auto stop = stopped())
                return *stop;
            cmd.seq = static_cast<uint8_t>(nextSequenceNumber());
        }
        st.lostWithTheLink.reset();
        auto attempt = sendCommandAndWaitForResponse(cmd, st.damage, pauseFrom);
        st.latest = attempt.ok() ? std::optional<Response>(*attempt) : std::nullopt;
        if (attempt.ok()) {
            if (!waitForPaperOrCover(cmd, *attempt, st))
                return attempt;
            st.reconnected = false;
            st.newSequenceNumber = true;
            continue;
        }
        if (auto ended = link_.workEnded())
            return *ended;
        TRY(recoverFromAttempt(cmd, attempt.error(), st, limit));
        if (isConnectionError(attempt.error()))
            st.lostWithTheLink = attempt.error();
        st.newSequenceNumber = false;
    }
}

Result<Response> Exchange::atExchangeLimit(CallState &st) {
    log_.debug().msg("Timeout SendCommandAndReceive!");
    st.timedOut = true;
    if (st.latest)
        return *st.latest;
    if (st.damage)
        return Error::wrap(*st.damage, timeoutWaitingForResponse().text());
    return timeoutWaitingForResponse();
}

// The pause then runs from the reconnect when the link went down during the sleep.
Result<Clock::SteadyTime> Exchange::reconnectIfDown(bool wasConnected,
                                                    Clock::SteadyTime pauseFrom) {
    if (link_.IsConnected())
        return pauseFrom;
    // Closed by whoever abandoned the attempt, or by the stop for good: nothing is dialled
    // again.
    if (auto ended = link_.workEnded())
        return *ended;
    link_.markDisconnected();
    log_.warn().msg("Conexiune inchisa. Se incearca reconectarea proactiva...");
    TRY(Reconnect());
    return wasConnected ? clock_.steadyNow() : pauseFrom;
}

Status Exchange::recoverFromAttempt(const Command &cmd, const Error &err, CallState &st,
                                    Clock::SteadyTime limit) {
    RecoveryState state{.serial = !settings().tcp, .reconnected = st.reconnected};
    switch (recoveryFor(err, state).step) {
    case RecoveryStep::Resend:
        if (err.sameAs(ErrAnswerTimedOut))
            log_.warn().msg(fmt::format("Casa nu a raspuns la CMD{} (seq {}) in timpul "
                                        "asteptat; se retrimite comanda cu acelasi seq",
                                        cmd.cmdID, cmd.seq));
        return okStatus();
    case RecoveryStep::Reconnect:
        return reconnectAfter(err, limit, st);
    case RecoveryStep::ReadAgain:
    case RecoveryStep::Reopen:
    case RecoveryStep::Fail:
        break;
    }
    if (st.reconnected && isConnectionError(err)) {
        log_.error().err(err).msg("Eroare persistenta dupa reconectare. Se abandoneaza comanda.");
        [[maybe_unused]] auto closed = link_.Close();
    }
    return err;
}

Status Exchange::reconnectAfter(const Error &err, Clock::SteadyTime limit, CallState &st) {
    link_.markDisconnected();
    log_.warn().err(err).msg("Eroare comunicare critica. Se incearca reconectarea...");
    // A link closed here on purpose (the stop of the driver) is not dialled sooner.
    if (link_.IsConnected())
        waitForReconnectGate(limit);
    if (auto ended = link_.workEnded())
        return *ended;
    if (auto again = Reconnect(); !again.ok()) {
        log_.error().err(again.error()).msg("Reconectarea a esuat.");
        [[maybe_unused]] auto closed = link_.Close();
        return err;
    }
    log_.info().msg("Se reincearca trimiterea comenzii.");
    st.reconnected = true;
    return okStatus();
}

Result<Response> Exchange::SendCommandAndReceive(Command cmd) {
    if (auto stop = stopped())
        return *stop;
    // The exchange's many short waits: a thread that runs it wakes within microseconds of each
    // wait's moment instead of the default 50.
    static thread_local bool tightTimerSlack = ::prctl(PR_SET_TIMERSLACK, 1000UL) == 0;
    (void)tightTimerSlack; // set once per thread for its effect; the value is not read
    trace_.traceCommandSent(cmd, settings().family);
    CallState st;
    st.start = clock_.steadyNow();
    auto result = exchangeLoop(cmd, st);
    if (!result.ok()) {
        // A limit that came after a reconnect, before the frame went out again, leaves the
        // answer as lost as the drop did.
        Error ended = result.error();
        if (st.lostWithTheLink && !ended.sameAs(ErrStopRequested))
            ended = *st.lostWithTheLink;
        if (answerMayBeLostWithTheConnection(cmd, ended))
            result = sendAgainAfterTheDrop(cmd, ended, st);
    }
    trace_.traceCommandDone();
    if (auto ended = link_.workEnded()) {
        // However the call failed once the link's work had ended, that end is its outcome: the
        // stop's, not the device's.
        if (!result.ok())
            result = *ended;
        return result;
    }
    std::optional<Error> err;
    if (!result.ok())
        err = result.error();
    logSlowCommand(cmd.cmdID, clock_.steadyNow() - st.start, st.timedOut, st.paperWait, err);
    return result;
}

bool Exchange::answerMayBeLostWithTheConnection(const Command &cmd, const Error &err) const {
    if (!cmd.id || commandInfo(*cmd.id).outcome != CommandOutcome::Final)
        return false;
    // On every wire: a serial line that went away (an unplugged adapter) takes an answer as a
    // dropped connection does.
    return isConnectionError(err) && !StopRequested();
}

// The call ended on a dropped link (a TCP connection, or a serial line that went away) that may
// have taken the answer of a command the device ran, and the reconnect outlasted its exchange
// limit (on TCP the reconnect gate). The same frame (the sequence number it last went with) goes
// out once more after the gate, with an exchange limit of its own: the device answers from its
// cache what it ran, or runs what it never received, instead of leaving a printed receipt or
// report reported as failed.
Result<Response> Exchange::sendAgainAfterTheDrop(Command &cmd, const Error &lost, CallState &st) {
    waitForReconnectGate(Clock::SteadyTime::max());
    log_.warn().err(lost).msg(
        fmt::format("Raspunsul casei la CMD{} (seq {}) s-a pierdut cu conexiunea; se retrimite "
                    "aceeasi comanda dupa reconectare",
                    cmd.cmdID, cmd.seq));
    CallState again;
    again.start = clock_.steadyNow();
    auto result = exchangeLoop(cmd, again);
    st.timedOut = again.timedOut;
    st.paperWait += again.paperWait;
    return result;
}

void Exchange::logSlowCommand(DeviceCommand command, Duration elapsed, bool timedOut,
                              Duration paperWait, const std::optional<Error> &err) const {
    if (elapsed <= env_.timings.slowCommand)
        return;
    std::string took = durationText(std::chrono::round<std::chrono::seconds>(elapsed));
    std::string text;
    if (timedOut)
        text = fmt::format("Casa nu a raspuns la CMD{} in {} (timeout)", command, took);
    else if (err)
        text = fmt::format("CMD{} s-a oprit cu eroare dupa {}: {}", command, took, err->text());
    else if (paperWait <= Duration::zero())
        text = fmt::format("Casa a raspuns la CMD{} dupa {}", command, took);
    else
        text = fmt::format("Casa a raspuns la CMD{} dupa {}, din care {} de asteptare pentru "
                           "hartie sau capac",
                           command, took, durationText(paperWait));
    log_.warn().msg(text);
}

} // namespace morvane::device
