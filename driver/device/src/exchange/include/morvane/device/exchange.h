// The Exchange: the command protocol over a Link (exchange.cpp).
#pragma once

#include <optional>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/device/command.h"
#include "morvane/device/link.h"

namespace morvane::device {

// The control bytes of an answer as errors of one read.
extern const Error ErrNak;
extern const Error ErrSyn;
// An answer frame whose LEN says that no answer follows (0x20 or less): the exchange sends the
// same frame again.
extern const Error ErrNoAnswer;
// No answer within the answer limit of one attempt ("TIMED_OUT").
extern const Error ErrAnswerTimedOut;
// The first byte read was none of the bytes an answer starts with.
extern const Error ErrByteOutsideFrame;
// The cause of a decode failure of an answer frame that was read whole.
extern const Error ErrAnswerNotDecoded;
// An answer whose sequence number is not the command's.
extern const Error ErrStaleAnswer;

// What the exchange does when a read or an attempt did not bring the command's answer.
enum class RecoveryStep {
    // The answer may still come: read again, sending nothing.
    ReadAgain,
    // Send the same frame again, with the same sequence number.
    Resend,
    // Reopen the silent serial port, then send the same frame again.
    Reopen,
    // Reconnect the link that dropped, then run the attempt again with the same frame.
    Reconnect,
    // The call ends with the error.
    Fail,
};
// When the step runs: at once, on the next read tick of the attempt, or as the next attempt
// (on the attempt tick).
enum class RecoveryPace { AtOnce, NextReadTick, NextAttempt };
struct Recovery {
    RecoveryStep step;
    RecoveryPace pace = RecoveryPace::AtOnce;

    bool operator==(const Recovery &) const = default;
};
// Where the exchange stands when it decides.
struct RecoveryState {
    bool serial = false;
    // Serial reopens this attempt may still make (none once the attempt ended).
    int reopensLeft = 0;
    // The call reconnected after a connection error already.
    bool reconnected = false;
};
// The one decision of the exchange's recovery.
Recovery recoveryFor(const Error &err, const RecoveryState &state);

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
    // ErrStopRequested without sending. A command in flight runs to its end (unlike one of an
    // abandoned link, LinkEnvironment::abandon).
    void SetStopContext(Context stop);
    // Whether the stop context has ended, the link was abandoned or it was closed for good.
    bool StopRequested() const;

private:
    struct CallState;

    class AttemptReads;

    // The error a call ends with at once: the link's end of work (ErrLinkClosedByStop,
    // ErrStopRequested), or ErrStopRequested once the stop context ended.
    std::optional<Error> stopped() const;
    bool withinReconnectGate() const;
    // When the reconnect gate opens; none before the first TCP connect.
    std::optional<Clock::SteadyTime> reconnectGateEnd() const;
    void waitForReconnectGate(Clock::SteadyTime limit);
    // Whether the connection error that ended the call may have taken the answer of a command
    // whose outcome is final.
    bool answerMayBeLostWithTheConnection(const Command &cmd, const Error &err) const;
    Result<Response> sendAgainAfterTheDrop(Command &cmd, const Error &lost, CallState &st);
    // One attempt; `damage` takes the decode failure of a damaged answer.
    Result<Response> sendCommandAndWaitForResponse(const Command &cmd, std::optional<Error> &damage,
                                                   Clock::SteadyTime startedAt);
    Result<Response> readAnswerFrame(const DeviceSettings &s);
    bool waitForPaperOrCover(const Command &cmd, const Response &answer, CallState &st);
    const Context *abandon() const { return link_.abandonContext(); }
    void setDeadlineOrWarn(bool read, const DeviceSettings &s);
    Result<Response> exchangeLoop(Command &cmd, CallState &st);
    Result<Response> atExchangeLimit(CallState &st);
    // Reconnects a link found down on the attempt's tick; gives the moment the pause before
    // the write runs from.
    Result<Clock::SteadyTime> reconnectIfDown(bool wasConnected, Clock::SteadyTime pauseFrom);
    // Applies the recovery of an attempt that ended without an answer.
    Status recoverFromAttempt(const Command &cmd, const Error &err, CallState &st,
                              Clock::SteadyTime limit);
    Status reconnectAfter(const Error &err, Clock::SteadyTime limit, CallState &st);
    // Within an attempt: the log of a resend, the serial reopen, the same frame out again.
    void noteResend(const Command &cmd, const Error &err, std::optional<Error> &damage) const;
    Status reopenSilentPort(const Command &cmd, int reopen);
    Status resendWithin(const Command &cmd, AttemptReads &reads, bool onNextTick);
    Error staleAnswer(const Command &cmd, const Response &answer) const;
    DeviceSettings settings() const { return link_.settings(); }

    Link &link_;
    const Logger &log_;
    const LinkEnvironment &env_;
    Clock &clock_;
    PaperEventState &paper_;
    CommandTraceState &trace_;
    std::optional<Context> stop_; // set by the one user of the link, read by it
};

} // namespace morvane::device
