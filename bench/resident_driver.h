// The built driver as a shop runs it, resident in a temporary folder against the device
// simulator in this process at 115200 baud, for the whole-process benchmarks. The driver is found
// beside the benchmark's build folder, or at MORVANE_BENCH_DRIVER.
//
// The floor of a run of commands is the sum of its commands' floors (exchange_floor.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/server.h"
#include "exchange_floor.h"
#include "morvane/config/config.h"
#include "morvane/device/conn.h"
#include "morvane/testing/http_client.h"
#include "morvane/testing/temp_dir.h"

extern char **environ;

namespace morvane::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvane::testing::freePort;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr int kBaud = 115200;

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

inline double seconds(SteadyTime from, SteadyTime to) { return Seconds(to - from).count(); }

// The commands of a stretch of the simulator's frame log and their floor.
struct Floor {
    int commands = 0;
    double seconds = 0;
};

// File events of folders, each with the moment this process saw it (it waits on them, so the
// moment is the event's own within scheduling latency).
class FolderWatch {
public:
    struct Event {
        std::string folder;
        std::string name;
        uint32_t mask = 0;
        SteadyTime at;
    };

    FolderWatch() : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ < 0)
            throw std::runtime_error("inotify_init1");
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    void add(const fs::path &folder, uint32_t mask) {
        int wd = inotify_add_watch(fd_, folder.c_str(), mask);
        if (wd < 0)
            throw std::runtime_error("inotify_add_watch " + folder.string());
        folders_[wd] = folder.filename().string();
    }

    // The first event that `wanted` accepts, within `limit`.
    Event waitFor(const std::function<bool(const Event &)> &wanted, Seconds limit = 120s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (!pending_.empty()) {
                Event e = pending_.front();
                pending_.erase(pending_.begin());
                if (wanted(e))
                    return e;
            }
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0s)
                throw std::runtime_error("the awaited file event did not come");
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            readEvents();
        }
    }

private:
    void readEvents() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return;
            auto at = std::chrono::steady_clock::now();
            for (char *p = buf; p < buf + n;) {
                auto *ev = reinterpret_cast<inotify_event *>(p);
                pending_.push_back(Event{folders_[ev->wd], ev->len ? ev->name : "", ev->mask, at});
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }

    int fd_;
    std::map<int, std::string> folders_;
    std::vector<Event> pending_;
};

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
    // How the driver reaches the simulator.
    enum class Line { Tcp, PseudoTerminal };

    // `rulare` is merged into the run section of config.json.
    explicit ResidentDriver(const nlohmann::json &rulare = nlohmann::json::object(),
                            Line line = Line::Tcp,
                            const nlohmann::json &echipament = nlohmann::json::object()) {
        devsim::ServerOptions options;
        options.family = devsim::Family::Datecs;
        if (line == Line::Tcp)
            options.tcp = "127.0.0.1:0";
        else
            options.pty = (dir_ / "ttyS-casa").string();
        options.baud = kBaud;
        auto sim = devsim::Server::create(options, devsim::defaultState(options.family));
        if (!sim.ok())
            throw std::runtime_error(sim.error().text());
        sim_ = std::move(*sim);
        sim_->start();
        auto cfg = nlohmann::json::parse(*morvane::GenerateDefaultConfig());
        cfg["echipament"]["port"] =
            line == Line::Tcp ? "tcp://127.0.0.1:" + sim_->address() : sim_->address();
        cfg["echipament"]["baudRate"] = kBaud;
        cfg["echipament"]["connTimeout"] = 5;
        cfg["echipament"].merge_patch(echipament);
        cfg["rulare"]["rezident"] = true;
        cfg["rulare"].merge_patch(rulare);
        std::ofstream(dir_ / "config.json") << cfg.dump(2);
        fs::create_directories(scanDir());
        fs::create_directories(responseDir());
    }

    ~ResidentDriver() {
        stop();
        sim_->stop();
    }

    // Stops the driver (SIGTERM) and waits for its end.
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    fs::path scanDir() const { return dir_ / "bonuri"; }
    fs::path responseDir() const { return dir_ / "raspuns"; }

    // `count` files of another extension in the scan directory, which the driver never prints.
    void addUnrelatedFiles(int count) {
        for (int i = 0; i < count; ++i) {
            auto path = scanDir() / ("altceva_" + std::to_string(100000 + i) + ".dat");
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                throw std::runtime_error("cannot create " + path.string());
            ::close(fd);
        }
    }

    // The driver's executable, when not the one of driverPath() (another build of it, say).
    void useProgram(std::string program) { program_ = std::move(program); }

    // Starts the driver and waits for its record `ready` (by default its scan loop); the
    // seconds it took. `prefix` runs the driver under another program (its arguments, the
    // program first: a profiler).
    double start(const std::string &ready = "A fost pornita scanarea",
                 std::vector<std::string> prefix = {}) {
        std::string driver = program_.empty() ? driverPath() : program_;
        std::string log = (dir_ / "driver.err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        prefix.push_back(driver);
        std::vector<char *> argv;
        for (auto &a : prefix)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        FolderWatch watch;
        watch.add(dir_, IN_MODIFY);
        auto began = std::chrono::steady_clock::now();
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + prefix.front());
        posix_spawn_file_actions_destroy(&actions);
        auto started = watch.waitFor([&](const FolderWatch::Event &e) {
            return e.name == "driver.err" && readFile(log).find(ready) != std::string::npos;
        });
        return seconds(began, started.at);
    }

    // What one stretch of receipt files cost: from the drop to the first take (the scan loop's
    // first pass, which the drop waits for), and from that take to the last response file.
    struct Printed {
        double firstPassWait = 0;
        double takeToResponse = 0;
        // Per receipt after the first: from the previous response file to its take.
        std::vector<double> gaps;
    };

    // Drops the receipt files at once (each written aside and renamed in, oldest first) and
    // waits until each has its response file.
    Printed printReceipts(const std::vector<std::string> &texts) {
        FolderWatch watch;
        watch.add(scanDir(), IN_MOVED_FROM);
        // Result files are written aside and renamed into place.
        watch.add(responseDir(), IN_MOVED_TO);
        std::vector<std::string> names;
        for (size_t i = 0; i < texts.size(); ++i) {
            names.push_back("bon" + std::to_string(++dropped_) + ".inp");
            auto part = scanDir() / ("." + names.back() + ".part");
            std::ofstream(part, std::ios::binary) << texts[i];
        }
        auto dropped = std::chrono::steady_clock::now();
        for (const auto &name : names)
            fs::rename(scanDir() / ("." + name + ".part"), scanDir() / name);
        Printed out;
        SteadyTime firstTake{}, lastResponse{};
        for (size_t i = 0; i < names.size(); ++i) {
            auto take = watch.waitFor([&](const FolderWatch::Event &e) {
                return e.folder == "bonuri" && e.name == names[i];
            });
            auto response = watch.waitFor([&](const FolderWatch::Event &e) {
                return e.folder == "raspuns" && e.name.starts_with(names[i] + "_") &&
                       e.name.ends_with(".txt");
            });
            if (i == 0)
                firstTake = take.at;
            else
                out.gaps.push_back(seconds(lastResponse, take.at));
            lastResponse = response.at;
        }
        out.firstPassWait = seconds(dropped, firstTake);
        out.takeToResponse = seconds(firstTake, lastResponse);
        return out;
    }

    // The commands the simulator received since the last call, and their floor.
    Floor floorSinceLast() {
        Floor floor;
        auto entries = sim_->log(logIndex_);
        std::optional<size_t> bytes; // of the command in progress: its request and answers
        auto close = [&] {
            if (!bytes)
                return;
            ++floor.commands;
            floor.seconds += commandFloor(Seconds(double(*bytes) * 10.0 / kBaud)).count();
            bytes.reset();
        };
        for (const auto &e : entries) {
            logIndex_ = e.value("i", size_t{0}) + 1;
            std::string ev = e.value("ev", "");
            size_t n = e.value("hex", std::string()).size() / 2;
            if (ev == "rx") {
                close();
                bytes = n;
            } else if (ev == "tx" && bytes) {
                *bytes += n;
            }
        }
        close();
        return floor;
    }

    // Processor seconds (user and system) the driver used so far, to the nanosecond: every
    // thread's, those that have ended too, from the exec on (the dynamic loader's work counts).
    double cpuSeconds() const {
        clockid_t clock;
        timespec ts{};
        if (clock_getcpuclockid(pid_, &clock) == 0 && clock_gettime(clock, &ts) == 0)
            return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
        // Without the process's clock: the kernel's tick counts.
        auto fields = statFields();
        return double(std::stol(fields.at(13)) + std::stol(fields.at(14))) /
               double(sysconf(_SC_CLK_TCK));
    }
    // Page faults the driver took so far that needed no disk read: mostly the loader's
    // mapping and relocating of the shared libraries, a count no busy machine changes.
    long minorFaults() const { return std::stol(statFields().at(9)); }
    // The shared libraries mapped into the driver now.
    int sharedLibraries() const {
        std::istringstream maps(readFile("/proc/" + std::to_string(pid_) + "/maps"));
        std::set<std::string> libraries;
        for (std::string line; std::getline(maps, line);) {
            auto slash = line.find('/');
            if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
                libraries.insert(line.substr(slash));
        }
        return int(libraries.size());
    }
    // The threads the driver runs now.
    int threads() const { return std::stoi(statFields().at(19)); }
    pid_t pid() const { return pid_; }
    double residentMegabytes() const { return statusMegabytes("VmRSS:"); }
    // The most the driver's resident memory reached, since its start or the last reset.
    double peakMegabytes() const { return statusMegabytes("VmHWM:"); }
    void resetPeak() const {
        std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    }
    const fs::path &dir() const { return dir_; }

private:
    double statusMegabytes(std::string_view key) const {
        std::istringstream status(readFile("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(key))
                return std::stod(line.substr(key.size())) / 1024.0;
        return 0;
    }
    // The fields of /proc/<pid>/stat, from the process state on (field 3 is at index 2).
    std::vector<std::string> statFields() const {
        std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> fields = {"", ""};
        for (std::string field; rest >> field;)
            fields.push_back(field);
        return fields;
    }

    morvane::testing::TempDir temp_{"morvane-bench"};
    fs::path dir_ = temp_.path();
    std::unique_ptr<devsim::Server> sim_;
    pid_t pid_ = -1;
    size_t logIndex_ = 0;
    int dropped_ = 0;
    std::string program_;
};

} // namespace morvane::bench
