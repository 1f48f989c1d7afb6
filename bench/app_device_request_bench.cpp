// The page's device requests with the real driver against the device simulator:
// - `p50_ms`, `p99_ms` of BM_RunningStatus: GET "/status" on the Running road (the supervised
//   driver's application API, which reads the device's status from the simulator), 1,000 calls
//   one after another, and 1,000 calls shared by 8 threads calling at once (`threads` 8), every
//   call through AppCore::device_request as the page's command runs it;
// - `p50_ms`, `min_ms`, `max_ms` of BM_StoppedRun: a whole Stopped-road request (the spawn of
//   "-app-server", its connection to the device and "ready", the request, the end of its input and
//   its exit), 20 runs.
// MORVANE_BENCH_STATUS_CALLS sets another number of Running-road calls (each reads the device's
// status from the simulator, a few seconds of the driver's own device work on a loaded machine).
// The programs are found beside this program's build folder, or at MORVANE_BENCH_DRIVER and
// MORVANE_BENCH_DEVSIM.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/app/app_core.h"
#include "morvane/config/config.h"
#include "morvane/testing/devsim_process.h"
#include "morvane/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace morvane::app;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string program(const char *env, const fs::path &beside) {
    if (const char *p = std::getenv(env))
        return p;
    return (fs::read_symlink("/proc/self/exe").parent_path() / ".." / beside)
        .lexically_normal()
        .string();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

// A shop folder with the simulator and a resident config.json pointing at it, and the
// application's core around the driver.
struct Shop {
    morvane::testing::TempDir dir{"morvane-app-bench-requests"};
    morvane::testing::Simulator sim{program("MORVANE_BENCH_DEVSIM", "tools/devsim/morvane-devsim"),
                                    "datecs", dir.path()};
    std::atomic<bool> running{false};
    std::unique_ptr<AppCore> core;

    Shop() {
        nlohmann::json cfg = nlohmann::json::parse(*morvane::GenerateDefaultConfig());
        cfg.erase("initialSetup");
        cfg["echipament"]["port"] = sim.port();
        cfg["rulare"]["rezident"] = true;
        std::ofstream(dir.path() / "config.json") << cfg.dump(2);
        core = std::make_unique<AppCore>(
            AppCoreOptions{program("MORVANE_BENCH_DRIVER", "driver/morvane"), dir.path().string(),
                           std::string(64, 'c'), [this](const SupervisorMessage &m) {
                               if (m.kind == SupervisorMessage::Kind::State &&
                                   m.state.is(DriverState::Kind::Running))
                                   running = true;
                           }});
    }
    ~Shop() { core->supervisor().stop_driver(); }
    bool start() {
        if (!core->driver_start().ok())
            return false;
        auto deadline = Clock::now() + 60s;
        while (!running && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return running;
    }
};

const PageArgs &statusRequest() {
    static PageArgs args =
        PageArgs::Parse("device_request", R"({"request":{"method":"GET","path":"/status"}})")
            .value();
    return args;
}

// Milliseconds of one call, or a negative number when it failed.
double timedCall(AppCore &core) {
    auto from = Clock::now();
    auto r = core.device_request(statusRequest());
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    return r.ok() && r->find("status") && *r->find("status") == morvane::Json(200u) ? ms : -1;
}

void BM_RunningStatus(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    const char *calls = std::getenv("MORVANE_BENCH_STATUS_CALLS");
    const int kCalls = calls && std::atoi(calls) > 0 ? std::atoi(calls) : 1000;
    for (auto _ : state) {
        Shop shop;
        if (!shop.start()) {
            state.SkipWithError("the driver did not start");
            break;
        }
        for (int i = 0; i < 3; ++i)
            (void)timedCall(*shop.core); // warm
        std::vector<std::vector<double>> each(static_cast<size_t>(threads));
        std::atomic<int> failed{0};
        auto from = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = t; i < kCalls; i += threads) {
                    double ms = timedCall(*shop.core);
                    if (ms < 0)
                        ++failed;
                    else
                        each[static_cast<size_t>(t)].push_back(ms);
                }
            });
        for (auto &w : workers)
            w.join();
        double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        std::vector<double> all;
        for (auto &v : each)
            all.insert(all.end(), v.begin(), v.end());
        state.SetIterationTime(seconds);
        state.counters["calls"] = double(all.size());
        state.counters["failed"] = double(failed);
        state.counters["p50_ms"] = percentile(all, 0.50);
        state.counters["p99_ms"] = percentile(all, 0.99);
        state.counters["calls_per_s"] = double(all.size()) / seconds;
    }
}
BENCHMARK(BM_RunningStatus)
    ->Arg(1)
    ->Arg(8)
    ->ArgName("threads")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_StoppedRun(benchmark::State &state) {
    constexpr int kRuns = 20;
    for (auto _ : state) {
        Shop shop;
        std::vector<double> runs;
        int failed = 0;
        auto from = Clock::now();
        for (int i = 0; i < kRuns; ++i) {
            double ms = timedCall(*shop.core);
            if (ms < 0)
                ++failed;
            else
                runs.push_back(ms);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - from).count());
        state.counters["runs"] = double(runs.size());
        state.counters["failed"] = double(failed);
        state.counters["p50_ms"] = percentile(runs, 0.50);
        state.counters["min_ms"] = runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end());
        state.counters["max_ms"] = runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end());
    }
}
BENCHMARK(BM_StoppedRun)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
