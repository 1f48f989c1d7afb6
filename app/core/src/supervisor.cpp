#include "morvane/app/supervisor.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "morvane/app/driver_lock.h"
#include "morvane/app/driver_process.h"
#include "morvane/app/owned_fd.h"
#include "morvane/app/ranked_mutex.h"
#include "morvane/app/register_mark.h"
#include "morvane/core/text.h"
#include "morvane/util/tasks.h"

namespace morvane::app {

namespace detail {

// The kept log lines, in a ring that has room for all of them from the start.
class LogRing {
public:
    LogRing() : slots_(kLogCapacity) {}

    void push(std::string line) {
        if (size_ < slots_.size()) {
            slots_[(head_ + size_) % slots_.size()] = std::move(line);
            ++size_;
        } else {
            slots_[head_] = std::move(line);
            head_ = (head_ + 1) % slots_.size();
        }
    }
    // The last `n` lines (fewer when fewer are kept), oldest first.
    std::vector<std::string> last(size_t n) const {
        n = std::min(n, size_);
        std::vector<std::string> out;
        out.reserve(n);
        for (size_t i = size_ - n; i < size_; ++i)
            out.push_back(slots_[(head_ + i) % slots_.size()]);
        return out;
    }
    size_t size() const { return size_; }

private:
    std::vector<std::string> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
};

} // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// How long the Supervisor's end waits for the run threads before handing them over.
constexpr std::chrono::milliseconds kThreadsJoinLimit{1000};

// The two readers of a run tell its watcher that they ended.
class ReadersDone {
public:
    void one() {
        std::lock_guard lock(mu_);
        ++ended_;
        cv_.notify_all();
    }
    void waitBoth(Clock::time_point deadline) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, deadline, [this] { return ended_ >= 2; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int ended_ = 0;
};

// `Running` from the fields of a "ready" event: texts when they are texts, ports when they are
// whole numbers of 0 or more.
DriverState runningFrom(const DriverEvent &ready) {
    DriverState running = DriverState::Running();
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const Json *v = ready.fields.find(key);
        return v && v->isString() ? std::optional<std::string>(v->str()) : std::nullopt;
    };
    auto port = [&](std::string_view key) { return event_port(ready, key); };
    running.mode = text("mode");
    running.http_port = port("http_port");
    running.app_port = port("app_port");
    running.model = text("model");
    running.serial_number = text("serial_number");
    return running;
}

} // namespace

struct Supervisor::Shared {
    std::string program;
    std::string working_dir;
    std::string token;
    std::shared_ptr<DriverLock> lock;
    SupervisorListener listener;
    SupervisorTiming timing;
    // Wakes the readers of every run when the Supervisor ends.
    WakeFd ending;

    mutable RankedMutex mu{LockRank::DriverState, "supervisor state"};
    DriverState state;
    detail::LogRing log;
    std::shared_ptr<DriverProcess> child;
    uint64_t run_counter = 0;
    // The log lines the current run wrote since it started or since its last "ready": only they
    // can tell why it ended.
    size_t lines_since_ready = 0;
    // What the listener was last told of a lock problem (the state it was given).
    std::optional<DriverLockProblem> published_problem;
    OwnedFd stdin_;
    bool stop_requested = false;
    // The Supervisor has ended: nothing reaches the listener any more.
    bool closed = false;

    // The state as given out: a Stopped one with what keeps a driver from starting. With `mu`
    // held.
    DriverState given(DriverState s) const {
        if (s.is(DriverState::Kind::Stopped) && lock)
            s.lock_problem = lock->problem();
        return s;
    }
    // With `mu` held.
    void publish_driver_state(DriverState s) {
        state = s;
        DriverState shown = given(std::move(s));
        published_problem = shown.lock_problem;
        if (!closed)
            listener(SupervisorMessage::OfState(std::move(shown)));
    }
    // The driver lock's problem changed: a Stopped state is told again when what it shows did.
    void driver_lock_changed() {
        std::lock_guard guard(mu);
        if (state.is(DriverState::Kind::Stopped) && given(state).lock_problem != published_problem)
            publish_driver_state(state);
    }
    bool current(uint64_t counter) const { return counter == run_counter && !closed; }
};

// The threads of the runs (readers, watchers, stop threads): ended ones are let go whenever one
// is added; the Supervisor's end joins the rest within a bound.
struct Supervisor::Threads {
    std::mutex mu;
    std::vector<TaskHandle> threads;

    void add(TaskHandle thread) {
        std::lock_guard lock(mu);
        std::erase_if(threads,
                      [](TaskHandle &t) { return t.joinFor(std::chrono::milliseconds(0)); });
        threads.push_back(std::move(thread));
    }
    void joinOrHandOver(std::chrono::milliseconds limit) {
        std::vector<TaskHandle> all;
        {
            std::lock_guard lock(mu);
            all.swap(threads);
        }
        for (auto &t : all)
            t.requestStop();
        (void)JoinOrHandOver(all, limit);
    }
};

namespace {

using Shared = Supervisor::Shared;

void handle_driver_line(Shared &s, uint64_t counter, const std::string &line) {
    DriverLine parsed = parse_event_line(line);
    if (!parsed.isEvent) {
        if (trimSpace(parsed.log).empty())
            return;
        {
            std::lock_guard lock(s.mu);
            // A reader of an older run (a process the driver started keeps its pipe) no longer
            // writes into the log of the run that followed.
            if (!s.current(counter))
                return;
            s.log.push(parsed.log);
            ++s.lines_since_ready;
        }
        s.listener(SupervisorMessage::OfLog(std::move(parsed.log)));
        return;
    }
    {
        std::lock_guard lock(s.mu);
        if (!s.current(counter))
            return;
        if (parsed.event.event == "ready") {
            s.lines_since_ready = 0;
            if (s.state.is(DriverState::Kind::Starting))
                s.publish_driver_state(runningFrom(parsed.event));
        }
    }
    s.listener(SupervisorMessage::OfEvent(std::move(parsed.event)));
}

void read_driver_output(Shared &s, uint64_t counter, int fd, ReadersDone &done) {
    OutputStream stream(fd, s.ending.get());
    while (auto line = read_output_line(stream))
        handle_driver_line(s, counter, *line);
    done.one();
}

void watch_driver_exit(Shared &s, DriverProcess &process, uint64_t counter, ReadersDone &readers) {
    ExitStatus status;
    while (true) {
        auto ended = process.try_wait();
        if (!ended.ok())
            break; // taken as ended, without an exit code
        if (*ended) {
            status = **ended;
            break;
        }
        std::this_thread::sleep_for(s.timing.exitPoll);
    }
    readers.waitBoth(Clock::now() + s.timing.readersAfterExit);
    std::lock_guard lock(s.mu);
    if (s.run_counter != counter)
        return;
    StopReason reason =
        summarize_driver_log(s.stop_requested, status.code, status.signal,
                             s.log.last(std::min(kSummaryLines, s.lines_since_ready)));
    s.child.reset();
    s.stdin_.reset();
    s.publish_driver_state(DriverState::Stopped(std::move(reason)));
}

struct StopTarget {
    std::shared_ptr<DriverProcess> process;
    uint64_t counter = 0;
};

std::optional<StopTarget> begin_driver_stop(Shared &s) {
    std::lock_guard lock(s.mu);
    if (!s.child)
        return std::nullopt;
    auto ended = s.child->has_ended();
    if (ended.ok() && *ended)
        return std::nullopt; // the watcher publishes the end
    s.stop_requested = true;
    // The driver stops at the end of its standard input.
    s.stdin_.reset();
    s.publish_driver_state(DriverState::Stopping());
    return StopTarget{s.child, s.run_counter};
}

void finish_driver_stop(Shared &s, const StopTarget &target, std::chrono::milliseconds grace,
                        const std::stop_token *stop = nullptr) {
    auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(s.mu);
            if (s.run_counter != target.counter || !s.child)
                return;
        }
        if (stop && stop->stop_requested())
            return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::this_thread::sleep_for(
            std::clamp(left, std::chrono::milliseconds(0), s.timing.stopPoll));
    }
    // Not reaped here: the watcher reaps it and publishes Stopped.
    auto ended = target.process->has_ended();
    if (ended.ok() && !*ended)
        target.process->kill();
}

// Waits, at most the final wait, until the watcher has published the end of the driver.
void waitForWatcher(Shared &s) {
    auto deadline = Clock::now() + s.timing.finalWait;
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(s.mu);
            if (!s.child)
                return;
        }
        std::this_thread::sleep_for(s.timing.finalPoll);
    }
}

} // namespace

Supervisor::Supervisor(std::string program, std::string working_dir, std::string token,
                       SupervisorListener listener, SupervisorTiming timing,
                       std::shared_ptr<DriverLock> lock)
    : s_(std::make_shared<Shared>()), threads_(std::make_unique<Threads>()) {
    s_->lock = std::move(lock);
    s_->program = std::move(program);
    s_->working_dir = std::move(working_dir);
    s_->token = std::move(token);
    s_->listener = std::move(listener);
    s_->timing = timing;
    if (s_->lock) {
        // Unset by the end of the Supervisor, before its state goes.
        s_->lock->set_listener([s = s_.get()] { s->driver_lock_changed(); });
        s_->driver_lock_changed();
    }
}

Supervisor::~Supervisor() {
    if (s_->lock)
        s_->lock->set_listener(nullptr);
    {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
        if (s_->child) {
            s_->stop_requested = true;
            s_->stdin_.reset();
        }
    }
    // The driver stops at the end of its input; the watcher reaps it.
    waitForWatcher(*s_);
    s_->ending.fire();
    threads_->joinOrHandOver(kThreadsJoinLimit);
}

const std::string &Supervisor::program() const { return s_->program; }
const std::string &Supervisor::working_dir() const { return s_->working_dir; }

Status Supervisor::start_driver(RegisterMark &mark) {
    auto taken = mark.take(RegisterUse::DriverStart);
    if (auto *use = std::get_if<RegisterUse>(&taken))
        return Error(register_busy_message(RegisterBusy{*use, {}}, kActionDriverStart));
    // The mark is cleared on every way out.
    RegisterGuard guard = std::get<RegisterGuard>(std::move(taken));
    int lockFd = -1;
    if (s_->lock) {
        auto held = s_->lock->for_device_run();
        if (!held.ok())
            return held.error();
        lockFd = *held;
    }

    StopTarget run;
    OwnedFd output, errors;
    {
        std::lock_guard lock(s_->mu);
        if (s_->child)
            return Error("Driverul rulează deja.");
        DriverCommand command = build_driver_command(s_->program, {}, s_->working_dir);
        add_app_token(command, s_->token);
        command.driver_lock = lockFd;
        auto spawned = spawn_driver(command, DriverInput::Pipe);
        if (!spawned.ok())
            return spawned.error();
        s_->stdin_ = std::move(spawned->input);
        s_->stop_requested = false;
        s_->lines_since_ready = 0;
        run = {spawned->process, ++s_->run_counter};
        s_->child = spawned->process;
        output = std::move(spawned->output);
        errors = std::move(spawned->errors);
        s_->publish_driver_state(DriverState::Starting());
    }

    auto readers = std::make_shared<ReadersDone>();
    auto reader = [this, readers, counter = run.counter](OwnedFd fd) {
        auto held = std::make_shared<OwnedFd>(std::move(fd));
        return TaskHandle([s = s_, readers, counter, held](std::stop_token) {
            read_driver_output(*s, counter, held->get(), *readers);
            held->reset();
        });
    };
    try {
        threads_->add(reader(std::move(output)));
        threads_->add(reader(std::move(errors)));
        threads_->add(TaskHandle([s = s_, run, readers](std::stop_token) {
            watch_driver_exit(*s, *run.process, run.counter, *readers);
        }));
    } catch (const std::system_error &e) {
        // Without its watcher the run ends here: killed, reaped and published as stopped.
        run.process->kill();
        (void)run.process->wait();
        std::string text = "Driverul nu a putut porni: " + std::string(e.what());
        std::lock_guard lock(s_->mu);
        if (s_->run_counter == run.counter) {
            s_->child.reset();
            s_->stdin_.reset();
            s_->publish_driver_state(DriverState::Stopped(StopReason::Failed(std::nullopt, text)));
        }
        return Error(text);
    }
    return okStatus();
}

void Supervisor::request_driver_stop() {
    auto target = begin_driver_stop(*s_);
    if (!target)
        return;
    threads_->add(TaskHandle([s = s_, target = *target](std::stop_token stop) {
        finish_driver_stop(*s, target, s->timing.stopGrace, &stop);
    }));
}

void Supervisor::stop_driver() {
    if (auto target = begin_driver_stop(*s_))
        finish_driver_stop(*s_, *target, s_->timing.stopGrace);
    waitForWatcher(*s_);
}

DriverState Supervisor::driver_state_snapshot() const {
    std::lock_guard lock(s_->mu);
    return s_->given(s_->state);
}

std::vector<std::string> Supervisor::log_lines() const {
    std::lock_guard lock(s_->mu);
    return s_->log.last(kLogCapacity);
}

} // namespace morvane::app
