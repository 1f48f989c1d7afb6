/*
 * Builds the cloud side of the driver, runs it on its own threads and ends it again. Launch makes
 * the client and the device description, and Start runs one thread per cloud task, all tied to one
 * cancelable context and exchanging data through one shared block of clock, state and queues. A
 * waiter thread joins the tasks and then cancels the returned context, which stopWithin takes as
 * proof that the cloud has ended. When that takes too long, or when the device stays busy,
 * warnings are logged, and a timed-out stop saves the state of the process's threads to a file.
 */
#include "morvane/cloud/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "morvane/cloud/anaf_archive.h"
#include "morvane/cloud/heartbeat.h"
#include "morvane/cloud/journal_sync.h"
#include "morvane/cloud/keys.h"
#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/device/command_trace.h"
#include "morvane/util/posix.h"
#include "morvane/util/tasks.h"

namespace morvane::cloud {

namespace {

constexpr std::chrono::seconds kAnafStateMaxAge{86400};
constexpr std::chrono::seconds kBusyQuiet{120};
constexpr std::chrono::seconds kBusyWarnEvery{600};
// The prefix and suffix both build the name in writeTaskDump and pick the files that
// pruneTaskDumps may delete, so the two functions must keep using the same pair.
constexpr const char *kDumpPrefix = "morvane_blocaj_";
constexpr const char *kDumpSuffix = ".txt";
constexpr size_t kDumpsKept = 3;

// Guards the pointer gClock only, not the clock it points to.
std::mutex gClockMu;
Clock *gClock = nullptr;

// Starts one cloud task. A panic stops there: it is logged, and the whole cloud stops with it.
TaskHandle goCloud(const std::string &name, const Context &cloud, std::function<void()> body,
                   const Logger &logger) {
    // The stop token is ignored: a body ends only through the context it was given. Name, context
    // and logger are copied because the thread outlives this call.
    return TaskHandle([name, cloud, body = std::move(body), logger](std::stop_token) {
        // Linux takes at most 15 characters plus the terminator and refuses longer names, so
        // "CloudAnafArchive", with 16, shows as "CloudAnafArchiv".
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        try {
            body();
        } catch (...) {
            PanicReport p = DescribeCurrentPanic();
            logger.error()
                .str("task", name)
                .json("panic_reason", p.reason)
                .str("stack_trace", p.stack)
                .msg("Cloud: eroare interna, Cloud s-a oprit pana la repornirea driverului; "
                     "tiparirea locala continua");
            // Without this the other tasks would run on and the waiter in Start would stay blocked
            // joining them.
            cloud.cancel();
        }
    });
}

std::string dumpTime(SysTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    // Fixed-width fields from year down to second make the order of the names follow the local
    // clock, which pruneTaskDumps relies on to find the oldest.
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

std::string firstLine(const std::string &path) {
    // A file that cannot be opened gives an empty line, not an error; a thread may well end
    // between the listing and this read.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Where every thread of the process stands: its name, its scheduler state, the kernel function
// it waits in and the system call it is in.
std::string threadsText() {
    std::string out;
    std::vector<std::string> tids;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        tids.push_back(entry.path().filename().string());
    // The order is that of text, so "1000" comes before "999".
    std::sort(tids.begin(), tids.end());
    for (const auto &tid : tids) {
        std::string base = "/proc/self/task/" + tid + "/";
        std::string stat = firstLine(base + "stat");
        // The state follows the name in parentheses.
        auto close = stat.rfind(')');
        // The thread name may itself hold a parenthesis, hence the search from the end. In "12 (x)
        // S 1" the last one is at 5, so the state is the character at 7, "S". An empty line, as
        // from a thread that has ended, gives "?".
        std::string state =
            close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
        out += "thread " + tid + " \"" + firstLine(base + "comm") + "\" state=" + state +
               " wchan=" + firstLine(base + "wchan") + " syscall=" + firstLine(base + "syscall") +
               "\n";
    }
    return out;
}

} // namespace

// stopWithin reads this count to decide whether a stop deserves extra time. The static is created
// on first use, so callers need no set-up order.
std::atomic<int32_t> &commandsInFlight() {
    static std::atomic<int32_t> count{0};
    return count;
}

// Both texts change under one lock, so get never pairs the normalized form of one reading with the
// raw form of another.
void DeviceClock::set(std::string normalized, std::string raw) {
    std::lock_guard lock(mu_);
    normalized_ = std::move(normalized);
    raw_ = std::move(raw);
}

std::pair<std::string, std::string> DeviceClock::get() const {
    std::lock_guard lock(mu_);
    return {normalized_, raw_};
}

void LastAnafSync::set(Clock::SteadyTime readAt, AnafSync value) {
    std::lock_guard lock(mu_);
    readAt_ = readAt;
    value_ = std::move(value);
}

// Nothing is returned before the first set or once the reading is too old. The age is cut to whole
// seconds before the comparison, so a reading 86400.9 seconds old still counts as 86400 and is
// returned.
std::optional<AnafSync> LastAnafSync::get(Clock::SteadyTime now) const {
    std::lock_guard lock(mu_);
    if (!readAt_)
        return std::nullopt;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *readAt_);
    // A `now` taken just before another thread's set would give a negative age; it is reported as
    // zero.
    if (age.count() < 0)
        age = std::chrono::seconds(0);
    if (age > kAnafStateMaxAge)
        return std::nullopt;
    AnafSync copy = value_;
    // The age is written into the copy, so the stored value stays as it was read and each call
    // computes a fresh age.
    copy.ageSeconds = age.count();
    return copy;
}

// The reference is used after the lock is released, so a replacement clock must outlive everyone
// who obtained it here.
Clock &CloudRuntimeClock() {
    std::lock_guard lock(gClockMu);
    return gClock ? *gClock : RealClock();
}

// A null pointer brings back the real clock. Tasks already started keep the clock they were given.
void UseCloudRuntimeClockForTests(Clock *clock) {
    std::lock_guard lock(gClockMu);
    gClock = clock;
}

// Returns true while the busy stretch is still short and false from 120 seconds on. With calls at
// 0, 119, 120 and 720 seconds, the first two return true in silence, the third warns and saves the
// stacks, and the fourth only warns again, 600 seconds after the previous warning.
bool deviceBusyLog::record(Clock::SteadyTime now,
                           const std::function<std::string(SysTime)> &reason) {
    if (!since_)
        since_ = now;
    if (now - *since_ < kBusyQuiet)
        return true;
    if (!lastWarn_ || now - *lastWarn_ >= kBusyWarnEvery) {
        lastWarn_ = now;
        auto busyFor = std::chrono::round<std::chrono::seconds>(now - *since_);
        logger_.warn().msg("Cloud: casa este ocupata de " + durationText(busyFor) +
                           ", jurnalul asteapta. Motiv: " + reason(clock_->systemNow()));
        if (!dumped_) {
            // Set before the attempt, so a failed dump is not tried again during the same busy
            // stretch.
            dumped_ = true;
            auto dump = dump_(clock_->systemNow());
            if (!dump.ok())
                logger_.warn()
                    .err(dump.error())
                    .msg("Cloud: stivele sarcinilor nu au putut fi salvate");
            else
                logger_.warn().msg("Cloud: stivele sarcinilor au fost salvate in " + *dump);
        }
    }
    return false;
}

void deviceBusyLog::clear(Clock::SteadyTime now) {
    // The release is reported only if a warning came before it; short stretches leave no trace in
    // the log. A set lastWarn_ implies a set since_, because record fills since_ first, so the
    // dereference holds.
    if (lastWarn_)
        logger_.warn().msg("Cloud: casa a fost eliberata dupa " +
                           durationText(std::chrono::round<std::chrono::seconds>(now - *since_)));
    since_.reset();
    lastWarn_.reset();
    dumped_ = false;
}

// Works in the current directory, where writeTaskDump creates its files under relative names.
void pruneTaskDumps() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(".", ec)) {
        std::string name = entry.path().filename().string();
        if (startsWith(name, kDumpPrefix) && endsWith(name, kDumpSuffix) &&
            entry.is_regular_file(ec))
            names.push_back(name);
    }
    if (ec || names.size() <= kDumpsKept)
        return;
    std::sort(names.begin(), names.end());
    // The oldest names come first. With five files, indexes 0 and 1 are removed and the last three
    // stay.
    for (size_t i = 0; i + kDumpsKept < names.size(); ++i)
        std::filesystem::remove(names[i], ec);
}

Result<std::string> writeTaskDump(SysTime now) {
    std::string name = kDumpPrefix + dumpTime(now) + kDumpSuffix;
    // A symbolic link under this name is refused instead of followed. A second dump within the
    // same second has the same name and replaces the first.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return systemError("open", name, errno);
    std::optional<Error> failure;
    // The mode given to open applies only to a file it creates, so one that already existed is
    // narrowed to its owner here, before anything is written.
    if (::fchmod(fd, 0600) != 0)
        failure = systemError("chmod", name, errno);
    if (!failure)
        if (auto written = util::WriteAll(fd, threadsText(), name); !written.ok())
            failure = written.error();
    // The descriptor is closed on every path from here, but a close error is kept only when
    // nothing failed earlier, so the first cause is the one reported.
    if (::close(fd) != 0 && !failure)
        failure = systemError("close", name, errno);
    // Runs after the write so that the new file counts among those kept, and also after a failure,
    // since the file may exist by then.
    pruneTaskDumps();
    if (failure)
        return *failure;
    return name;
}

// The first step that fails ends the build with its own message; Launch logs it and starts
// nothing.
Result<Remote> newRemote(const device::DeviceInformation &info, const Config &cfg,
                         const Logger &logger) {
    auto key = TRY_WRAP(LoadKey(KeyPath(kConfigFileName)), "cheia Cloud nu poate fi citita");
    Client::Options o;
    o.enrollmentUuid = cfg.Cloud.EnrollmentUUID;
    o.serial = info.SerialNumber;
    o.privateKey = std::move(key);
    o.http = HTTPClient(cfg, logger);
    Remote r;
    r.client =
        TRY_WRAP(Client::NewClient(std::move(o)), "conexiunea Cloud nu poate fi initializata");
    r.device = TRY_WRAP(CloudDeviceInfo(info, cfg), "data casei nu poate fi trimisa in Cloud");
    return r;
}

// Returns at once with a context that is cancelled when all tasks have ended. The clock, and cfg
// when there is a command task, are captured by reference and must outlive the tasks.
Context Start(const Context &ctx, std::shared_ptr<Client> client,
              std::shared_ptr<CloudDeviceApi> device, const Config &cfg,
              std::shared_ptr<CloudCommandSlot> slot, Device description, const Logger &logger,
              StartOptions options) {
    Clock &clock = options.clock ? *options.clock : CloudRuntimeClock();
    Context cloud = Context::WithCancel(ctx);
    // Derived from the background context, not from `ctx`: otherwise cancelling the parent would
    // report the end while tasks were still running.
    Context done = Context::WithCancel(Context::Background());
    auto tasks = std::make_shared<std::vector<TaskHandle>>();
    // What the tasks share lives as long as the last of them.
    struct Shared {
        DeviceClock deviceClock;
        LastAnafSync anaf;
        CloudQueues queues;
    };
    auto shared = std::make_shared<Shared>();
    // Gives the tasks a device time to work with before CloudClock has made its first reading.
    shared->deviceClock.set(description.currentDateTime, description.currentDateTimeRaw);

    // Capturing by reference is fine here because the helper is called only inside Start; the task
    // bodies run later and hold copies of the shared pointers.
    auto go = [&](const std::string &name, std::function<void()> body) {
        tasks->push_back(goCloud(name, cloud, std::move(body), logger));
    };
    go("CloudClock", [cloud, device, shared, logger, &clock] {
        syncCloudClock(cloud, *device, shared->deviceClock, logger, clock);
    });
    go("CloudAnaf", [cloud, device, shared, logger, &clock] {
        syncCloudAnaf(
            cloud, [device](const Context &c) { return device->ReadAnafStatus(c); }, shared->anaf,
            shared->queues.anafRefresh, logger, clock);
    });
    go("CloudAnafArchive", [cloud, client, device, shared, logger, &clock] {
        syncCloudAnafArchive(cloud, newAnafArchiveRemote(client), *device, shared->deviceClock,
                             shared->queues.archiveOutcomes, shared->queues.zReport, logger, clock);
    });
    go("CloudHeartbeat", [cloud, client, shared, description, logger, &clock] {
        CloudQueues &q = shared->queues;
        HeartbeatRequest request{description, std::nullopt};
        // The heartbeat gets the very queues that the journal, command and archive tasks are given
        // for their outcomes, so all four must use the same Shared object.
        syncCloudHeartbeat(
            HeartbeatInputs{cloud,
                            *client,
                            shared->deviceClock,
                            shared->anaf,
                            {&q.journalOutcomes, &q.commandOutcomes, &q.archiveOutcomes},
                            std::move(request),
                            logger,
                            clock,
                            CloudServiceInUse().supportEmail});
        // The server refused the device, or the cloud is stopping: the whole cloud stops.
        cloud.cancel();
    });
    go("CloudJournal", [cloud, client, device, shared, logger, &clock] {
        syncCloudJournal(cloud, client, *device, shared->queues.journalOutcomes,
                         shared->queues.zReport, logger, clock);
    });
    // Without a command function the task is left out, and its outcome queue simply gets nothing
    // from it.
    if (options.commands) {
        go("CloudCommands", [cloud, client, device, shared, slot, logger, &clock, &cfg,
                             commands = options.commands] {
            commands(CommandTaskInputs{cloud, client, shared->queues.commandOutcomes, device, cfg,
                                       slot, shared->queues.anafRefresh, logger, clock});
        });
    }
    // The waiter owns the tasks: once it joined them all, the cloud is over. It ends right after
    // it says so; the process's tasks keep it until then.
    ProcessTasks().add(TaskHandle([tasks, cloud, done, shared](std::stop_token) {
        // The vector is complete before this thread is created, and Start does not touch it
        // afterwards, so it needs no lock.
        for (auto &task : *tasks)
            task.join();
        cloud.cancel();
        // Must come after the joins: stopWithin treats this signal as the end of every task.
        done.cancel();
    }));
    return done;
}

std::optional<Context> Launch(const Context &ctx, device::ReadWriteCloserConn &link,
                              device::DeviceInformation &info, const Config &cfg,
                              std::shared_ptr<CloudCommandSlot> slot, const Logger &logger,
                              LaunchOptions options) {
    auto remote = newRemote(info, cfg, logger);
    if (!remote.ok()) {
        logger.warn().err(remote.error()).msg("Cloud nu poate porni");
        // An empty result means there is nothing to wait for, and stopWithin accepts it as such.
        return std::nullopt;
    }
    // Chosen once, so the device and the tasks measure time with the same clock even if the
    // runtime clock is replaced in between.
    Clock &clock = options.clock ? *options.clock : CloudRuntimeClock();
    auto device = std::make_shared<CloudDevice>(link, info, cfg, clock, options.dispatch);
    StartOptions start = options;
    start.clock = &clock;
    return Start(ctx, remote->client, device, cfg, std::move(slot), remote->device, logger, start);
}

// Cancels first, then waits for `done` up to the limit. It returns either way: after a timeout the
// tasks may still be running, and only a warning tells the two cases apart.
void stopWithin(const std::function<void()> &cancel, const std::optional<Context> &done,
                Clock::Duration limit, const Logger &logger, Clock &clock) {
    cancel();
    if (!done)
        return;
    if (commandsInFlight().load() > 0) {
        logger.info().msg(
            "Cloud: se asteapta comanda in curs si trimiterea rezultatului ei, cel mult " +
            durationText(kCommandGrace));
        // A command already under way gets the grace period on top of the normal limit, so that
        // its result can still be sent.
        limit += kCommandGrace;
    }
    // The sleep ends early when `done` is cancelled, so a quick stop does not use up the whole
    // limit.
    Discard(clock.sleepFor(limit, &*done), "the end is read from `done` below");
    if (done->done()) {
        logger.info().msg("Cloud oprit.");
        return;
    }
    auto dump = writeTaskDump(clock.systemNow());
    // Holds the name of the dump file or, if it could not be written, the reason, so the warning
    // below goes out in both cases.
    std::string stacks = dump.ok() ? *dump : "nu au putut fi salvate: " + dump.error().text();
    logger.warn()
        .str("casa", device::DeviceActivity(clock.systemNow()))
        .str("stive", stacks)
        .msg("Cloud nu s-a oprit in " + durationText(limit) +
             "; driverul se opreste fara sa mai astepte.");
}

void Stop(const std::function<void()> &cancel, const std::optional<Context> &done,
          const Logger &logger) {
    stopWithin(cancel, done, kCloudStopLimit, logger);
}

} // namespace morvane::cloud
