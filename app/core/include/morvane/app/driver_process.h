// Driver child processes: how one is described and started, the handle of a running one, and the
// one-shot run of a machine command under a deadline.
//
// Every child leads a process group of its own, so a kill reaches whatever it started too; it is
// signalled only while it is not reaped, so a signal never reaches a process that took over its
// number. It gets exactly three descriptors (its standard streams), and a run that opens the
// device a fourth, descriptor 3, the data folder's driver lock (driver_lock.h); and the default
// action of every signal, whatever the application itself ignores (the application ignores SIGPIPE:
// a write to a child that has gone fails with EPIPE instead of ending the application).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/app/owned_fd.h"
#include "morvane/app/ranked_mutex.h"
#include "morvane/core/result.h"

namespace morvane::app {

// What a driver child is started with.
struct DriverCommand {
    std::string program;
    std::vector<std::string> args;
    // The application's data directory, the driver's working directory.
    std::string working_dir;
    // NAME=value entries: the application's environment with MORVANE_APP=1, without
    // MORVANE_APP_TOKEN and without the self-updater's MORVANE_UPDATE_* names (any letter case),
    // so that no child becomes an update run.
    std::vector<std::string> env;
    // The descriptor of the held driver lock, handed on as the child's descriptor 3 (runs that
    // open the device); -1 for none.
    int driver_lock = -1;
};

DriverCommand build_driver_command(std::string program, std::vector<std::string> args,
                                   std::string working_dir);
// Adds MORVANE_APP_TOKEN (the long-running driver and application-server runs).
void add_app_token(DriverCommand &command, const std::string &token);

// How a child ended: `code` only when it exited, `signal` when a signal ended it.
struct ExitStatus {
    std::optional<int32_t> code;
    int signal = 0;
};

// A started child, shared by the threads that watch and stop it. Only the run's own wait (the
// exit watcher of the long-running driver, the polling loop of a one-shot run) reaps it.
class DriverProcess {
public:
    explicit DriverProcess(pid_t pid) : pid_(pid) {}
    DriverProcess(const DriverProcess &) = delete;
    DriverProcess &operator=(const DriverProcess &) = delete;

    pid_t pid() const { return pid_; }

    // Asks without waiting whether it has ended; reaps it once it has and keeps the status.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits for its end and reaps it (after a kill).
    Result<ExitStatus> wait();
    // Whether it has ended, without reaping it (a zombie has ended).
    Result<bool> has_ended();
    // SIGKILL to its process group, unless it has been reaped.
    void kill();

private:
    Result<std::optional<ExitStatus>> reap(bool block);

    RankedMutex mu_{LockRank::DriverProcess, "driver process"};
    pid_t pid_;
    std::optional<ExitStatus> status_;
    // The system said it is no child of ours (someone else reaped it): never signalled again.
    bool gone_ = false;
};

enum class DriverInput { Pipe, Null };

// A started child with the application's ends of its pipes (the input end only with
// DriverInput::Pipe).
struct SpawnedDriver {
    std::shared_ptr<DriverProcess> process;
    OwnedFd input;
    OwnedFd output;
    OwnedFd errors;
};

// Starts the child; standard output and error are pipes. The error reads "Driverul nu a putut
// porni: " and the system's text, or "argumentul conține un octet nul" for an argument (or
// program path) that holds a NUL byte, which would otherwise be cut short.
Result<SpawnedDriver> spawn_driver(const DriverCommand &command, DriverInput input);

// The system's text of an error number ("No such file or directory").
std::string SystemText(int code);

// The result of a one-shot run: its whole standard output and error (invalid UTF-8 as U+FFFD)
// and its exit code when it exited.
struct CommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int32_t> code;
};

struct OneShotTiming {
    // How often the run asks whether the child has ended.
    std::chrono::milliseconds poll{25};
    // How long the streams may stay open after the child ended (a process it started may hold
    // them): the text read by then is the answer.
    std::chrono::milliseconds streamsAfterExit{2000};
};
// The most bytes of each stream a one-shot run keeps; the rest is read and dropped.
inline constexpr std::size_t kOneShotStreamLimit = 16u << 20;

// Runs the driver with `args` to its end, at most `limit`: `input` (when given) written to its
// standard input, which is then closed (/dev/null when not given); `driver_lock` (when not -1)
// becomes its descriptor 3. Blocks the calling thread.
// Failures: "Driverul nu a putut porni: ...", "Starea driverului nu poate fi citită: ...",
// "Driverul nu a răspuns în {} secunde." (the child and its group are killed and reaped first).
Result<CommandOutput> run_driver_command(const std::string &program,
                                         const std::vector<std::string> &args,
                                         const std::string &working_dir,
                                         const std::optional<std::string> &input,
                                         std::chrono::milliseconds limit,
                                         const OneShotTiming &timing = {}, int driver_lock = -1);

} // namespace morvane::app
