/*
 * Runs the three periodic cloud tasks: sending heartbeats, reading the device clock and reading
 * the ANAF state. The clock and ANAF loops store their latest results in shared holders, and the
 * heartbeat loop picks them up for its next request, so a slow device read does not delay a
 * heartbeat. Each server answer, or a substitute after a failure, goes to the mailboxes in queues.
 * The loops end when the cloud context is done, and the heartbeat loop also ends when the server
 * no longer knows the device.
 */
#include "morvane/cloud/heartbeat.h"

namespace morvane::cloud {

// syncCloudHeartbeat also publishes answers whose status is not active, so whoever receives one
// needs this test before acting on it.
bool usableOutcome(const HeartbeatResponse &outcome) {
    return outcome.status == "active" && outcome.ValidIntervals();
}

// An error without an HTTP status counts as passing, since no server verdict came with it. With a
// status, 503, 408 and 429 are passing while 404 is final. Clock skew is excluded first because
// repeating the request does not correct a clock.
bool transientHeartbeatError(const Error &err) {
    if (err.is(ErrClockSkew))
        return false;
    const HTTPError *e = AsHTTPError(err);
    if (!e)
        return true;
    return e->Status >= 500 || e->Status == 408 || e->Status == 429;
}

// Bridges short outages: the last good answer is reused only for a passing error and only up to
// kLastGoodAnswerKept after it arrived. Otherwise a default answer is returned.
HeartbeatResponse heartbeatStatusAfterError(const Error &err, std::optional<SteadyTime> lastGoodAt,
                                            SteadyTime now,
                                            const std::optional<HeartbeatResponse> &lastGood) {
    if (lastGood && lastGoodAt && now - *lastGoodAt <= kLastGoodAnswerKept &&
        transientHeartbeatError(err))
        return *lastGood;
    return HeartbeatResponse{};
}

// True tells syncCloudHeartbeat to end for good. The device_unknown code is tested before the
// status, so a 404 with that code logs the replaced-device message and not the inactive one.
bool logCloudStop(const Error &err, const Logger &logger) {
    const HTTPError *e = AsHTTPError(err);
    if (!e)
        return false;
    if (e->Code == "device_unknown") {
        logger.error().msg(
            "Cloud oprit: seria casei conectate diferă de seria înrolată în Cloud. Dacă ați "
            "înlocuit casa, înrolați casa nouă din contul web (Cloud → Dispozitive) și reporniți "
            "driverul.");
        return true;
    }
    if (e->Status == 404) {
        logger.info().msg("Cloud oprit: dispozitivul nu exista sau nu este activ. Reactivati "
                          "dispozitivul si reporniti driverul pentru reluare.");
        return true;
    }
    return false;
}

// Returns the time to pass in as last next time. A suppressed warning returns last unchanged, so
// the quiet period runs from the last logged warning and repeated failures do not extend it.
std::optional<SteadyTime> warnCloudSignature(const Error &err, std::optional<SteadyTime> last,
                                             SteadyTime now, const Logger &logger,
                                             const std::string &supportEmail) {
    if (!err.is(ErrUnsignedResponse) || (last && now - *last < kCloudWarningEvery))
        return last;
    logger.error().msg("Cloud: raspunsurile serverului Cloud nu au semnatura asteptata; Cloud nu "
                       "poate comunica. Contactati " +
                       supportEmail + ".");
    return now;
}

std::optional<SteadyTime> warnCloudClock(const Client &client, std::optional<SteadyTime> last,
                                         SteadyTime now, const Logger &logger) {
    std::string text = ClockSkewMessage(client.ClockOffset());
    // Forgetting the last warning once the skew is gone lets a new skew be logged at once.
    if (text.empty())
        return std::nullopt;
    if (last && now - *last < kCloudWarningEvery)
        return last;
    logger.warn().msg("Cloud: " + text);
    return now;
}

LogLevel heartbeatFailureEvent(const Error &err) {
    return err.is(ErrClockSkew) ? LogLevel::Error : LogLevel::Info;
}

bool anafRejected(const Error &err) {
    const HTTPError *e = AsHTTPError(err);
    return e && e->Status == 400 && e->Code == "invalid_heartbeat";
}

// Grows from the previous wait, which after a good answer is the server's heartbeat interval. A
// first failure therefore doubles that interval, or goes straight to the cap if it is already
// kCloudRetryDoublingBelow or more.
Clock::Duration nextCloudDelay(Clock::Duration previous) {
    if (previous < kCloudRetryFirst)
        return kCloudRetryFirst;
    if (previous < kCloudRetryDoublingBelow)
        return 2 * previous;
    return kCloudRetryCap;
}

void publishCloudSettings(const std::vector<Mailbox<HeartbeatResponse> *> &queues,
                          const HeartbeatResponse &outcome) {
    for (auto *q : queues)
        q->replace(outcome);
}

namespace {

// What the heartbeat task keeps between its requests.
struct HeartbeatState {
    // Turns false at most once and stays so until the task is started again.
    bool sendAnaf = true;
    std::optional<HeartbeatResponse> lastGood;
    std::optional<SteadyTime> lastGoodAt;
    // Zero at the start, so the first heartbeat goes out without delay.
    Clock::Duration wait{};
    std::optional<SteadyTime> lastSignatureWarning, lastClockWarning;
};

Result<HeartbeatResponse> postHeartbeat(HeartbeatInputs &in, const HeartbeatRequest &request) {
    HeartbeatResponse answer;
    TRY(in.client.Post(in.cloud, kHeartbeatPath, request.toJson(), &answer));
    return answer;
}

// Sends one heartbeat; a refused "anaf" part is sent once more without it, and then never again.
Result<HeartbeatResponse> sendHeartbeat(HeartbeatInputs &in, HeartbeatState &st) {
    // in.request is reused between rounds, so the clock and ANAF parts are overwritten each time
    // and the rest is sent as it was.
    auto [normalized, raw] = in.deviceClock.get();
    in.request.device.currentDateTime = normalized;
    in.request.device.currentDateTimeRaw = raw;
    in.request.anaf = st.sendAnaf ? in.anaf.get(in.clock.steadyNow()) : std::nullopt;
    auto result = postHeartbeat(in, in.request);
    if (in.request.anaf && !result.ok() && anafRejected(result.error())) {
        HeartbeatRequest without = in.request;
        without.anaf.reset();
        result = postHeartbeat(in, without);
        // The ANAF part is given up only when the same request passes without it. If both fail,
        // the refusal may have another cause, and the next heartbeat includes it again.
        if (result.ok()) {
            in.logger.warn().msg(
                "Cloud: serverul nu accepta starea ANAF, heartbeat-ul se trimite fara ea");
            st.sendAnaf = false;
        }
    }
    return result;
}

} // namespace

void syncCloudHeartbeat(HeartbeatInputs in) {
    HeartbeatState st;
    while (true) {
        if (!in.clock.sleepFor(st.wait, &in.cloud) || in.cloud.done())
            return;
        auto result = sendHeartbeat(in, st);
        SteadyTime now = in.clock.steadyNow();
        st.lastClockWarning = warnCloudClock(in.client, st.lastClockWarning, now, in.logger);
        // Checked again because the context may end during the request; an error caused by
        // shutdown is then neither logged nor published.
        if (in.cloud.done())
            return;
        // Stays a default answer when the intervals are invalid, and that is what gets published.
        // lastGood is not touched in that case, so a later passing error can still fall back on
        // it.
        HeartbeatResponse outcome;
        if (!result.ok()) {
            const Error &err = result.error();
            if (logCloudStop(err, in.logger))
                return;
            in.logger.at(heartbeatFailureEvent(err))
                .err(err)
                .msg("Cloud: heartbeat nereusit: " + err.text());
            st.lastSignatureWarning =
                warnCloudSignature(err, st.lastSignatureWarning, now, in.logger, in.supportEmail);
            outcome = heartbeatStatusAfterError(err, st.lastGoodAt, now, st.lastGood);
            st.wait = nextCloudDelay(st.wait);
        } else if (!result->ValidIntervals()) {
            in.logger.warn().msg("Cloud: serverul a returnat intervale invalide");
            st.wait = kInvalidIntervalsWait;
        } else {
            st.lastGood = *result;
            st.lastGoodAt = now;
            outcome = *result;
            st.wait = std::chrono::seconds(result->heartbeatSynIntervalInseconds);
        }
        publishCloudSettings(in.queues, outcome);
    }
}

void syncCloudClock(const Context &cloud, CloudDeviceApi &device, DeviceClock &deviceClock,
                    const Logger &logger, Clock &clock) {
    // A fixed ticker: the reads keep their 60 s beat whatever each one takes.
    SteadyTime tick = clock.steadyNow();
    while (!cloud.done()) {
        auto read = device.ReadDeviceClock(cloud);
        // A failed read leaves the earlier value in deviceClock. A busy device is expected and is
        // not logged.
        if (!read.error) {
            deviceClock.set(read.normalized, read.raw);
        } else if (!read.error->is(ErrDeviceBusy) && !cloud.done()) {
            logger.info()
                .err(*read.error)
                .msg("Cloud: ora casei nu a putut fi citita, heartbeat-ul trimite ultima ora "
                     "cunoscuta: " +
                     read.error->text());
        }
        SteadyTime now = clock.steadyNow();
        // Moves to the next beat after now, skipping those already missed. With beats every 60 s,
        // a read from 0 to 5 sleeps 55 s, and one from 0 to 130 sleeps 50 s until 180.
        do
            tick += kDeviceClockEvery;
        while (tick <= now);
        if (!clock.sleepFor(tick - now, &cloud))
            return;
    }
}

void syncCloudAnaf(const Context &cloud, const AnafStatusRead &read, LastAnafSync &state,
                   Trigger &refresh, const Logger &logger, Clock &clock) {
    std::string lastLogged;
    TaskWaker &waker = refresh.receiver();
    while (!cloud.done()) {
        auto [sync, err] = read(cloud);
        // Failures are stored only when they carry a readFailure to report; after a busy or
        // cancelled read the previous state stays.
        if (!err || sync.readFailure)
            state.set(clock.steadyNow(), sync);
        Clock::Duration wait = kAnafReadEvery;
        if (!err) {
            lastLogged.clear();
        } else if (err->is(ErrDeviceBusy)) {
            wait = kAnafBusyRetry;
        } else if (cloud.done()) {
            return;
        } else {
            // An "unsupported" device waits the full interval, since asking sooner would not
            // change the answer. Other failures use kAnafFailedRetry.
            wait = !sync.readFailure || sync.readFailure->kind == "failed" ? kAnafFailedRetry
                                                                           : kAnafReadEvery;
            // The same error text is logged once in a row; a successful read clears lastLogged, so
            // a relapse is logged again.
            if (err->text() != lastLogged) {
                logger.info().err(*err).msg(
                    "Cloud: starea ANAF nu a putut fi citita, heartbeat-ul trimite eroarea: " +
                    err->text());
                lastLogged = err->text();
            }
        }
        TaskTimer timer(clock);
        timer.arm(wait);
        // A trigger reads at once and drops the running wait.
        while (!cloud.done() && !timer.fired()) {
            if (refresh.take())
                break;
            // Waking up does not prove a trigger came, so the loop tests take() again and waits
            // only for the time remaining.
            waker.wait(cloud, clock, timer.remaining());
        }
    }
}

} // namespace morvane::cloud
