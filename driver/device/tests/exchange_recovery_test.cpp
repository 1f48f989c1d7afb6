// The exchange's recovery decision as a table: every failure of a read or an attempt, where
// the exchange stands, and what it does next.
#include <gtest/gtest.h>

#include "morvane/device/exchange.h"

namespace morvane::device {
namespace {

using enum RecoveryStep;
using enum RecoveryPace;

// Builds a timeout as the network layer would report it, with ErrIoTimeout inside an error that
// names both addresses. The decision must therefore look at the cause, not at the outer error.
Error ioTimeout() {
    return netOpError("read", "tcp", "127.0.0.1:4100", "127.0.0.1:3999", ErrIoTimeout);
}

struct Case {
    const char *name;
    Error error;
    RecoveryState state;
    // Where a case gives only a step, as in {Reopen} or {Fail}, the pace is the default of
    // Recovery, and the test compares that too.
    Recovery expected;
};

// The same error can lead to different steps depending on the state. A silent port with three
// reopens left is reopened, but with none left the exchange fails. A dropped connection reconnects
// once and fails after that, while an answer that is merely late is still asked for again after a
// reconnect.
TEST(ExchangeRecovery, DecidesEveryFailureByItsKindAndTheState) {
    const RecoveryState serial{.serial = true, .reopensLeft = 3};
    // The default state stands for a TCP link that has not reconnected yet.
    const RecoveryState tcp{};
    const RecoveryState reconnected{.reconnected = true};
    const Case cases[] = {
        {"SYN reads again on the tick", ErrSyn, tcp, {ReadAgain, NextReadTick}},
        {"a stale answer reads again", ErrStaleAnswer, serial, {ReadAgain, NextReadTick}},
        {"stray bytes read at once", ErrByteOutsideFrame, tcp, {ReadAgain, AtOnce}},
        {"NAK resends at once", ErrNak, serial, {Resend, AtOnce}},
        {"a damaged answer resends on the tick",
         Error("checksum la response incorect", ErrAnswerNotDecoded),
         tcp,
         {Resend, NextReadTick}},
        {"a silent port is reopened", ErrNoByteFromDevice, serial, {Reopen}},
        {"the last reopen is the last", ErrNoByteFromDevice, {.serial = true}, {Fail}},
        {"a silent port wrapped", Error::wrap(ErrNoByteFromDevice, "citire"), serial, {Reopen}},
        {"a frame without an answer goes next attempt", ErrNoAnswer, serial, {Resend, NextAttempt}},
        {"no answer in time goes next attempt", ErrAnswerTimedOut, tcp, {Resend, NextAttempt}},
        {"also after a reconnect", ErrAnswerTimedOut, reconnected, {Resend, NextAttempt}},
        {"a dropped connection reconnects", ioTimeout(), tcp, {Reconnect, NextAttempt}},
        {"the end of the stream reconnects", ErrEOF, tcp, {Reconnect, NextAttempt}},
        {"a serial line gone reconnects", ErrSerialNotOpen, serial, {Reconnect, NextAttempt}},
        {"a second drop fails", ioTimeout(), reconnected, {Fail}},
        {"a frame that cannot be encoded fails",
         Error("raw data is null, nu s-a putut encoda"),
         tcp,
         {Fail}},
        {"the stop fails", ErrStopRequested, tcp, {Fail}},
    };
    for (const auto &c : cases) {
        // Adds the case name to a failure message, since all the cases share the same two checks.
        SCOPED_TRACE(c.name);
        Recovery got = recoveryFor(c.error, c.state);
        EXPECT_EQ(got.step, c.expected.step);
        EXPECT_EQ(got.pace, c.expected.pace);
    }
}

} // namespace
} // namespace morvane::device
