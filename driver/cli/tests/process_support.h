// Child processes for the end-to-end tests: the built driver and the device simulator run as a
// shop runs them, in a working directory of their own, with their output read as it comes.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::cli::testing {

using namespace std::chrono_literals;

// One child process with its standard output and error read by two threads.
class Child {
public:
    struct Options {
        std::vector<std::string> args; // the program first
        std::vector<std::string> env;
        std::filesystem::path dir;
        // Standard input stays open as a pipe (the test may close it); otherwise /dev/null.
        bool stdinPipe = false;
    };

    explicit Child(const Options &options) {
        int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
            (options.stdinPipe && pipe2(inPipe, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe");
        std::vector<std::string> argvText = options.args;
        std::vector<char *> argv;
        for (auto &a : argvText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText = options.env;
        envText.push_back("PATH=/usr/bin:/bin");
        if (const char *tz = std::getenv("TZ"))
            envText.push_back(std::string("TZ=") + tz);
        std::vector<char *> envp;
        for (auto &e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // A test process that dies leaves no driver or simulator behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(outPipe[1], STDOUT_FILENO);
            dup2(errPipe[1], STDERR_FILENO);
            if (options.stdinPipe) {
                dup2(inPipe[0], STDIN_FILENO);
            } else {
                int devNull = open("/dev/null", O_RDONLY);
                dup2(devNull, STDIN_FILENO);
            }
            if (!options.dir.empty() && chdir(options.dir.c_str()) != 0)
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        if (options.stdinPipe) {
            close(inPipe[0]);
            stdin_ = inPipe[1];
        }
        readers_.emplace_back([this, fd = outPipe[0]] { pump(fd, out_); });
        readers_.emplace_back([this, fd = errPipe[0]] { pump(fd, err_); });
    }

    ~Child() {
        if (!finished())
            kill(pid_, SIGKILL);
        wait(30s);
        closeStdin();
        for (auto &r : readers_)
            if (r.joinable())
                r.join();
    }

    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void signal(int sig) { kill(pid_, sig); }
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

    // The exit code, -1 for a signal, nullopt when it has not ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished()) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        for (auto &r : readers_)
            if (r.joinable())
                r.join();
        return code_;
    }

    // Waits until `text` appears on standard output (or error), at most `limit`.
    bool waitForOut(const std::string &text, std::chrono::milliseconds limit = 20s) {
        return waitFor(out_, text, limit);
    }
    bool waitForErr(const std::string &text, std::chrono::milliseconds limit = 20s) {
        return waitFor(err_, text, limit);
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
    int stdin_ = -1;
    std::optional<int> code_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::vector<std::thread> readers_;
};

// How the simulator is reached: the device's usual wire (a loopback TCP port for a Datecs
// device, a pseudo-terminal for a Daisy device, which is never reached over TCP), or a
// pseudo-terminal for either.
enum class Wire { Usual, Pty };

// The device simulator executable with its control channel.
class Simulator {
public:
    // `tcp` is the address a TCP simulator listens on; a `baud` paces the wire and, on a
    // pseudo-terminal, is the device's line speed.
    Simulator(const std::string &program, const std::string &type, const std::filesystem::path &dir,
              const nlohmann::json &script = nullptr, Wire wire = Wire::Usual,
              const std::string &tcp = "127.0.0.1:0", int baud = 0)
        : tty_(type == "daisy" || wire == Wire::Pty ? (dir / "ttyDEVSIM").string() : ""),
          host_(tcp.substr(0, tcp.rfind(':'))) {
        std::vector<std::string> args{program, "--type", type, "--control", "tcp:127.0.0.1:0"};
        if (tty_.empty())
            args.insert(args.end(), {"--tcp", tcp});
        else
            args.insert(args.end(), {"--pty", tty_});
        if (baud > 0)
            args.insert(args.end(), {"--baud", std::to_string(baud)});
        if (!script.is_null()) {
            auto path = dir / ("devsim-script-" + type + ".json");
            std::ofstream(path) << script.dump();
            args.push_back("--script");
            args.push_back(path.string());
        }
        child_ = std::make_unique<Child>(Child::Options{args, {}, dir, false});
        // Line 1 is the device port, line 2 "control PORT".
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (std::string o = child_->out(); std::count(o.begin(), o.end(), '\n') < 2;
             o = child_->out()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the simulator did not start: " + child_->err());
            std::this_thread::sleep_for(5ms);
        }
        std::istringstream lines(child_->out());
        std::string device, controlWord;
        lines >> device >> controlWord >> controlPort_;
        if (tty_.empty())
            port_ = std::stoi(device);
    }
    ~Simulator() {
        child_->signal(SIGTERM);
        child_->wait(10s);
    }

    // The port text of config.json.
    std::string port() const {
        return tty_.empty() ? "tcp://" + host_ + ":" + std::to_string(port_) : tty_;
    }

    nlohmann::json control(const nlohmann::json &request) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(controlPort_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            throw std::runtime_error("control connect");
        }
        std::string line = request.dump() + "\n";
        (void)!write(fd, line.data(), line.size());
        std::string answer;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n')
            answer += c;
        close(fd);
        return nlohmann::json::parse(answer);
    }

    // The executed operations named `op`.
    std::vector<nlohmann::json> ledger(const std::string &op) {
        std::vector<nlohmann::json> found;
        nlohmann::json answer = control({{"op", "ledger"}});
        for (const auto &e : answer["ledger"])
            if (e.value("op", "") == op)
                found.push_back(e);
        return found;
    }
    size_t ledgerSize() { return control({{"op", "ledger"}})["ledger"].size(); }

private:
    std::string tty_;
    std::string host_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
    int controlPort_ = 0;
};

} // namespace morvane::cli::testing
