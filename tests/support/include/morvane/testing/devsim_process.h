// The device simulator executable (morvane-devsim) run as a child process on a loopback TCP port
// or a pseudo-terminal, with its control channel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/testing/child_process.h"

namespace morvane::testing {

// How the simulator is reached: the device's usual wire (a loopback TCP port for a Datecs
// device, a pseudo-terminal for a Daisy device, which is never reached over TCP), or a
// pseudo-terminal for either.
enum class Wire { Usual, Pty };

class Simulator {
public:
    // `tcp` is the address a TCP simulator listens on; a `baud` paces the wire and, on a
    // pseudo-terminal, is the device's line speed. `extra` arguments follow the others.
    Simulator(const std::string &program, const std::string &type, const std::filesystem::path &dir,
              const nlohmann::json &script = nullptr, Wire wire = Wire::Usual,
              const std::string &tcp = "127.0.0.1:0", int baud = 0,
              const std::vector<std::string> &extra = {})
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
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<Child>(Child::Options{args, {}, dir, false});
        // Line 1 is the device port, line 2 "control PORT".
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::string o = child_->out(); std::count(o.begin(), o.end(), '\n') < 2;
             o = child_->out()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the simulator did not start: " + child_->err());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::istringstream lines(child_->out());
        std::string device, controlWord;
        lines >> device >> controlWord >> controlPort_;
        if (tty_.empty())
            port_ = std::stoi(device);
    }
    ~Simulator() { child_->stop(std::chrono::seconds(10)); }

    // The port text of config.json.
    std::string port() const {
        return tty_.empty() ? "tcp://" + host_ + ":" + std::to_string(port_) : tty_;
    }
    int tcpPort() const { return port_; }
    const std::string &tty() const { return tty_; }
    int controlPort() const { return controlPort_; }
    Child &process() { return *child_; }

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
        ssize_t n = 0;
        while ((n = read(fd, &c, 1)) == 1 || (n < 0 && errno == EINTR))
            if (n == 1) {
                if (c == '\n')
                    break;
                answer += c;
            }
        int readErrno = n < 0 ? errno : 0;
        close(fd);
        if (n != 1) {
            // The connection ended before a whole answer: say what the simulator went through.
            std::string err = child_->err();
            throw std::runtime_error(
                "the simulator's control channel ended without an answer to " + request.dump() +
                " (" + (readErrno ? std::string(std::strerror(readErrno)) : "end of stream") +
                (answer.empty() ? "" : ", after \"" + answer + "\"") +
                "); its standard error ends with: " +
                err.substr(err.size() > 2000 ? err.size() - 2000 : 0));
        }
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

} // namespace morvane::testing
