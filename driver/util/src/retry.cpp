/*
 * Runs an operation until it succeeds, the attempts run out or it returns an error wrapped by
 * StopRetry, which Retry unwraps so that the caller gets the original error.
 */
#include "morvane/util/retry.h"

#include <algorithm>

#include "morvane/core/random.h"

namespace morvane {

Error StopRetry(Error err) {
    std::string text = err.text();
    return Error::withDetail(std::move(text), StopRetryDetail{err}, err);
}

Status Retry(int attempts, std::chrono::nanoseconds pause, const std::function<Status()> &operation,
             Clock &clock) {
    for (;;) {
        Status result = operation();
        if (result.ok())
            return result;
        if (const auto *stop = result.error().as<StopRetryDetail>())
            return stop->wrapped;
        // Counted after the run, so the operation runs once even when attempts is 0; 3 attempts
        // mean two pauses at most.
        if (--attempts <= 0)
            return result;
        auto jitter = static_cast<int64_t>(
            RandomBelow(static_cast<uint64_t>(std::max<int64_t>(pause.count(), 0))));
        // The pause grows by less than half each round: 100 ms becomes at most 150 ms, then 225
        // ms.
        pause += std::chrono::nanoseconds(jitter / 2);
        clock.sleepFor(std::chrono::duration_cast<Clock::Duration>(pause));
    }
}

std::string RandomString(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += kRandomStringAlphabet[RandomBelow(kRandomStringAlphabet.size())];
    return s;
}

} // namespace morvane
