// The built driver as a shop runs it, resident in a temporary folder against the device
// simulator in this process at 115200 baud, for the whole-process benchmarks. The driver is found
// beside the benchmark's build folder, or at MORVANE_BENCH_DRIVER.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "devsim/server.h"
#include "http_client.h"
#include "morvane/config/config.h"

extern char **environ;

namespace morvane::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using morvane::testing::freePort;

inline constexpr int kBaud = 115200;
inline constexpr double kTicksPerCommand = 0.030 + 0.050;

inline std::string driverPath() {
    if (const char *p = std::getenv("MORVANE_BENCH_DRIVER"))
        return p;
    return (fs::read_symlink("/proc/self/exe").parent_path() / ".." / "driver" / "morvane")
        .lexically_normal()
        .string();
}

inline std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits until something listens on the loopback `port`.
inline void waitUntilListening(int port) {
    for (int i = 0; i < 1000; ++i) {
        try {
            morvane::testing::HttpConnection probe(port);
            return;
        } catch (const std::exception &) {
            std::this_thread::sleep_for(10ms);
        }
    }
    throw std::runtime_error("the driver's HTTP server does not answer");
}

// A simulator, a working folder with a resident config.json, and the driver started in it.
class ResidentDriver {
public:
    // `rulare` is merged into the run section of config.json.
    explicit ResidentDriver(const nlohmann::json &rulare = nlohmann::json::object()) {
        devsim::ServerOptions options;
        options.family = devsim::Family::Datecs;
        options.tcp = "127.0.0.1:0";
        options.baud = kBaud;
        auto sim = devsim::Server::create(options, devsim::defaultState(options.family));
        if (!sim.ok())
            throw std::runtime_error(sim.error().text());
        sim_ = std::move(*sim);
        sim_->start();
        char pattern[] = "/tmp/morvane-bench-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        auto cfg = nlohmann::json::parse(*morvane::GenerateDefaultConfig());
        cfg["echipament"]["port"] = "tcp://127.0.0.1:" + sim_->address();
        cfg["echipament"]["connTimeout"] = 5;
        cfg["rulare"]["rezident"] = true;
        cfg["rulare"].merge_patch(rulare);
        std::ofstream(dir_ / "config.json") << cfg.dump(2);
        fs::create_directories(dir_ / "bonuri");
    }

    ~ResidentDriver() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        sim_->stop();
        fs::remove_all(dir_);
    }

    // Starts the driver and waits for its record `ready` (by default its scan loop); the
    // seconds it took.
    double start(const std::string &ready = "A fost pornita scanarea") {
        std::string driver = driverPath();
        std::string log = (dir_ / "driver.err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        char *argv[] = {driver.data(), nullptr};
        auto began = std::chrono::steady_clock::now();
        if (posix_spawn(&pid_, driver.c_str(), &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start " + driver);
        posix_spawn_file_actions_destroy(&actions);
        waitFor([&] { return readFile(log).find(ready) != std::string::npos; });
        return Seconds(std::chrono::steady_clock::now() - began).count();
    }

    // Drops a receipt file and waits for its response file; the seconds it took.
    double printReceipt(const std::string &text) {
        auto part = dir_ / "bonuri" / ".bon.inp.part";
        std::ofstream(part, std::ios::binary) << text;
        auto began = std::chrono::steady_clock::now();
        fs::rename(part, dir_ / "bonuri" / "bon.inp");
        waitFor([&] {
            if (!fs::exists(dir_ / "raspuns"))
                return false;
            for (const auto &e : fs::directory_iterator(dir_ / "raspuns"))
                if (e.path().extension() == ".txt")
                    return true;
            return false;
        });
        return Seconds(std::chrono::steady_clock::now() - began).count();
    }

    // The floor of the commands the simulator received since the last call.
    double floorSinceLast() {
        auto stats = sim_->stats();
        int frames = stats.value("framesReceived", 0);
        double wireMs = stats.value("wireMs", 0.0);
        double floor = (frames - frames_) * kTicksPerCommand + (wireMs - wireMs_) / 1000.0;
        frames_ = frames;
        wireMs_ = wireMs;
        return floor;
    }
    int commandsSinceStart() const { return frames_; }

    // Processor seconds (user and system) the driver used so far.
    double cpuSeconds() const {
        std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15) {
                stime = std::stol(field);
                break;
            }
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    pid_t pid() const { return pid_; }
    double residentMegabytes() const {
        std::istringstream status(readFile("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:"))
                return std::stod(line.substr(6)) / 1024.0;
        return 0;
    }

private:
    template <class Done> void waitFor(Done done) {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the driver did not get there: " +
                                         readFile(dir_ / "driver.err"));
            std::this_thread::sleep_for(2ms);
        }
    }

    std::unique_ptr<devsim::Server> sim_;
    fs::path dir_;
    pid_t pid_ = -1;
    int frames_ = 0;
    double wireMs_ = 0;
};

} // namespace morvane::bench
