// The one-shot run of a machine command: the calling thread polls the child while an input writer
// and two readers keep its pipes moving, so a child that writes much never blocks on a full pipe.
// Between two questions it waits on the child's process descriptor, so the answer of a child
// that ends in a few milliseconds (a machine command) is not held until the next question.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "morvane/app/driver_process.h"
#include "morvane/core/text.h"
#include "morvane/util/tasks.h"

namespace morvane::app {

namespace {

using Clock = std::chrono::steady_clock;

// The outcome of one side thread, handed to the polling thread.
template <class T> class Slot {
public:
    void put(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
        done_ = true;
        cv_.notify_all();
    }
    // Waits for the outcome until `deadline`; false when it is not there by then.
    bool waitUntil(Clock::time_point deadline) {
        std::unique_lock lock(mu_);
        return cv_.wait_until(lock, deadline, [this] { return done_; });
    }
    std::optional<T> take() {
        std::lock_guard lock(mu_);
        return std::move(value_);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::optional<T> value_;
};

// Waits until `fd` is ready for `events` or the wake descriptor fires; false on the wake.
bool waitReady(int fd, short events, int wakeFd) {
    while (true) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && fds[1].revents == 0;
    }
}

// Reads a stream to its end (or the wake), keeping at most kOneShotStreamLimit bytes.
std::string readAll(int fd, int wakeFd) {
    std::string kept;
    char buf[65536];
    while (waitReady(fd, POLLIN, wakeFd)) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t room = kOneShotStreamLimit - kept.size();
        kept.append(buf, std::min(static_cast<size_t>(n), room));
    }
    return kept;
}

// Writes the whole document (or stops at the wake); the error is the system's text.
std::optional<std::string> writeAll(int fd, const std::string &document, int wakeFd) {
    size_t done = 0;
    while (done < document.size()) {
        if (!waitReady(fd, POLLOUT, wakeFd))
            return std::nullopt;
        ssize_t n = ::write(fd, document.data() + done, document.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return SystemText(errno);
        done += static_cast<size_t>(n);
    }
    return std::nullopt;
}

// The side threads of one run and what they give back. A thread that threw gives nothing.
struct SideThreads {
    WakeFd wake;
    std::shared_ptr<Slot<std::string>> out = std::make_shared<Slot<std::string>>();
    std::shared_ptr<Slot<std::string>> err = std::make_shared<Slot<std::string>>();
    // The writer's I/O error, if any.
    std::shared_ptr<Slot<std::optional<std::string>>> writer;
    std::vector<TaskHandle> threads;

    SideThreads() = default;
    SideThreads(const SideThreads &) = delete;
    SideThreads &operator=(const SideThreads &) = delete;
    ~SideThreads() { end(); }

    void startReader(OwnedFd fd, std::shared_ptr<Slot<std::string>> slot) {
        auto held = std::make_shared<OwnedFd>(std::move(fd));
        int wakeFd = wake.get();
        threads.emplace_back([held, slot, wakeFd](std::stop_token) {
            try {
                slot->put(readAll(held->get(), wakeFd));
            } catch (...) {
                slot->put(std::string());
            }
            held->reset();
        });
    }
    void startWriter(OwnedFd fd, const std::string &document) {
        writer = std::make_shared<Slot<std::optional<std::string>>>();
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        auto held = std::make_shared<OwnedFd>(std::move(fd));
        auto slot = writer;
        int wakeFd = wake.get();
        threads.emplace_back([held, slot, document, wakeFd](std::stop_token) {
            std::optional<std::string> failure;
            try {
                failure = writeAll(held->get(), document, wakeFd);
            } catch (...) {
            }
            // Closed at once, so a driver reading its input to the end sees the end.
            held->reset();
            slot->put(failure);
        });
    }
    // Wakes every thread still blocked and waits for them; they end at once.
    void end() {
        wake.fire();
        threads.clear();
    }
};

std::string lossy(std::string bytes) {
    return isValidUtf8(bytes) ? bytes : toValidUtf8(bytes, "\uFFFD");
}

CommandOutput collect(SideThreads &side, const ExitStatus &status, const OneShotTiming &timing) {
    auto deadline = Clock::now() + timing.streamsAfterExit;
    CommandOutput output;
    output.code = status.code;
    side.err->waitUntil(deadline);
    std::optional<std::string> writeFailure;
    if (side.writer && side.writer->waitUntil(deadline))
        writeFailure = side.writer->take().value_or(std::nullopt);
    side.out->waitUntil(deadline);
    side.end();
    output.stderr_text = lossy(side.err->take().value_or(std::string()));
    output.stdout_text = lossy(side.out->take().value_or(std::string()));
    if (writeFailure && trimSpace(output.stderr_text).empty())
        output.stderr_text = "Configurația nu a putut fi trimisă driverului: " + *writeFailure;
    return output;
}

// The child's process descriptor (close-on-exec, as every such descriptor is), or none where the
// system has none: then the waits between questions are whole.
OwnedFd processDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return OwnedFd();
#endif
}

// Waits `at_most`, or less once the child has ended (its descriptor is readable then); the
// child is not reaped here.
void awaitEnd(const OwnedFd &process, std::chrono::milliseconds at_most) {
    if (!process.valid()) {
        std::this_thread::sleep_for(at_most);
        return;
    }
    pollfd fd{process.get(), POLLIN, 0};
    // A signal cuts the wait short: the loop asks again.
    (void)::poll(&fd, 1, static_cast<int>(at_most.count()));
}

// Kills the child with its group and reaps it.
void killAndReap(DriverProcess &process) {
    process.kill();
    (void)process.wait();
}

} // namespace

Result<CommandOutput>
run_driver_command(const std::string &program, const std::vector<std::string> &args,
                   const std::string &working_dir, const std::optional<std::string> &input,
                   std::chrono::milliseconds limit, const OneShotTiming &timing, int driver_lock) {
    DriverCommand command = build_driver_command(program, args, working_dir);
    command.driver_lock = driver_lock;
    SpawnedDriver child = TRY(spawn_driver(command, input ? DriverInput::Pipe : DriverInput::Null));
    SideThreads side;
    if (input) {
        if (!child.input.valid()) {
            killAndReap(*child.process);
            return Error("Intrarea driverului nu este disponibilă.");
        }
        side.startWriter(std::move(child.input), *input);
    }
    side.startReader(std::move(child.output), side.out);
    side.startReader(std::move(child.errors), side.err);

    // Opened before the first question, while the child cannot have been reaped.
    OwnedFd process = processDescriptor(child.process->pid());
    auto deadline = Clock::now() + limit;
    while (true) {
        auto ended = child.process->try_wait();
        if (!ended.ok()) {
            killAndReap(*child.process);
            side.end();
            return Error("Starea driverului nu poate fi citită: " + ended.error().text());
        }
        if (*ended)
            return collect(side, **ended, timing);
        if (Clock::now() >= deadline) {
            killAndReap(*child.process);
            side.end();
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            return Error("Driverul nu a răspuns în " + std::to_string(seconds) + " secunde.");
        }
        awaitEnd(process,
                 std::min(timing.poll, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - Clock::now()) +
                                           std::chrono::milliseconds(1)));
    }
}

} // namespace morvane::app
