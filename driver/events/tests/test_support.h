// Pipes and child processes for the output tests: a pipe whose reader can stall, fill up or
// keep up, and a run of a helper program with a chosen environment and captured streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace morvane::testing {

// Both ends of a pipe; each end may be closed early.
class TestPipe {
public:
    TestPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            readFd = fds[0];
            writeFd = fds[1];
        }
    }
    ~TestPipe() {
        closeRead();
        closeWrite();
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;

    void closeRead() { closeFd(readFd); }
    void closeWrite() { closeFd(writeFd); }

    // Fills the pipe's buffer so that the next write blocks; gives the bytes written.
    size_t fill() {
        int flags = ::fcntl(writeFd, F_GETFL);
        ::fcntl(writeFd, F_SETFL, flags | O_NONBLOCK);
        // Line feeds, so that a reader splitting lines sees the writer's lines whole.
        std::string chunk(4096, '\n');
        size_t total = 0;
        for (;;) {
            ssize_t n = ::write(writeFd, chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            total += static_cast<size_t>(n);
        }
        ::fcntl(writeFd, F_SETFL, flags);
        return total;
    }

    // What can be read within `wait` (stops at the first quiet `wait`).
    std::string readAvailable(std::chrono::milliseconds wait = std::chrono::milliseconds(50)) {
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{readFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
                return out;
            }
            ssize_t n = ::read(readFd, buf, sizeof buf);
            if (n <= 0) {
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // Reads until end of file.
    std::string readToEnd() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(readFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }

    int readFd = -1;
    int writeFd = -1;

private:
    static void closeFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// Reads a pipe on a thread of its own until end of file (or until it is destroyed).
class PipeDrainer {
public:
    explicit PipeDrainer(TestPipe& pipe) : thread_([this, &pipe] { run(pipe.readFd); }) {}
    ~PipeDrainer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Waits for end of file (the write end closed) and gives everything read.
    std::string finish() {
        thread_.join();
        return text_;
    }

private:
    void run(int fd) {
        char buf[65536];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 20);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (ready <= 0) {
                continue;
            }
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            text_.append(buf, static_cast<size_t>(n));
        }
    }

    std::atomic<bool> stop_{false};
    std::string text_;
    std::thread thread_;
};

// Splits a text into its lines, each without its line feed (a last line without one is kept).
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Polls `condition` for up to `limit`.
template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct ChildResult {
    // The exit code, or -1 when the child did not exit normally.
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct ChildOptions {
    std::vector<std::string> args;
    // Variables set for the child (name, value); `unset` are removed.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    std::string workDir;
    // Closes the read end of the child's standard error before it starts writing.
    bool closedStderr = false;
    // Leaves the child's standard output unread for this long (its pipe fills and stalls).
    std::chrono::milliseconds stdoutReadDelay{0};
};

// Runs `program` with its standard output and standard error captured.
inline ChildResult RunChild(const std::string& program, const ChildOptions& options) {
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : options.unset) {
            drop = drop || u == name;
        }
        for (const auto& [n, v] : options.env) {
            drop = drop || n == name;
        }
        if (!drop) {
            envText.push_back(entry);
        }
    }
    for (const auto& [n, v] : options.env) {
        envText.push_back(n + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    TestPipe out;
    TestPipe err;
    if (options.closedStderr) {
        err.closeRead();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.writeFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.writeFd, STDERR_FILENO);
    if (!options.workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    out.closeWrite();
    err.closeWrite();
    ChildResult result;
    if (rc != 0) {
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }
    std::thread errReader([&] {
        if (err.readFd >= 0) {
            result.err = err.readToEnd();
        }
    });
    std::this_thread::sleep_for(options.stdoutReadDelay);
    result.out = out.readToEnd();
    errReader.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

} // namespace morvane::testing
