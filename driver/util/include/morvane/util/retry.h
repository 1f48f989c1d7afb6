// Repetition of an operation with a growing, jittered pause, and the short random ids that mark
// receipts in log lines and file names. Both draw from the process-wide pseudo-random source.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/core/result.h"

namespace morvane {

// The detail of an error made by StopRetry: the error it stops with.
struct StopRetryDetail {
    Error wrapped;
};

// Returned by an operation run by Retry to end the repetition at once; its text is the wrapped
// error's text, and Retry gives the wrapped error itself.
Error StopRetry(Error err);

// Runs `operation` up to `attempts` times (at least once). Between two calls it sleeps on
// `clock` for a pause that starts at `pause` (above 0) plus half a jitter drawn from [0, pause)
// and grows the same way each time (1 to 1.5 times the one before). Gives no error as soon as
// a call succeeds, the wrapped error of a StopRetry at once, or the last error.
Status Retry(int attempts, std::chrono::nanoseconds pause, const std::function<Status()> &operation,
             Clock &clock = RealClock());

// The 66 characters of RandomString: a-z, A-Z, 0-9, "-", "_", "@", "#".
inline constexpr std::string_view kRandomStringAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_@#";

// `n` characters drawn independently and uniformly from kRandomStringAlphabet (not
// cryptographic).
std::string RandomString(int n);

} // namespace morvane
