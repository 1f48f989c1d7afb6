#include "morvane/app/app_server_run.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "morvane/app/driver_lines.h"
#include "morvane/app/driver_process.h"
#include "morvane/app/owned_fd.h"
#include "morvane/util/tasks.h"

namespace morvane::app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotReady = "Casa nu a putut fi pregătită: ";
constexpr std::string_view kNoAppApi = "Driverul nu a pornit API-ul aplicației.";

// What the readers hand to the run: the first "ready" (its port, or a text: empty when standard
// output ended without one) and the log lines of both streams while the run still wants them.
struct Channels {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::variant<uint64_t, std::string>> ready;
    std::vector<std::string> lines;
    bool wantLines = true;
    int ended = 0;

    void line(std::string text) {
        std::lock_guard lock(mu);
        if (wantLines)
            lines.push_back(std::move(text));
    }
    void offerReady(std::variant<uint64_t, std::string> value) {
        std::lock_guard lock(mu);
        if (!ready)
            ready = std::move(value);
        cv.notify_all();
    }
    void readerEnded() {
        std::lock_guard lock(mu);
        ++ended;
        cv.notify_all();
    }
};

void read_app_server_stdout(OwnedFd fd, int wakeFd, Channels &ch) {
    OutputStream stream(fd.get(), wakeFd);
    bool sawReady = false;
    while (auto text = read_output_line(stream)) {
        DriverLine line = parse_event_line(*text);
        if (!line.isEvent) {
            ch.line(std::move(line.log));
        } else if (line.event.event == "ready" && !sawReady) {
            sawReady = true;
            auto port = event_port(line.event, "app_port");
            ch.offerReady(port ? std::variant<uint64_t, std::string>(*port)
                               : std::variant<uint64_t, std::string>(std::string(kNoAppApi)));
        }
    }
    fd.reset();
    if (!sawReady)
        ch.offerReady(std::string());
    ch.readerEnded();
}

void read_app_server_stderr(OwnedFd fd, int wakeFd, Channels &ch) {
    OutputStream stream(fd.get(), wakeFd);
    while (auto text = read_output_line(stream))
        ch.line(strip_ansi(*text));
    fd.reset();
    ch.readerEnded();
}

// The run's readers: joined when it ends, on every way out; the wake ends one still held by a
// stream that a leftover process keeps open.
struct Readers {
    std::shared_ptr<Channels> ch = std::make_shared<Channels>();
    std::shared_ptr<WakeFd> wake = std::make_shared<WakeFd>();
    std::vector<TaskHandle> threads;

    Readers() = default;
    Readers(const Readers &) = delete;
    Readers &operator=(const Readers &) = delete;
    ~Readers() { join(); }

    void start(OwnedFd out, OwnedFd err) {
        auto held = std::make_shared<std::pair<OwnedFd, OwnedFd>>(std::move(out), std::move(err));
        auto c = ch;
        auto w = wake;
        threads.emplace_back([held, c, w](std::stop_token) {
            read_app_server_stderr(std::move(held->second), w->get(), *c);
        });
        threads.emplace_back([held, c, w](std::stop_token) {
            read_app_server_stdout(std::move(held->first), w->get(), *c);
        });
    }
    // Waits until both have reached their stream's end, at most until `deadline`.
    void waitEnded(Clock::time_point deadline) {
        std::unique_lock lock(ch->mu);
        ch->cv.wait_until(lock, deadline, [&] { return ch->ended >= 2; });
    }
    void join() {
        wake->fire();
        threads.clear();
    }
};

// Ends the child's process group (the child has ended or is killed with it) and reaps the child.
void endGroupAndReap(DriverProcess &process) {
    process.kill();
    (void)process.wait();
}

// The child ended and reaped on every way out of the run, before its readers are joined (a reaped
// child is left alone).
struct EndsChild {
    DriverProcess &process;
    ~EndsChild() { endGroupAndReap(process); }
};

} // namespace

Result<DriverApiResponse> run_app_server_request(const std::string &program,
                                                 const std::string &working_dir,
                                                 const std::string &token,
                                                 const DeviceRequest &request, RegisterGuard guard,
                                                 const AppServerTiming &timing,
                                                 const DriverApiOptions &api, int driver_lock) {
    // Let go when the run returns, after its child and readers.
    RegisterGuard operation = std::move(guard);
    DriverCommand command = build_driver_command(program, {"-app-server"}, working_dir);
    add_app_token(command, token);
    command.driver_lock = driver_lock;
    SpawnedDriver child = TRY(spawn_driver(command, DriverInput::Pipe));
    DriverProcess &process = *child.process;

    Readers readers;
    EndsChild ends{process};
    readers.start(std::move(child.output), std::move(child.errors));
    Channels &ch = *readers.ch;

    std::optional<std::variant<uint64_t, std::string>> ready;
    {
        std::unique_lock lock(ch.mu);
        ch.cv.wait_until(lock, Clock::now() + timing.ready, [&] { return ch.ready.has_value(); });
        ready = ch.ready;
        if (ready && std::holds_alternative<uint64_t>(*ready)) {
            // From now on the lines are read and thrown away.
            ch.wantLines = false;
            ch.lines.clear();
        }
    }

    if (ready && std::holds_alternative<uint64_t>(*ready)) {
        auto answer = send_driver_api_request(std::get<uint64_t>(*ready), token, request, api);
        // The end of its input is the driver's stop.
        child.input.reset();
        auto deadline = Clock::now() + timing.exitGrace;
        while (true) {
            auto ended = process.has_ended();
            if (ended.ok() && *ended)
                break;
            if (Clock::now() >= deadline)
                break; // killed with its group below
            std::this_thread::sleep_for(timing.exitPoll);
        }
        endGroupAndReap(process);
        readers.waitEnded(Clock::now() + timing.readersAfterExit);
        readers.join();
        return answer;
    }

    // No usable "ready": no grace.
    child.input.reset();
    endGroupAndReap(process);
    readers.waitEnded(Clock::now() + timing.readersAfterExit);
    std::string reason;
    {
        std::lock_guard lock(ch.mu);
        if (ready && std::holds_alternative<std::string>(*ready))
            reason = std::get<std::string>(*ready);
        if (reason.empty())
            reason = summarize_driver_log(false, std::nullopt, 0, ch.lines).message;
    }
    readers.join();
    return Error(std::string(kNotReady) + reason);
}

} // namespace morvane::app
