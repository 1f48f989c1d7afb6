// The cloud runtime: the scheduler of the cloud connection inside a resident or embedded
// driver. For an enrolled device it builds the signed client, wraps the device link in the
// cloud's device adapter and starts the cloud tasks (device clock, ANAF status, ANAF archive,
// heartbeat, journal upload and the command task); the heartbeat's outcome tells the others
// whether and how often to work. A fault in one task stops the cloud, never the driver, and at
// shutdown the cloud stops within a bounded time, leaving a dump of where every task stood when
// it does not. Local printing never depends on the cloud.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "morvane/cloud/client.h"
#include "morvane/cloud/device_adapter.h"
#include "morvane/cloud/messages.h"
#include "morvane/cloud/task_waits.h"
#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/events/cloud_command_slot.h"

namespace morvane::cloud {

// A command in flight keeps this long after the cloud context ended, and the stop waits this
// much longer for it.
inline constexpr std::chrono::seconds kCommandGrace{70};
// The stop's own limit.
inline constexpr std::chrono::seconds kCloudStopLimit{10};

// The claimed cloud commands being processed (the command task counts them).
std::atomic<int32_t> &commandsInFlight();

// The device clock as last read, in the two forms the heartbeat sends.
class DeviceClock {
public:
    void set(std::string normalized, std::string raw);
    std::pair<std::string, std::string> get() const;

private:
    mutable std::mutex mu_;
    std::string normalized_, raw_;
};

// The device's ANAF transmission state as last read.
class LastAnafSync {
public:
    void set(Clock::SteadyTime readAt, AnafSync value);
    // A copy with its age in whole seconds; nothing before the first read or once the read is
    // more than a day old.
    std::optional<AnafSync> get(Clock::SteadyTime now) const;

private:
    mutable std::mutex mu_;
    std::optional<Clock::SteadyTime> readAt_;
    AnafSync value_;
};

// The queues between the tasks: the heartbeat's outcome to the journal, command and archive
// tasks, the command task's ANAF re-read trigger and the journal task's Z-report trigger.
struct CloudQueues {
    TaskWaker journalWaker, commandWaker, archiveWaker, anafWaker;
    Mailbox<HeartbeatResponse> journalOutcomes{journalWaker};
    Mailbox<HeartbeatResponse> commandOutcomes{commandWaker};
    Mailbox<HeartbeatResponse> archiveOutcomes{archiveWaker};
    Trigger anafRefresh{anafWaker};
    Trigger zReport{archiveWaker};
};

// What the command task works with.
struct CommandTaskInputs {
    Context cloud;
    std::shared_ptr<Client> client;
    Mailbox<HeartbeatResponse> &outcomes;
    std::shared_ptr<CloudDeviceApi> device;
    const Config &cfg;
    std::shared_ptr<CloudCommandSlot> slot;
    Trigger &anafRefresh;
    Logger logger;
    Clock &clock;
};
// The body of the task "CloudCommands"; it returns when the cloud context ends.
using CommandTask = std::function<void(const CommandTaskInputs &)>;

struct StartOptions {
    // The clock every wait of the tasks runs on (the runtime clock when none).
    Clock *clock = nullptr;
    // The task that claims and runs remote commands; a build without it starts the other
    // tasks only.
    CommandTask commands;
};

struct LaunchOptions : StartOptions {
    // The in-process dispatch of the driver's HTTP handlers, for commands that run in process.
    EmbeddedDispatch dispatch;
};

// The client and the device description of an enrolled device: "cheia Cloud nu poate fi
// citita: ...", "conexiunea Cloud nu poate fi initializata: ...", "data casei nu poate fi
// trimisa in Cloud: ...".
struct Remote {
    std::shared_ptr<Client> client;
    Device device;
};
Result<Remote> newRemote(const device::DeviceInformation &info, const Config &cfg,
                         const Logger &logger = Logger());

// Starts the cloud for the device; the done signal ends once every cloud task has ended. None,
// after the warning "Cloud nu poate porni", when the client cannot be built.
std::optional<Context> Launch(const Context &ctx, device::ReadWriteCloserConn &link,
                              device::DeviceInformation &info, const Config &cfg,
                              std::shared_ptr<CloudCommandSlot> slot, const Logger &logger,
                              LaunchOptions options = {});
// Starts the tasks and returns at once with the done signal.
Context Start(const Context &ctx, std::shared_ptr<Client> client,
              std::shared_ptr<CloudDeviceApi> device, const Config &cfg,
              std::shared_ptr<CloudCommandSlot> slot, Device description, const Logger &logger,
              StartOptions options = {});

// Cancels the cloud and waits for it up to 10 s (70 s more while a command is in flight).
void Stop(const std::function<void()> &cancel, const std::optional<Context> &done,
          const Logger &logger);
void stopWithin(const std::function<void()> &cancel, const std::optional<Context> &done,
                Clock::Duration limit, const Logger &logger, Clock &clock = RealClock());

// Writes "morvane_blocaj_<YYYYMMDD_HHMMSS>.txt" in the working directory with where every
// thread of the process stands; gives its name. Only the three newest such files remain.
Result<std::string> writeTaskDump(SysTime now);
void pruneTaskDumps();

// The journal task's record of a device that stays busy: quiet for 120 s, then a warning every
// 10 minutes with the reason, and one task dump per busy period.
class deviceBusyLog {
public:
    using DumpFn = std::function<Result<std::string>(SysTime)>;
    deviceBusyLog(Logger logger, Clock &clock, DumpFn dump = writeTaskDump)
        : logger_(std::move(logger)), clock_(&clock), dump_(std::move(dump)) {}

    // True when the caller logs its own postponement record.
    bool record(Clock::SteadyTime now, const std::function<std::string(SysTime)> &reason);
    void clear(Clock::SteadyTime now);

private:
    Logger logger_;
    Clock *clock_;
    DumpFn dump_;
    std::optional<Clock::SteadyTime> since_, lastWarn_;
    bool dumped_ = false;
};

// The clock the cloud runtime of this process waits on: the real one, unless a test build
// installed another before the driver started.
Clock &CloudRuntimeClock();
void UseCloudRuntimeClockForTests(Clock *clock);

} // namespace morvane::cloud
