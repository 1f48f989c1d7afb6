// Pipes for the output tests: a pipe whose reader can stall, fill up or keep up, a reader of a
// pipe on a thread of its own, and waits on a condition.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
    TestPipe(const TestPipe &) = delete;
    TestPipe &operator=(const TestPipe &) = delete;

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
    static void closeFd(int &fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// Reads a pipe on a thread of its own until end of file (or until it is destroyed).
class PipeDrainer {
public:
    explicit PipeDrainer(TestPipe &pipe) : thread_([this, &pipe] { run(pipe.readFd); }) {}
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
inline std::vector<std::string> SplitLines(const std::string &text) {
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

} // namespace morvane::testing
