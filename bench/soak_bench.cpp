// Receipts per minute through each intake of a shop, against the device floor, and the
// drivers' processor time and memory over a whole soak. Each intake runs alone on its driver
// (resident for the scan directory, FTP and the plain upload; embedded for the JSON receipt
// API; both for the application API's cash moves) against the simulator executable at
// 115200 baud, with no faults, for MORVANE_BENCH_SOAK_SECONDS (30 s by default):
// - `receipts_per_min`: receipts printed per minute of feed;
// - `floor_per_min`: what the device allows at most for the same receipts: the exchange's
//   floor of every command the simulator received (resident_driver.h: per command the attempt
//   tick, the pause before the write, the first read tick and the wire time beyond it);
// - `ratio_to_floor`: the floor's rate over the measured one (1 is the device's own limit).
// The last benchmark runs every intake at once with the kills and device faults of the soak
// test and reports each driver's share of one core (`*_cpu_percent`) and its highest resident
// memory (`*_rss_mb`). The driver and the simulator are found beside this program's build
// folder, or at MORVANE_BENCH_DRIVER and MORVANE_BENCH_DEVSIM.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "resident_driver.h"
#include "soak.h"

namespace {

namespace fs = std::filesystem;
namespace soak = morvane::e2e::soak;
using morvane::bench::commandFloor;
using morvane::bench::kBaud;
using morvane::bench::Seconds;

std::chrono::seconds feedTime() {
    const char *span = std::getenv("MORVANE_BENCH_SOAK_SECONDS");
    return std::chrono::seconds(span && std::atoi(span) > 0 ? std::atoi(span) : 30);
}

void findPrograms() {
    auto &p = morvane::e2e::programs();
    p.morvane = morvane::bench::driverPath();
    const char *devsim = std::getenv("MORVANE_BENCH_DEVSIM");
    p.devsim = devsim ? devsim
                      : (fs::read_symlink("/proc/self/exe").parent_path() / ".." / "tools" /
                         "devsim" / "morvane-devsim")
                            .lexically_normal()
                            .string();
}

// The floor of every command in a simulator's frame log: a command's request and the answers
// that follow it until the next request.
double floorSeconds(const nlohmann::json &log) {
    double floor = 0;
    std::optional<size_t> bytes;
    auto close = [&] {
        if (bytes)
            floor += commandFloor(Seconds(double(*bytes) * 10.0 / kBaud)).count();
        bytes.reset();
    };
    for (const auto &e : log) {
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

void BM_IntakeAgainstTheDeviceFloor(benchmark::State &state, soak::Intake intake) {
    findPrograms();
    for (auto _ : state) {
        soak::Options o;
        o.feed = feedTime();
        o.kills = o.deviceFaults = o.diskFull = false;
        o.baud = kBaud;
        o.intakes = {intake};
        o.backlog = 6;
        soak::Soak run(o);
        if (!run.run()) {
            state.SkipWithError("the drivers did not run");
            return;
        }
        auto report = run.reconcile();
        int printed = report.table[intake]["printed"];
        // The resident driver serves the file intakes, the embedded one the JSON receipts;
        // cash moves go to both.
        double floor = 0;
        for (const char *station : {"resident", "embedded"})
            floor += floorSeconds(run.frameLog(station));
        double minutes = run.stats().feedSeconds / 60;
        double perMin = printed / minutes;
        double floorPerMin = floor > 0 ? printed / (floor / 60) : 0;
        state.SetIterationTime(run.stats().feedSeconds);
        state.counters["receipts"] = printed;
        state.counters["receipts_per_min"] = perMin;
        state.counters["floor_per_min"] = floorPerMin;
        state.counters["ratio_to_floor"] = perMin > 0 ? floorPerMin / perMin : 0;
        state.counters["violations"] = report.duplicates + report.lost + report.misreported;
    }
}
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, ScanDirectory, soak::Intake::ScanFile)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, Ftp, soak::Intake::Ftp)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, PostBonuri, soak::Intake::Upload)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, PostReceipts, soak::Intake::JsonReceipt)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, ApplicationApi, soak::Intake::AppApi)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DriversOverTheSoak(benchmark::State &state) {
    findPrograms();
    for (auto _ : state) {
        soak::Options o;
        o.feed = feedTime();
        o.diskFull = false;
        o.baud = kBaud;
        soak::Soak run(o);
        if (!run.run()) {
            state.SkipWithError("the drivers did not run");
            return;
        }
        auto report = run.reconcile();
        const auto &s = run.stats();
        double span = s.feedSeconds + s.drainSeconds;
        state.SetIterationTime(span);
        state.counters["requests"] = report.total;
        state.counters["kills"] = s.kills;
        for (const char *station : {"resident", "embedded"}) {
            state.counters[std::string(station) + "_cpu_percent"] =
                s.cpuSeconds.at(station) / span * 100;
            state.counters[std::string(station) + "_rss_mb"] = s.peakRssMb.at(station);
        }
        state.counters["violations"] = report.duplicates + report.lost + report.misreported;
    }
}
BENCHMARK(BM_DriversOverTheSoak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
