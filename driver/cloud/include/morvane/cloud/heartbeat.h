// The heartbeat and the two device reads behind it. The heartbeat tells the cloud service, at
// the pace the service sets, that the driver runs, with the device's description, its clock and
// its ANAF transmission state; its answer paces the other tasks, says whether the device may
// work and carries the server's journal cursor. It never waits for the device: the clock task
// and the ANAF status task read it in the background, and the heartbeat sends what they last
// read.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane/cloud/client.h"
#include "morvane/cloud/device_adapter.h"
#include "morvane/cloud/runtime.h"

namespace morvane::cloud {

using SteadyTime = Clock::SteadyTime;

// A heartbeat that fails is tried again after 5 s, doubling while below 150 s, then every
// 300 s; invalid intervals wait 60 s. Transient failures keep handing on the last good answer
// for 600 s. The signature and clock warnings repeat at most hourly.
inline constexpr std::chrono::seconds kCloudRetryFirst{5};
inline constexpr std::chrono::seconds kCloudRetryDoublingBelow{150};
inline constexpr std::chrono::seconds kCloudRetryCap{300};
inline constexpr std::chrono::seconds kInvalidIntervalsWait{60};
inline constexpr std::chrono::seconds kLastGoodAnswerKept{600};
inline constexpr std::chrono::seconds kCloudWarningEvery{3600};
// The clock task reads every 60 s; the ANAF status task 300 s after a good read, 30 s while
// the device is busy, 60 s or 300 s after a failed read.
inline constexpr std::chrono::seconds kDeviceClockEvery{60};
inline constexpr std::chrono::seconds kAnafReadEvery{300};
inline constexpr std::chrono::seconds kAnafBusyRetry{30};
inline constexpr std::chrono::seconds kAnafFailedRetry{60};

// Status "active" and valid intervals: the journal and command tasks may work.
bool usableOutcome(const HeartbeatResponse &outcome);

// The outcome after a failed heartbeat: the last good answer while it is at most 600 s old and
// the failure transient, else the pause outcome (all zero).
HeartbeatResponse heartbeatStatusAfterError(const Error &err, std::optional<SteadyTime> lastGoodAt,
                                            SteadyTime now,
                                            const std::optional<HeartbeatResponse> &lastGood);
// Network failures, bad signatures, 5xx, 408 and 429; never the clock skew.
bool transientHeartbeatError(const Error &err);
// Whether the server said this device may not use the cloud any more; logs why.
bool logCloudStop(const Error &err, const Logger &logger);
// The error record about unsigned answers, at most once an hour; gives the time of the last one.
std::optional<SteadyTime> warnCloudSignature(const Error &err, std::optional<SteadyTime> last,
                                             SteadyTime now, const Logger &logger,
                                             const std::string &supportEmail);
// The clock warning while the computer's clock is 60 s or more off, at most once an hour.
std::optional<SteadyTime> warnCloudClock(const Client &client, std::optional<SteadyTime> last,
                                         SteadyTime now, const Logger &logger);
LogLevel heartbeatFailureEvent(const Error &err);
// The server refuses the "anaf" part of the heartbeat.
bool anafRejected(const Error &err);
// 5 s below 5 s, twice the previous wait below 150 s, else 300 s.
Clock::Duration nextCloudDelay(Clock::Duration previous);
// Hands an outcome to every queue, replacing one still unread.
void publishCloudSettings(const std::vector<Mailbox<HeartbeatResponse> *> &queues,
                          const HeartbeatResponse &outcome);

struct HeartbeatInputs {
    Context cloud;
    Client &client;
    DeviceClock &deviceClock;
    LastAnafSync &anaf;
    // Journal, command and archive, in that order.
    std::vector<Mailbox<HeartbeatResponse> *> queues;
    HeartbeatRequest request;
    Logger logger;
    Clock &clock;
    std::string supportEmail;
};
// The body of "CloudHeartbeat": returns when the cloud context ends or the server refused the
// device for good.
void syncCloudHeartbeat(HeartbeatInputs in);

// The body of "CloudClock": the device clock at once and then every 60 s.
void syncCloudClock(const Context &cloud, CloudDeviceApi &device, DeviceClock &deviceClock,
                    const Logger &logger, Clock &clock);

using AnafStatusRead = std::function<std::pair<AnafSync, std::optional<Error>>(const Context &)>;
// The body of "CloudAnaf": the ANAF status at once, again after its wait or on the re-read
// trigger.
void syncCloudAnaf(const Context &cloud, const AnafStatusRead &read, LastAnafSync &state,
                   Trigger &refresh, const Logger &logger, Clock &clock);

} // namespace morvane::cloud
