/*
 * Holds the pieces that bring the driver to a stop without waiting forever. Closing the device,
 * stopping the HTTP servers and waiting for the receipt in progress all take a time limit and log
 * what did not finish. The classes at the end carry a stop signal or an exit code between threads,
 * pairing an atomic value with an eventfd that wakes whoever waits on it.
 */
#include "morvane/cli/shutdown.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/util/lock_file.h"
#include "morvane/util/tasks.h"

namespace morvane::cli {

namespace {

// constinit fixes the start value at compile time, so the limit can be read even during static
// initialization.
constinit std::atomic<int64_t> gDeviceIdleLimitMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceIdleLimit).count()};

} // namespace

std::chrono::milliseconds DeviceIdleLimit() {
    return std::chrono::milliseconds(gDeviceIdleLimitMs.load());
}

void UseDeviceIdleLimitForTests(std::chrono::milliseconds limit) {
    gDeviceIdleLimitMs.store(limit.count());
}

void closeDevice(std::function<Status()> close, const Logger &logger,
                 std::chrono::milliseconds limit) {
    // Read only once the task has been joined.
    auto status = std::make_shared<std::optional<Status>>();
    // Runs on its own thread because close may block. The result is held by a shared pointer, as
    // the thread can outlive this function when the limit passes.
    TaskHandle task([close = std::move(close), status](std::stop_token) { *status = close(); });
    if (!task.joinFor(limit)) {
        logger.warn().msg("Conexiunea cu casa nu s-a inchis in " + durationText(limit) +
                          ", probabil o citire asteapta un raspuns de la casa; driverul se "
                          "opreste fara sa mai astepte.");
        // A close held by a read of the device ends with the process.
        ProcessTasks().add(std::move(task));
        return;
    }
    // The task has been joined, so the optional is filled and may be dereferenced.
    if (!(*status)->ok())
        logger.warn().err((*status)->error()).msg("Conexiunea cu casa nu s-a inchis corect");
}

// True only when the limit passed with requests still running. Other failures are logged as errors
// and give false, so closeHTTPServer later stays silent about them.
bool shutdownHTTPServer(const ServerShutdown &server, const Logger &logger,
                        std::chrono::milliseconds limit) {
    if (!server)
        return false;
    auto stopped = server.shutdown(limit);
    if (stopped.ok()) {
        logger.info().msg("Server HTTP oprit graceful.");
        return false;
    }
    // Requests still at work (a receipt on the device): the stop waits for them and says
    // afterwards how they ended.
    bool requestsLeft = stopped.error().is(ErrDeadlineExceeded);
    (requestsLeft ? logger.info() : logger.error())
        .err(stopped.error())
        .msg("Eroare la oprirea serverului HTTP");
    return requestsLeft;
}

void closeHTTPServer(const ServerShutdown &server, const Logger &logger, bool requestsLeft,
                     std::chrono::milliseconds limit) {
    if (!server.close)
        return;
    // The server is closed in both cases; requestsLeft decides only whether the outcome is logged.
    bool ended = server.close(limit);
    if (!requestsLeft)
        return;
    if (ended)
        logger.info().msg("Server HTTP oprit dupa terminarea cererilor in curs.");
    else
        logger.warn().msg("Server HTTP oprit: cererile care nu s-au terminat in " +
                          durationText(limit) + " au ramas fara raspuns.");
}

void OnceAction::operator()() {
    // Concurrent callers wait until the first has finished. An action that throws does not count
    // as done, so the next call runs it again.
    std::call_once(once_, [this] {
        if (action_)
            action_();
    });
}

// Taking the lock proves the device idle, and it stays held until the caller runs the returned
// release.
DeviceIdle waitForDeviceIdle(const std::string &lockPath, std::chrono::milliseconds limit,
                             const Logger &logger, Clock &clock) {
    auto lock = std::make_shared<LockFile>(lockPath);
    auto deadline = clock.steadyNow() + limit;
    bool announced = false;
    while (true) {
        // Tried before the deadline is tested, so a limit of 0 still gets one attempt. A lock
        // error counts as busy.
        auto taken = lock->tryLock();
        if (taken.ok() && *taken)
            return {true, [lock, logger] { UnlockFile(*lock, logger); }};
        if (clock.steadyNow() >= deadline) {
            logger.warn().msg("Casa este inca ocupata dupa " + durationText(limit) +
                              "; driverul se opreste oricum.");
            return {false, [] {}};
        }
        if (!announced) {
            logger.info().msg("Se asteapta finalizarea bonului in curs inainte de oprire...");
            announced = true;
        }
        clock.sleepFor(kDeviceIdleTick);
    }
}

StopBetweenDeviceCommands::StopBetweenDeviceCommands(StopChannel &channel)
    : stop_(Context::WithCancel(Context::Background())),
      endFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    start(channel);
}

StopBetweenDeviceCommands::StopBetweenDeviceCommands(StopChannel &channel,
                                                     ExitFunction exitWhileConnecting,
                                                     Logger logger)
    : stop_(Context::WithCancel(Context::Background())),
      endFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      exitWhileConnecting_(std::move(exitWhileConnecting)), logger_(std::move(logger)) {
    start(channel);
}

// Started from the constructor body, when the members the thread uses exist. It keeps a reference
// to the channel, which must outlive the watch.
void StopBetweenDeviceCommands::start(StopChannel &channel) {
    watch_ = TaskHandle([this, &channel](std::stop_token) {
        auto signal = channel.receive(std::nullopt, endFd_);
        if (!signal)
            return;
        StopRoutingSignals();
        // The mutex settles a signal that arrives while connected() is running: either the process
        // exits or the stop is passed on, never both.
        std::lock_guard lock(mu_);
        if (exitWhileConnecting_) {
            logger_.info().msg("Semnal primit: " + SignalName(*signal) +
                               " in timpul conectarii la casa. Driverul se opreste.");
            exitWhileConnecting_(1);
            return;
        }
        // Stored before the cancel, so code that sees the context cancelled finds the signal
        // number.
        signal_.store(*signal);
        stop_.cancel();
    });
}

void StopBetweenDeviceCommands::connected() {
    std::lock_guard lock(mu_);
    exitWhileConnecting_ = nullptr;
}

StopBetweenDeviceCommands::~StopBetweenDeviceCommands() {
    // The watch is joined before the descriptor it waits on is closed.
    end();
    if (endFd_ >= 0)
        close(endFd_);
}

std::optional<int> StopBetweenDeviceCommands::signal() const {
    int s = signal_.load();
    // Zero stands for no signal.
    return s ? std::optional<int>(s) : std::nullopt;
}

std::optional<int> StopBetweenDeviceCommands::end() {
    // Once joined the watch is skipped, so the destructor may call this again after an explicit
    // end.
    if (watch_.joinable()) {
        uint64_t one = 1;
        Discard(write(endFd_, &one, sizeof one), "a full counter wakes the watch all the same");
        watch_.join();
    }
    return signal();
}

ExitRequest::ExitRequest() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ExitRequest::~ExitRequest() {
    if (fd_ >= 0)
        close(fd_);
}

void ExitRequest::offer(int code) {
    int none = -1;
    // The first code wins: offer(0) followed by offer(1) leaves 0. It is stored before the write,
    // so a woken reader finds it.
    if (!code_.compare_exchange_strong(none, code))
        return;
    uint64_t one = 1;
    Discard(write(fd_, &one, sizeof one), "a full counter is readable all the same");
}

std::optional<int> ExitRequest::code() const {
    int code = code_.load();
    // Negative means nothing was offered, so codes have to be zero or above.
    return code >= 0 ? std::optional<int>(code) : std::nullopt;
}

} // namespace morvane::cli
