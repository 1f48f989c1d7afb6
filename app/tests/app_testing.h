// Helpers of the application's tests: a fixture that checks that every thread, descriptor and
// child a test made is gone at its end; the fake driver's folder (its script and its records);
// a listener that records the Supervisor's messages and waits for them; a sink that records what
// the event pump does.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/app/app_core.h"
#include "morvane/app/driver_process.h"
#include "morvane/app/event_pump.h"
#include "morvane/app/owned_fd.h"
#include "morvane/app/supervisor.h"
#include "morvane/testing/programs.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::app {

// Failures show states and reasons as their JSON.
inline void PrintTo(const StopReason &reason, std::ostream *os) {
    *os << WriteJson(StopReasonJson(reason)).valueOr("?");
}
inline void PrintTo(const DriverState &state, std::ostream *os) {
    *os << WriteJson(DriverStateJson(state)).valueOr("?");
}

} // namespace morvane::app

namespace morvane::app::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// A socket listening on a loopback port of the system's choice (`port`); a socket that cannot be
// made throws, so that no test talks to a port nobody listens on.
inline OwnedFd listenOnLoopback(int backlog, int &port) {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("no loopback listener: " + SystemText(errno));
    port = ntohs(addr.sin_port);
    return fd;
}

inline int countEntries(const char *dir) {
    int n = 0;
    if (DIR *d = ::opendir(dir)) {
        while (dirent *e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}
// The process's threads and open descriptors (the listing's own descriptor not counted).
inline int threadCount() { return countEntries("/proc/self/task"); }
inline int fdCount() { return countEntries("/proc/self/fd") - 1; }

inline std::string readText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A recorded run of the built driver (tests/testdata/driver_lines/<name>.txt, which
// DriverLines.* checks against the driver): a script of the fake driver that writes the driver's
// lines, waits for the end of its input where the driver did and exits with its code.
inline std::string driverLines(const std::string &name) {
    return readText(std::filesystem::path(MORVANE_DRIVER_LINES_DIR) / (name + ".txt"));
}
// The part of it before the end of the input (a driver that then ignores its input).
inline std::string driverLinesBeforeInputEnd(const std::string &name) {
    std::string script = driverLines(name);
    return script.substr(0, script.find("wait-input\n"));
}
// Its first line that holds `part`, as a script line ("out @mrv {...}").
inline std::string driverLine(const std::string &name, std::string_view part) {
    std::istringstream lines(driverLines(name));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#' && line.find(part) != std::string::npos)
            return line;
    throw std::runtime_error("no line with " + std::string(part) + " in " + name);
}

// The built driver's "ready" as a resident driver writes it (its "app_port" is "$PORT").
inline const std::string &recordedReadyLine() {
    static const std::string line = driverLine("running_driver", "\"event\":\"ready\"");
    return line;
}

// The direct children of this process whose program is `name`.
inline std::vector<pid_t> childrenNamed(const std::string &name) {
    std::vector<pid_t> out;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::istringstream children(readText(task.path() / "children"));
        for (pid_t pid; children >> pid;)
            if (readText("/proc/" + std::to_string(pid) + "/comm") == name + "\n")
                out.push_back(pid);
    }
    return out;
}

// A value as compact JSON text, keys in their order, nothing escaped that need not be.
inline std::string compactText(const Json &value) { return *WriteJson(value, {"", false, false}); }

// A wrapper in `dir` that runs `driver` with its own arguments and keeps the driver's exit code in
// "driver-exit-code" there; its path.
inline std::string exitCodeWrapper(const std::filesystem::path &dir, const std::string &driver) {
    auto path = dir / "driver-wrapper.sh";
    std::ofstream(path) << "#!/bin/sh\n\"" << driver << "\" \"$@\"\necho $? > \""
                        << (dir / "driver-exit-code").string() << "\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// Waits until `ready` holds, at most `limit`.
inline bool eventually(const std::function<bool()> &ready, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// True when no process has the number `pid` any more, or only its zombie (a process whose parent
// is gone waits for the system's first process to reap it).
inline bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// A test that leaves nothing behind: the threads and descriptors it started with, and no child
// of the process left to reap. The counts are taken before the derived fixture's members are
// built and checked after they are gone.
class LeavesNothing : public ::testing::Test {
protected:
    LeavesNothing() : threads_(threadCount()), fds_(fdCount()) {}
    ~LeavesNothing() override {
        // A joined thread is gone at once; one that ended by itself may take a moment.
        EXPECT_TRUE(eventually([&] { return threadCount() == threads_; }, 3s))
            << "threads: " << threadCount() << " now, " << threads_ << " at the start";
        EXPECT_EQ(fdCount(), fds_) << "open descriptors";
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "a child is left to reap";
    }

private:
    int threads_;
    int fds_;
};

// The folder the fake driver runs in: its scripts and what it recorded.
class FakeDriverDir {
public:
    static const std::string &program() {
        static std::string path = morvane::testing::programs().more.empty()
                                      ? std::string()
                                      : morvane::testing::programs().more.at(0);
        return path;
    }
    const std::filesystem::path &path() const { return dir_.path(); }
    std::string dir() const { return dir_.path().string(); }

    // The script of runs without arguments (or of runs whose first argument is `arg`).
    void script(const std::string &text, const std::string &arg = "") const {
        dir_.write("fakedriver" + arg + ".script", text);
    }
    // Every record, in order.
    std::vector<json> records() const {
        std::vector<json> out;
        std::istringstream lines(readText(dir_.path() / "fakedriver.record"));
        for (std::string line; std::getline(lines, line);)
            out.push_back(json::parse(line));
        return out;
    }
    // The start records (one per run).
    std::vector<json> starts() const {
        std::vector<json> out;
        for (auto &r : records())
            if (r.contains("argv"))
                out.push_back(r);
        return out;
    }
    std::vector<std::string> inputs() const {
        std::vector<std::string> out;
        for (auto &r : records())
            if (r.contains("input"))
                out.push_back(r["input"]);
        return out;
    }

private:
    morvane::testing::TempDir dir_{"morvane-app-test"};
};

// The value of NAME in a start record's environment.
inline std::optional<std::string> envValue(const json &start, const std::string &name) {
    for (const auto &e : start["env"]) {
        std::string entry = e;
        if (entry.rfind(name + "=", 0) == 0)
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

// Records every message of a Supervisor, in order.
class Recorder {
public:
    SupervisorListener listener() {
        return [this](const SupervisorMessage &m) {
            std::lock_guard lock(mu_);
            messages_.push_back(m);
            cv_.notify_all();
        };
    }
    std::vector<SupervisorMessage> messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }
    std::vector<DriverState> states() const {
        std::vector<DriverState> out;
        for (auto &m : messages())
            if (m.kind == SupervisorMessage::Kind::State)
                out.push_back(m.state);
        return out;
    }
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (auto &m : messages())
            if (m.kind == SupervisorMessage::Kind::Log)
                out.push_back(m.log);
        return out;
    }
    std::vector<DriverEvent> events() const {
        std::vector<DriverEvent> out;
        for (auto &m : messages())
            if (m.kind == SupervisorMessage::Kind::Event)
                out.push_back(m.event);
        return out;
    }
    // Waits for a message that `wanted` accepts; gives it.
    std::optional<SupervisorMessage>
    waitFor(const std::function<bool(const SupervisorMessage &)> &wanted,
            std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mu_);
        std::optional<SupervisorMessage> found;
        cv_.wait_for(lock, limit, [&] {
            for (const auto &m : messages_)
                if (wanted(m)) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Waits for the state `kind` (the first one from now on, or already there).
    std::optional<DriverState> waitForState(DriverState::Kind kind,
                                            std::chrono::milliseconds limit = 20s) {
        auto m = waitFor(
            [&](const SupervisorMessage &m) {
                return m.kind == SupervisorMessage::Kind::State && m.state.kind == kind;
            },
            limit);
        return m ? std::optional<DriverState>(m->state) : std::nullopt;
    }
    void clear() {
        std::lock_guard lock(mu_);
        messages_.clear();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SupervisorMessage> messages_;
};

// The application's core around the fake driver in its folder (made by the derived fixture); a
// driver still running is stopped at the end.
class FakeDriverCore : public LeavesNothing {
protected:
    void TearDown() override {
        if (core_)
            core_->supervisor().stop_driver();
    }

    FakeDriverDir fake_;
    Recorder recorder_;
    std::unique_ptr<AppCore> core_;
};

// Every call of the pump, as one line of text.
class RecordingSink : public PumpSink {
public:
    void set_toggle(std::string_view text, bool enabled) override {
        add("toggle " + std::string(text) + (enabled ? "" : " (disabled)"));
    }
    void set_tooltip(std::string_view text) override { add("tooltip " + std::string(text)); }
    void notify(std::string_view title, std::string_view body) override {
        add("notify " + std::string(title) + " | " + std::string(body));
    }
    void emit(std::string_view event, const Json &payload) override {
        add("emit " + std::string(event) + " " + *WriteJson(payload, {"", false, false}));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<std::string> notifications() const {
        std::vector<std::string> out;
        for (auto &c : calls())
            if (c.rfind("notify ", 0) == 0)
                out.push_back(c.substr(7));
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }

private:
    void add(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

// Whether some holder has the lock on `path` now (a try on a fresh open file fails).
inline bool heldByAnyone(const std::filesystem::path &path) {
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The application as a process of its own (morvane-apphost), started with `driverProgram` in
// `dir`; its driver is running when this returns.
struct AppProcess {
    SpawnedDriver app;
    pid_t driver = 0;

    static const std::string &program() { return morvane::testing::programs().more.at(2); }

    AppProcess(const std::string &driverProgram, const std::filesystem::path &dir) {
        auto spawned = spawn_driver(
            build_driver_command(program(), {driverProgram, dir.string()}, "/"), DriverInput::Pipe);
        EXPECT_TRUE(spawned.ok()) << spawned.error().text();
        if (!spawned.ok())
            return;
        app = std::move(*spawned);
        OutputStream out(app.output.get());
        while (auto line = read_output_line(out)) {
            EXPECT_FALSE(line->starts_with("start: ") && *line != "start: ok") << *line;
            if (line->find("\"running\"") != std::string::npos)
                break;
        }
        std::string tasks = "/proc/" + std::to_string(app.process->pid()) + "/task";
        for (const auto &task : std::filesystem::directory_iterator(tasks)) {
            std::istringstream pids(readText(task.path() / "children"));
            for (pid_t pid; pids >> pid;)
                driver = pid;
        }
        EXPECT_GT(driver, 0) << "the application's driver";
    }
    // SIGKILL to the application alone (its driver leads a group of its own); the driver sees
    // the end of its input.
    void kill() {
        app.process->kill();
        (void)app.process->wait();
    }
};

inline std::string fdTarget(pid_t pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink(
               "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
        .string();
}

// A short timing for the Supervisor's tests: the grace of a few hundred milliseconds.
inline SupervisorTiming quickTiming(std::chrono::milliseconds grace = 500ms) {
    SupervisorTiming t;
    t.stopGrace = grace;
    t.readersAfterExit = 500ms;
    t.finalWait = 5s;
    return t;
}

} // namespace morvane::app::testing
