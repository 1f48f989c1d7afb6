// Receipts per minute through each intake of a shop, against the device floor, and the
// drivers' processor time and memory over a whole soak. Each intake runs alone on its driver
// (resident for the scan directory, FTP and the plain upload; embedded for the JSON receipt
// API; both for the application API's cash moves and the cloud's remote commands) against the
// simulator executable at
// 115200 baud, with no faults, for MORVANE_BENCH_SOAK_SECONDS (30 s by default):
// - `receipts_per_min`: receipts the device closed per minute, from the first receipt command
//   to the last close (`printed`: those reported printed to their client);
// - `floor_per_min`: what the device allows at most for receipts of the same shape: the
//   exchange's floor of the receipt commands the simulator received (resident_driver.h: per
//   command the attempt tick, the pause before the write, the first read tick and the wire
//   time beyond it) per receipt it closed;
// - `ratio_to_floor`: the floor's rate over the measured one (1 is the device's own limit).
// The last benchmark runs every intake at once with the kills and device faults of the soak
// test and reports each driver's share of one core (`*_cpu_percent`) and its highest resident
// memory (`*_rss_mb`). The driver is the test build whose cloud service is the loopback fake
// (morvane-cloudtest); it and the simulator are found beside this program's build folder, or at
// MORVANE_BENCH_DRIVER and MORVANE_BENCH_DEVSIM.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <set>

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
    const char *driver = std::getenv("MORVANE_BENCH_DRIVER");
    fs::path beside = fs::path(morvane::bench::driverPath()).replace_filename("morvane-cloudtest");
    p.morvane = driver ? driver : beside.string();
    const char *devsim = std::getenv("MORVANE_BENCH_DEVSIM");
    p.devsim = devsim ? devsim
                      : (fs::read_symlink("/proc/self/exe").parent_path() / ".." / "tools" /
                         "devsim" / "morvane-devsim")
                            .lexically_normal()
                            .string();
}

// The floor of the receipt commands in a simulator's frame log (a command's request and the
// answers that follow it until the next request; the start-up's reads and status probes are
// left out), and the receipts they make: the distinct closes (a resent frame counts once).
struct ReceiptFloor {
    double seconds = 0;
    int receipts = 0;
    double firstMs = -1, lastCloseMs = -1; // on the simulator's clock
};

ReceiptFloor receiptFloor(const nlohmann::json &log) {
    static const std::set<int> kReceiptCommands = {38, 39, 42, 48, 49, 51, 53, 54, 56, 60, 70};
    static const std::set<int> kCloses = {39, 56, 70};
    ReceiptFloor floor;
    std::pair<int, int> lastClose{-1, -1};
    std::optional<size_t> bytes;
    auto close = [&] {
        if (bytes)
            floor.seconds += commandFloor(Seconds(double(*bytes) * 10.0 / kBaud)).count();
        bytes.reset();
    };
    for (const auto &e : log) {
        std::string ev = e.value("ev", "");
        size_t n = e.value("hex", std::string()).size() / 2;
        if (ev == "rx") {
            close();
            int cmd = e.value("cmd", -1);
            double t = e.value("t", 0.0);
            if (kReceiptCommands.count(cmd)) {
                bytes = n;
                if (floor.firstMs < 0)
                    floor.firstMs = t;
            }
            // A close whose frame came again at once (the same command and sequence number)
            // counts once; the sequence numbers come round again after a few dozen commands.
            std::pair<int, int> key{cmd, e.value("seq", -1)};
            if (kCloses.count(cmd) && key != lastClose) {
                ++floor.receipts;
                floor.lastCloseMs = t;
                lastClose = key;
            }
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
        o.kills = o.deviceFaults = o.diskFull = o.cloudFaults = false;
        o.baud = kBaud;
        o.intakes = {intake};
        o.backlog = 6;
        o.finalStart = false;
        // Remote commands faster than the device prints them: the claims set the pace.
        o.cloudEvery = std::chrono::milliseconds(300);
        soak::Soak run(o);
        if (!run.run()) {
            state.SkipWithError("the drivers did not run");
            return;
        }
        auto report = run.reconcile();
        int printed = report.table[intake]["printed"];
        // The resident driver serves the file intakes, the embedded one the JSON receipts;
        // cash moves and remote commands go to both.
        ReceiptFloor floor;
        double span = 0;
        for (const char *station : {"resident", "embedded"})
            if (intake == soak::Intake::AppApi || intake == soak::Intake::Cloud ||
                (station == std::string("embedded")) == (intake == soak::Intake::JsonReceipt)) {
                auto f = receiptFloor(run.frameLog(station));
                floor.seconds += f.seconds;
                floor.receipts += f.receipts;
                span = std::max(span, (f.lastCloseMs - f.firstMs) / 1000);
            }
        // The rate of the receipts the device closed, from the first receipt command to the
        // last close (the drain after the feed included).
        double perMin = span > 0 ? floor.receipts / (span / 60) : 0;
        double floorPerMin = floor.seconds > 0 ? floor.receipts / (floor.seconds / 60) : 0;
        state.SetIterationTime(span > 0 ? span : run.stats().feedSeconds);
        state.counters["printed"] = printed;
        state.counters["closed"] = floor.receipts;
        state.counters["receipts_per_min"] = perMin;
        state.counters["floor_per_min"] = floorPerMin;
        state.counters["ratio_to_floor"] = perMin > 0 ? floorPerMin / perMin : 0;
        state.counters["violations"] = report.duplicates + report.lost + report.misreported;
    }
}
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, ScanDirectory, soak::Intake::ScanFile)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, Ftp, soak::Intake::Ftp)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, PostBonuri, soak::Intake::Upload)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, PostReceipts, soak::Intake::JsonReceipt)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, ApplicationApi, soak::Intake::AppApi)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IntakeAgainstTheDeviceFloor, CloudCommands, soak::Intake::Cloud)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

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
