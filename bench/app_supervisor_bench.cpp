// The desktop application's supervisor: the driver's output through real pipes, the readers, the
// listener and the event pump into a sink that counts (as the window's would be called).
// - `lines_per_s`: event lines from the fake driver (200,000 written as fast as it can) through
//   to the sink;
// - `p50_us`, `p99_us`: from an event line's write (the fake driver's monotonic clock, which is
//   this process's too) to the sink, one line every 500 µs, alone and while the driver writes
//   10,000 log lines a second on its standard error;
// - `app_cpu_percent`, `app_wakeups_per_s`, `driver_cpu_percent`: the application's share of one
//   core (every thread of this process: readers, watcher, pump) and its context switches a
//   second, and the driver's share, while the real driver idles against the simulator for
//   MORVANE_BENCH_IDLE_SECONDS (30 by default);
// - `rss_mb`: the growth of this process's resident memory once the log ring is full of 1000
//   lines of 32 KiB (`ring_mb` of text).
// The programs are found beside this program's build folder, or at MORVANE_BENCH_FAKEDRIVER,
// MORVANE_BENCH_DRIVER and MORVANE_BENCH_DEVSIM.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/app/event_pump.h"
#include "morvane/app/register_mark.h"
#include "morvane/app/supervisor.h"
#include "morvane/config/config.h"
#include "morvane/testing/devsim_process.h"
#include "morvane/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace morvane::app;
using namespace std::chrono_literals;
using morvane::Json;

// The environment variable wins as it stands, even when it is set to an empty text. Otherwise the
// path starts from the folder of the running executable, so the working directory does not matter:
// for /b/bench/x and "app/tests/y" the result is /b/app/tests/y. The ".." is removed in the text
// alone, and nothing here checks that the program exists.
std::string program(const char *env, const fs::path &beside) {
    if (const char *p = std::getenv(env))
        return p;
    return (fs::read_symlink("/proc/self/exe").parent_path() / ".." / beside)
        .lexically_normal()
        .string();
}
std::string fakeDriver() {
    return program("MORVANE_BENCH_FAKEDRIVER", "app/tests/morvane-fakedriver");
}

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Counts what reaches it; for "tick" events keeps the delay from their write.
class CountingSink : public PumpSink {
public:
    void set_toggle(std::string_view, bool) override {}
    void set_tooltip(std::string_view) override {}
    void notify(std::string_view, std::string_view) override {}
    void emit(std::string_view event, const Json &payload) override {
        // The clock is read before the lock is taken, so a wait for the mutex does not lengthen
        // the measured delay.
        int64_t now = monotonicNs();
        std::lock_guard lock(mu_);
        if (event == "driver://event") {
            ++events_;
            // An event without "fields", without "t", or whose "t" is not held as an unsigned
            // 64-bit number still counts in events_ but adds no delay. The stamps are nanoseconds
            // and the delays microseconds: a difference of 1,500,000 is kept as 1500.
            const Json *fields = payload.find("fields");
            const Json *t = fields ? fields->find("t") : nullptr;
            if (t)
                if (auto *v = std::get_if<uint64_t>(&t->variant()))
                    delays_.push_back(double(now - int64_t(*v)) / 1000.0);
        } else if (event == "driver://log") {
            ++logs_;
        } else if (event == "driver://state" && payload.find("state")->str() == "stopped") {
            stopped_ = true;
        }
        // Both waits share this condition variable with different conditions, so all waiters are
        // woken and each checks its own.
        cv_.notify_all();
    }
    // Returns false when the limit passes first. The test is "at least n", because the count may
    // already be past n when the waiter wakes.
    bool waitForEvents(size_t n, std::chrono::seconds limit = 300s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return events_ >= n; });
    }
    void waitStopped() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 120s, [&] { return stopped_; });
    }
    // Hands out a copy made under the lock, so the caller can work on it while emit goes on
    // adding.
    std::vector<double> delays() {
        std::lock_guard lock(mu_);
        return delays_;
    }
    size_t logs() {
        std::lock_guard lock(mu_);
        return logs_;
    }

private:
    // Guards the counters, the flag and delays_, which emit changes while a benchmark waits on
    // them or reads them.
    std::mutex mu_;
    std::condition_variable cv_;
    size_t events_ = 0;
    size_t logs_ = 0;
    bool stopped_ = false;
    std::vector<double> delays_;
};

// A supervised fake driver whose script is `script`, with the pump and the counting sink.
struct Rig {
    // The order of the members matters, since they are destroyed in reverse: the supervisor goes
    // before the pump whose listener it was given, the pump before the sink it calls, and the
    // folder last.
    morvane::testing::TempDir dir{"morvane-app-bench"};
    CountingSink sink;
    EventPump pump{sink, [] { return NotificationSwitches{}; }};
    RegisterMark mark;
    std::unique_ptr<Supervisor> supervisor;

    explicit Rig(const std::string &script, const std::string &programPath = fakeDriver()) {
        // The script is in place before start() can launch the program that is to play it.
        dir.write("fakedriver.script", script);
        SupervisorTiming timing;
        timing.stopGrace = 5s;
        supervisor = std::make_unique<Supervisor>(programPath, dir.path().string(),
                                                  std::string(64, 'a'), pump.listener(), timing);
    }
    ~Rig() {
        // The driver is stopped and the supervisor destroyed here, while the pump and the sink are
        // still alive to take the last messages.
        supervisor->stop_driver();
        supervisor.reset();
    }
    void start() {
        // A failed start throws at once; otherwise the benchmark would sit in waitForEvents until
        // its limit of 300 s.
        if (!supervisor->start_driver(mark).ok())
            throw std::runtime_error("the driver did not start");
    }
};

// Takes its own copy to sort, so the caller's order stays as it was. The rank is cut down to a
// whole index: four values at 0.50 give index 2, the third smallest. The min keeps p = 1 on the
// last element, and an empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void BM_EventLinesThroughPipes(benchmark::State &state) {
    constexpr long kLines = 200000;
    for (auto _ : state) {
        Rig rig("paced out " + std::to_string(kLines) + " 100000000 event\nstop-on-eof\npause\n");
        // The clock starts once the rig is built but before the launch, so the rate includes the
        // driver's start and leaves out the writing of the script. Stopping the driver comes after
        // the reading and is not counted either.
        auto start = std::chrono::steady_clock::now();
        rig.start();
        if (!rig.sink.waitForEvents(kLines))
            state.SkipWithError("the lines did not all arrive");
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        state.counters["lines"] = double(kLines);
        state.counters["lines_per_s"] = double(kLines) / took;
    }
}
BENCHMARK(BM_EventLinesThroughPipes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EventLineLatency(benchmark::State &state) {
    bool withLog = state.range(0) != 0;
    constexpr long kTicks = 20000;
    for (auto _ : state) {
        std::string script = "stop-on-eof\n";
        // The log writer comes first in the script, followed by a sleep, so the timed lines meet a
        // log stream that is already running.
        if (withLog)
            script += "bg paced err 1000000 10000\nsleep 200\n";
        // 20,000 lines at 500 µs apart make a run of about 10 s.
        script += "timed " + std::to_string(kTicks) + " 500\npause\n";
        Rig rig(script);
        rig.start();
        if (!rig.sink.waitForEvents(kTicks))
            state.SkipWithError("the lines did not all arrive");
        auto delays = rig.sink.delays();
        state.counters["p50_us"] = percentile(delays, 0.50);
        state.counters["p99_us"] = percentile(delays, 0.99);
        state.counters["log_lines"] = double(rig.sink.logs());
    }
}
BENCHMARK(BM_EventLineLatency)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("with_log")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself hold spaces or brackets, so the
    // split begins after the last ')'. Skipping two characters lands on field 3, the state. The
    // process must still exist: with an empty text substr throws.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    // Counting starts at 3 to match the numbering of proc's stat fields, where 14 and 15 are the
    // user and system time in clock ticks. At 100 ticks a second, 250 ticks give 2.5 s.
    for (int i = 3; fields >> f && i <= 15; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(f);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> childrenNamed(const std::string &name) {
    std::vector<pid_t> out;
    // Linux lists a child under the thread that created it, so every thread's list is read,
    // whichever thread launched the driver.
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string c;
            std::getline(comm, c);
            // The kernel cuts comm to 15 characters, so a longer name would never match here.
            if (c == name)
                out.push_back(pid);
        }
    }
    return out;
}

void BM_IdleRealDriver(benchmark::State &state) {
    const char *span = std::getenv("MORVANE_BENCH_IDLE_SECONDS");
    // A span that is unset, not a number, zero or negative falls back to 30.
    auto idle = std::chrono::seconds(span && std::atoi(span) > 0 ? std::atoi(span) : 30);
    for (auto _ : state) {
        morvane::testing::TempDir dir("morvane-app-bench-idle");
        morvane::testing::Simulator sim(
            program("MORVANE_BENCH_DEVSIM", "tools/devsim/morvane-devsim"), "datecs", dir.path());
        nlohmann::json cfg = nlohmann::json::parse(*morvane::GenerateDefaultConfig());
        cfg.erase("initialSetup");
        cfg["echipament"]["port"] = sim.port();
        cfg["rulare"]["rezident"] = true;
        // The stream is a temporary, closed at the end of this statement, so the whole
        // configuration is on disk before the driver starts.
        std::ofstream(dir.path() / "config.json") << cfg.dump(2);
        CountingSink sink;
        EventPump pump(sink, [] { return NotificationSwitches{}; });
        RegisterMark mark;
        // Set from the supervisor's listener and polled below, hence atomic. It is declared before
        // the supervisor, as are the pump and toPump, so what the listener captures by reference
        // outlives the supervisor.
        std::atomic<bool> ready{false};
        auto toPump = pump.listener();
        Supervisor supervisor(program("MORVANE_BENCH_DRIVER", "driver/morvane"),
                              dir.path().string(), std::string(64, 'b'),
                              [&](const SupervisorMessage &m) {
                                  // The listener only looks for the Running state on the way past;
                                  // every message still goes on to the pump.
                                  if (m.kind == SupervisorMessage::Kind::State &&
                                      m.state.is(DriverState::Kind::Running))
                                      ready = true;
                                  toPump(m);
                              });
        if (!supervisor.start_driver(mark).ok()) {
            state.SkipWithError("the driver did not start");
            break;
        }
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!ready && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(2s); // past the start's own work
        // The driver is found by its process name. If MORVANE_BENCH_DRIVER names a program called
        // something else, no child matches, the pid stays 0 and the driver's share is reported as
        // 0.
        auto drivers = childrenNamed("morvane");
        pid_t driver = drivers.empty() ? 0 : drivers[0];
        rusage before{}, after{};
        // RUSAGE_SELF covers all threads of this process but not its children, which is why the
        // driver's time is read from /proc.
        getrusage(RUSAGE_SELF, &before);
        double driverBefore = driver ? processCpuSeconds(driver) : 0;
        auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(idle);
        // A sleep can last longer than asked, so the rates are divided by the time that really
        // passed.
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        getrusage(RUSAGE_SELF, &after);
        double driverAfter = driver ? processCpuSeconds(driver) : 0;
        auto cpu = [](const rusage &r) {
            return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                   double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        };
        state.SetIterationTime(seconds);
        // 0.3 s of processor time over 30 s gives 1 percent. The threads' times are added
        // together, so the figure could pass 100.
        state.counters["app_cpu_percent"] = (cpu(after) - cpu(before)) / seconds * 100;
        // Adds the voluntary switches, where a thread blocked, to the involuntary ones, where it
        // was preempted.
        state.counters["app_wakeups_per_s"] =
            double((after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw)) /
            seconds;
        state.counters["driver_cpu_percent"] = (driverAfter - driverBefore) / seconds * 100;
        supervisor.stop_driver();
    }
}
BENCHMARK(BM_IdleRealDriver)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

long rssKb() {
    std::ifstream in("/proc/self/status");
    // The number follows the six characters of "VmRSS:"; stol skips the blanks before it and stops
    // at the unit. Without such a line the result is 0.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

void BM_FullRingMemory(benchmark::State &state) {
    for (auto _ : state) {
        // Taken before the rig exists, so the growth also includes the pump, the supervisor and
        // their threads.
        long before = rssKb();
        // 1200 lines are more than the 1000 the ring holds, so it is full once they have all
        // arrived. A thousand lines of 32,768 bytes are 31.25 MiB.
        Rig rig("stop-on-eof\nflood out 1200 32768\npause\n");
        rig.start();
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (rig.sink.logs() < 1200 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Measured before the copy of the ring below, which would count twice.
        state.counters["rss_mb"] = double(rssKb() - before) / 1024.0;
        size_t kept = 0;
        // Adds up the text alone, without the strings' own overhead.
        for (auto &line : rig.supervisor->log_lines())
            kept += line.size();
        state.counters["ring_mb"] = double(kept) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_FullRingMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
