// The pieces of an orderly stop: closing the device link within a limit, waiting until no
// receipt holds the device lock, and ending the start when a stop request comes while the
// device link is being opened.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "morvane/cli/app_mode.h"
#include "morvane/cli/driver_parts.h"
#include "morvane/cli/stop_channel.h"
#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/util/tasks.h"

namespace morvane::cli {

inline constexpr std::chrono::seconds kDeviceCloseLimit{5};
inline constexpr std::chrono::seconds kDeviceIdleLimit{60};
inline constexpr std::chrono::milliseconds kDeviceIdleTick{100};
inline constexpr std::chrono::seconds kHttpShutdownLimit{5};

// The limit of the long runs' wait for a receipt in progress: kDeviceIdleLimit, unless a test
// build of the driver set another one before the run.
std::chrono::milliseconds DeviceIdleLimit();
void UseDeviceIdleLimitForTests(std::chrono::milliseconds limit);

// Closes the link in a task of its own and waits for it at most `limit`. A close that takes
// longer is left to finish by itself: a read blocked on a silent device must not keep the
// driver from ending. The long runs close it for good (Link::CloseForGood).
void closeDevice(std::function<Status()> close, const Logger &logger,
                 std::chrono::milliseconds limit = kDeviceCloseLimit);

// Shuts a server down gracefully within `limit` (nothing without a server): "Server HTTP oprit
// graceful." when its requests ended in time. A request still at work then (a receipt on the
// device) goes on until closeHTTPServer: the time limit is only noted, at info level, as
// "Eroare la oprirea serverului HTTP" with the error, and closeHTTPServer tells how the
// requests left ended; any other failure is an error record. Gives whether requests were left.
bool shutdownHTTPServer(const ServerShutdown &server, const Logger &logger,
                        std::chrono::milliseconds limit = kHttpShutdownLimit);
// Once no receipt holds the device, or the receipt still on it was cut by closing the link for
// good: lets the requests left reply within `limit`, then closes their connections. With
// `requestsLeft` (what shutdownHTTPServer gave) it logs how they ended.
void closeHTTPServer(const ServerShutdown &server, const Logger &logger, bool requestsLeft,
                     std::chrono::milliseconds limit = kHttpShutdownLimit);

// An action that runs at most once, whoever asks first.
class OnceAction {
public:
    OnceAction() = default;
    explicit OnceAction(std::function<void()> action) : action_(std::move(action)) {}
    void operator()();

private:
    std::once_flag once_;
    std::function<void()> action_;
};

// What waitForDeviceIdle came to.
struct DeviceIdle {
    // The lock was taken: no receipt holds the device. Else a receipt still held it at the
    // limit; the stop then closes the link for good under it.
    bool idle = false;
    // Releases the lock taken; does nothing when it was not taken.
    std::function<void()> release;
};

// Waits until no receipt is being printed by taking the device lock on `lockPath` with a fresh
// handle: a try at once, then one every 100 ms, until `limit`.
DeviceIdle waitForDeviceIdle(const std::string &lockPath, std::chrono::milliseconds limit,
                             const Logger &logger, Clock &clock = RealClock());

// Watches for a stop request while one-shot work uses the device (status texts, the Z report
// at start, the command-line device actions): the request cancels the context, which the
// device link looks at before every command, so the work ends between two device commands and
// never in the middle of one. From the first request on SIGINT and SIGTERM end the process at
// once, as they do without routing.
//
// The start watches both of its stretches with the device on one thread: made with
// `exitWhileConnecting`, the watch first logs a request and calls that function with exit code
// 1 (on which the start abandons the connection and returns the code), and becomes the watch
// between device commands at `connected()`.
class StopBetweenDeviceCommands {
public:
    explicit StopBetweenDeviceCommands(StopChannel &channel);
    StopBetweenDeviceCommands(StopChannel &channel, ExitFunction exitWhileConnecting,
                              Logger logger);
    ~StopBetweenDeviceCommands();
    StopBetweenDeviceCommands(const StopBetweenDeviceCommands &) = delete;
    StopBetweenDeviceCommands &operator=(const StopBetweenDeviceCommands &) = delete;

    // From now on a stop request cancels the context instead of ending the process; a request
    // that is ending the process meanwhile keeps this call waiting, as it would keep end().
    void connected();
    // The context a stop request cancels.
    const Context &context() const { return stop_; }
    // The signal the watch took so far, if any.
    std::optional<int> signal() const;
    // Ends the watch and waits for it, so that no later request is taken by it; gives the
    // signal it took, if any.
    std::optional<int> end();

private:
    void start(StopChannel &channel);

    Context stop_;
    int endFd_ = -1;
    std::atomic<int> signal_{0};
    // Set while the device link is being opened. The watch holds `mu_` while it ends the
    // process, so connected() never returns into a run that is ending.
    std::mutex mu_;
    ExitFunction exitWhileConnecting_;
    Logger logger_;
    TaskHandle watch_;
};

// An end of the run that another task asks for with an exit code (the configuration page's
// exit button), handed to the run's own task: it waits on the stop channel with fd() as the
// cancel descriptor and returns the code through Run. The first offer counts.
class ExitRequest {
public:
    ExitRequest();
    ~ExitRequest();
    ExitRequest(const ExitRequest &) = delete;
    ExitRequest &operator=(const ExitRequest &) = delete;

    void offer(int code);
    std::optional<int> code() const;
    // Readable from the first offer on.
    int fd() const { return fd_; }

private:
    std::atomic<int> code_{-1};
    int fd_ = -1;
};

} // namespace morvane::cli
