// A child process of a test: a built executable, the simulator or a tool, started with its
// arguments and environment in a folder of its own, its standard output and error read as they
// come, waited for with a bound and ended by its own pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace morvane::testing {

class Child {
public:
    struct Options {
        std::vector<std::string> args = {}; // the program first
        // NAME=value entries. Without `inheritEnv` they are the whole environment with
        // this process's TZ and, unless they give one, PATH=/usr/bin:/bin; with it they
        // replace or add to this process's environment.
        std::vector<std::string> env = {};
        std::filesystem::path dir = {};
        // Standard input stays open as a pipe (the test may close it); otherwise /dev/null.
        bool stdinPipe = false;
        bool inheritEnv = false;
        // Names removed from the inherited environment.
        std::vector<std::string> unset = {};
        // The program is looked up on PATH when args[0] has no slash.
        bool searchPath = false;
        // The child leads a process group of its own, and signal() and the end reach the whole
        // group (a tool that starts a program of its own).
        bool ownGroup = false;
        // Standard error is a pipe nobody reads: a write to it fails.
        bool closedStderr = false;
        // Standard error is this process's own (a fake whose complaints belong in the test's
        // output); err() stays empty.
        bool shareStderr = false;
        // Standard output is read only after this long, so a child that writes much meets a
        // full pipe first.
        std::chrono::milliseconds outputReadDelay{0};
        // The child is killed when the thread that started it ends, so that a test process
        // that dies leaves nothing behind; off for a child started on a passing thread.
        bool dieWithStarter = true;
        // The child's descriptor limit (soft, hard); this process's own when unset.
        std::optional<std::pair<rlim_t, rlim_t>> fileLimit = std::nullopt;
    };

    explicit Child(const Options &options) : ownGroup_(options.ownGroup) {
        int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
            (options.stdinPipe && pipe2(inPipe, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe");
        std::vector<std::string> argvText = options.args;
        std::vector<char *> argv;
        for (auto &a : argvText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText = environment(options);
        std::vector<char *> envp;
        for (auto &e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (options.closedStderr || options.shareStderr) {
            close(errPipe[0]);
            errPipe[0] = -1;
        }
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            if (options.dieWithStarter)
                prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (options.ownGroup)
                setpgid(0, 0);
            dup2(outPipe[1], STDOUT_FILENO);
            if (!options.shareStderr)
                dup2(errPipe[1], STDERR_FILENO);
            if (options.stdinPipe) {
                dup2(inPipe[0], STDIN_FILENO);
            } else {
                int devNull = open("/dev/null", O_RDONLY);
                dup2(devNull, STDIN_FILENO);
            }
            if (!options.dir.empty() && chdir(options.dir.c_str()) != 0)
                _exit(126);
            if (options.fileLimit) {
                rlimit rl{options.fileLimit->first, options.fileLimit->second};
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                    _exit(125);
            }
            if (options.searchPath) {
                environ = envp.data();
                execvp(argv[0], argv.data());
            } else {
                execve(argv[0], argv.data(), envp.data());
            }
            _exit(127);
        }
        if (options.ownGroup)
            setpgid(pid_, pid_); // also here, so that a signal sent at once reaches the group
        close(outPipe[1]);
        close(errPipe[1]);
        if (options.stdinPipe) {
            close(inPipe[0]);
            stdin_ = inPipe[1];
        }
        readers_.emplace_back([this, fd = outPipe[0], delay = options.outputReadDelay] {
            std::this_thread::sleep_for(delay);
            pump(fd, out_);
        });
        if (errPipe[0] >= 0)
            readers_.emplace_back([this, fd = errPipe[0]] { pump(fd, err_); });
    }

    ~Child() {
        if (!finished())
            signal(SIGKILL);
        wait(std::chrono::seconds(30));
        closeStdin();
        for (auto &r : readers_)
            if (r.joinable())
                r.join();
    }

    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Sends `sig` to the child (to its group when it leads one) unless it was already reaped.
    void signal(int sig) {
        if (!finished())
            kill(ownGroup_ ? -pid_ : pid_, sig);
    }
    // Writes to the standard input pipe; false when the child no longer reads it.
    bool writeStdin(const std::string &text) {
        size_t done = 0;
        while (stdin_ >= 0 && done < text.size()) {
            ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return done == text.size();
    }
    void closeStdin() {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
    }

    // The exit code, -1 for a signal, nullopt when it has not ended within `limit`. Once it
    // has ended, its whole output has been read.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished()) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (auto &r : readers_)
            if (r.joinable())
                r.join();
        return code_;
    }
    // SIGTERM, then the exit code within `limit`.
    std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        signal(SIGTERM);
        return wait(limit);
    }
    // The signal that ended the child, 0 when it exited.
    int termSignal() const { return signal_; }

    // Waits until `text` appears on standard output (or error), at most `limit`.
    bool waitForOut(const std::string &text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return waitFor(out_, text, limit);
    }
    bool waitForErr(const std::string &text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return waitFor(err_, text, limit);
    }
    // The next whole line of standard output after the ones this gave before, without its
    // newline; empty when none comes within `limit`.
    std::string nextLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        bool whole = changed_.wait_for(
            lock, limit, [&] { return out_.find('\n', lineStart_) != std::string::npos; });
        if (!whole)
            return {};
        size_t end = out_.find('\n', lineStart_);
        std::string line = out_.substr(lineStart_, end - lineStart_);
        lineStart_ = end + 1;
        return line;
    }

    std::string out() const {
        std::lock_guard lock(mu_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mu_);
        return err_;
    }
    pid_t pid() const { return pid_; }

private:
    static std::vector<std::string> environment(const Options &options) {
        std::vector<std::string> out;
        auto nameOf = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
        if (!options.inheritEnv) {
            out = options.env;
            if (std::none_of(out.begin(), out.end(),
                             [&](const std::string &e) { return nameOf(e) == "PATH"; }))
                out.push_back("PATH=/usr/bin:/bin");
            if (const char *tz = std::getenv("TZ"))
                out.push_back(std::string("TZ=") + tz);
            return out;
        }
        for (char **e = environ; *e; ++e) {
            std::string entry(*e);
            bool drop = false;
            for (const auto &u : options.unset)
                drop = drop || u == nameOf(entry);
            for (const auto &given : options.env)
                drop = drop || nameOf(given) == nameOf(entry);
            if (!drop)
                out.push_back(entry);
        }
        out.insert(out.end(), options.env.begin(), options.env.end());
        return out;
    }

    bool finished() const { return code_.has_value(); }

    void pump(int fd, std::string &sink) {
        char buf[4096];
        while (true) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            std::lock_guard lock(mu_);
            sink.append(buf, static_cast<size_t>(n));
            changed_.notify_all();
        }
        close(fd);
    }

    bool waitFor(const std::string &sink, const std::string &text,
                 std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return sink.find(text) != std::string::npos; });
    }

    pid_t pid_ = -1;
    bool ownGroup_ = false;
    int stdin_ = -1;
    std::optional<int> code_;
    int signal_ = 0;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    size_t lineStart_ = 0;
    std::vector<std::thread> readers_;
};

struct ChildResult {
    // The exit code, or -1 when the child did not exit normally or within the limit.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end, at most `limit`, with its standard output and error captured.
inline ChildResult RunChild(const Child::Options &options,
                            std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    Child child(options);
    auto code = child.wait(limit);
    return {code.value_or(-1), child.out(), child.err()};
}

} // namespace morvane::testing
