// The Supervisor owns the one long-running driver of the application: it starts it without
// arguments in application mode, reads its two output streams line by line, keeps its state and
// its last 1000 log lines, notices its end and says why, and stops it on request by closing its
// standard input, killing it (with its process group) when the grace has passed. The stop is
// never SIGTERM: once its stop has begun the driver gives SIGTERM its default action back, so a
// SIGTERM then would end it in the middle of a receipt.
//
// Everything it learns leaves through the listener, in the order it happened: State (called with
// the state mutex held), Log and Event (called without it). The listener must not block and must
// not call the Supervisor.
//
// Threads: each run has two readers and an exit watcher, and a stop asked with
// request_driver_stop one stop thread more; the Supervisor owns them. Ended ones are let go when
// the next one starts; the Supervisor's end wakes the readers and joins what is left within a
// bound, and hands a thread still running then (a watcher whose driver ignores the end of its
// input) to the process-wide owner. A reader of an older run (a process the driver started may
// keep its pipe open) never writes into the state or the log of a newer run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/app/driver_lines.h"
#include "morvane/app/driver_state.h"
#include "morvane/core/result.h"

namespace morvane::app {

class DriverLock;
class RegisterMark;

// What the Supervisor hands to its listener.
struct SupervisorMessage {
    enum class Kind { State, Log, Event };
    Kind kind = Kind::State;
    DriverState state;
    std::string log;
    DriverEvent event;

    static SupervisorMessage OfState(DriverState s) {
        SupervisorMessage m;
        m.state = std::move(s);
        return m;
    }
    static SupervisorMessage OfLog(std::string text) {
        SupervisorMessage m;
        m.kind = Kind::Log;
        m.log = std::move(text);
        return m;
    }
    static SupervisorMessage OfEvent(DriverEvent e) {
        SupervisorMessage m;
        m.kind = Kind::Event;
        m.event = std::move(e);
        return m;
    }
};

using SupervisorListener = std::function<void(const SupervisorMessage &)>;

// The waits of the Supervisor; tests shorten them.
struct SupervisorTiming {
    // From the stop request (the close of the driver's input) to the kill.
    std::chrono::milliseconds stopGrace{75000};
    // The exit watcher's look and the stop's look at the run.
    std::chrono::milliseconds exitPoll{50};
    std::chrono::milliseconds stopPoll{50};
    // How long the readers may go on after the end was seen, for both together.
    std::chrono::milliseconds readersAfterExit{2000};
    // stop_driver's last wait for the watcher, and its look.
    std::chrono::milliseconds finalWait{5000};
    std::chrono::milliseconds finalPoll{20};
};

// The log lines kept: at most kLogCapacity, oldest first; the summary of an ended run reads the
// last kSummaryLines.
inline constexpr std::size_t kLogCapacity = 1000;
inline constexpr std::size_t kSummaryLines = 20;

class Supervisor {
public:
    // `lock`, when given, is the data folder's driver lock: the driver gets it as its descriptor
    // 3, and its start is refused while the lock is not held. A Stopped state then carries the
    // lock's problem, and is published again whenever that problem changes (also once at the
    // construction when there is one).
    Supervisor(std::string program, std::string working_dir, std::string token,
               SupervisorListener listener, SupervisorTiming timing = {},
               std::shared_ptr<DriverLock> lock = nullptr);
    // A driver still supervised gets the end of its input (it stops by itself); the run threads
    // are then joined within a bound.
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // Starts the driver. Errors: the register refusal for a set mark, "Driverul pornește sau se
    // oprește. Încercați din nou." while another application's driver holds the driver lock (the
    // lock's own text when its file cannot be opened),
    // "Driverul rulează deja.", "Driverul nu a putut porni: " + the system's text. The state is
    // unchanged on a failure.
    Status start_driver(RegisterMark &mark);
    // Asks the running driver to stop (its input is closed) and returns at once.
    void request_driver_stop();
    // Stops the running driver and returns when it has ended: at most the grace, then the kill,
    // then the final wait for the watcher.
    void stop_driver();
    DriverState driver_state_snapshot() const;
    // The kept log lines, oldest first.
    std::vector<std::string> log_lines() const;

    const std::string &program() const;
    const std::string &working_dir() const;

    struct Shared;
    struct Threads;

private:
    // Shared with the run threads, which may outlive the Supervisor when handed over.
    std::shared_ptr<Shared> s_;
    std::unique_ptr<Threads> threads_;
};

} // namespace morvane::app
