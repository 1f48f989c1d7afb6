// The built driver as a shop runs it, resident against the device simulator at 115200 baud.
// Each run of commands is set against the exchange's floor (exchange_floor.h: per command the
// attempt tick, the pause before the write and the first read tick, plus the wire time beyond
// the read tick); `ratio_to_floor` is the wall time over the floor and `driver_ms` the rest, the
// driver's own time; `driver_cpu_ms` is the processor time the driver used meanwhile (all its
// threads, user and system), which a busy machine does not stretch as it stretches the wall
// time, and `cpu_share_of_floor_percent` that time against the floor:
// - the start, from the process start until its scan loop runs (its processor time counts from
//   the exec, the loading of its libraries with it; `minor_faults` counts the page faults,
//   `shared_libraries` the libraries mapped and `driver_threads` the threads running once the
//   scan loop runs);
// - a receipt file of 20 sales, from its take by the scan loop until its response file is
//   there; the wait from the drop to the scan loop's next pass is `first_pass_wait_ms`, apart
//   (the processor time counts from the drop: the idle scan of that wait is a fraction of 1 ms);
//   the same over a serial line (a pseudo-terminal at the same speed);
// - three such receipt files dropped together, from the first take to the last response file
//   (one pass prints them one after the other; `gap_ms` is the time from one response file to
//   the next take);
// - an idle resident driver with 0, 10,000 and 50,000 files of another extension in its scan
//   directory: its CPU share of one core and its resident memory over 20 s
//   (MORVANE_BENCH_IDLE_SECONDS changes the span).
// The driver is found beside this program's build folder, or at MORVANE_BENCH_DRIVER.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "resident_driver.h"

namespace {

using namespace morvane::bench;

std::string twentySales() {
    std::string text;
    for (int i = 1; i <= 20; ++i)
        text += "S,1,______,_,__;Articol " + std::to_string(i) + ";1.50;1;1;1;1;0;0;;\r\n";
    return text + "T,1,______,_,__;\r\n";
}

void againstFloor(benchmark::State &state, double took, const Floor &floor, double cpu) {
    state.SetIterationTime(took);
    state.counters["commands"] = floor.commands;
    state.counters["floor_s"] = floor.seconds;
    state.counters["ratio_to_floor"] = took / floor.seconds;
    state.counters["driver_ms"] = (took - floor.seconds) * 1000;
    state.counters["driver_cpu_ms"] = cpu * 1000;
    state.counters["cpu_share_of_floor_percent"] = cpu / floor.seconds * 100;
}

void BM_ResidentStartUntilTheScanLoopRuns(benchmark::State &state) {
    for (auto _ : state) {
        ResidentDriver driver;
        double took = driver.start();
        againstFloor(state, took, driver.floorSinceLast(), driver.cpuSeconds());
        state.counters["minor_faults"] = double(driver.minorFaults());
        state.counters["shared_libraries"] = driver.sharedLibraries();
        state.counters["driver_threads"] = driver.threads();
    }
}
BENCHMARK(BM_ResidentStartUntilTheScanLoopRuns)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Prints `receipts` receipt files of 20 sales dropped together into a started driver.
void printTwentySaleReceipts(benchmark::State &state, int receipts,
                             ResidentDriver::Line line = ResidentDriver::Line::Tcp) {
    for (auto _ : state) {
        ResidentDriver driver(nlohmann::json::object(), line);
        driver.start();
        driver.floorSinceLast();
        double cpu = driver.cpuSeconds();
        auto printed = driver.printReceipts(std::vector<std::string>(receipts, twentySales()));
        againstFloor(state, printed.takeToResponse, driver.floorSinceLast(),
                     driver.cpuSeconds() - cpu);
        state.counters["first_pass_wait_ms"] = printed.firstPassWait * 1000;
        if (!printed.gaps.empty())
            state.counters["gap_ms"] =
                std::accumulate(printed.gaps.begin(), printed.gaps.end(), 0.0) * 1000 /
                double(printed.gaps.size());
    }
}

void BM_ReceiptOfTwentySalesFromTakeToResponse(benchmark::State &state) {
    printTwentySaleReceipts(state, 1);
}
BENCHMARK(BM_ReceiptOfTwentySalesFromTakeToResponse)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The same receipt to a device on a serial line, played by a pseudo-terminal.
void BM_ReceiptOfTwentySalesOverASerialLine(benchmark::State &state) {
    printTwentySaleReceipts(state, 1, ResidentDriver::Line::PseudoTerminal);
}
BENCHMARK(BM_ReceiptOfTwentySalesOverASerialLine)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_ThreeReceiptsBackToBack(benchmark::State &state) { printTwentySaleReceipts(state, 3); }
BENCHMARK(BM_ThreeReceiptsBackToBack)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_IdleResidentDriver(benchmark::State &state) {
    const char *span = std::getenv("MORVANE_BENCH_IDLE_SECONDS");
    const double seconds = span && std::atof(span) > 0 ? std::atof(span) : 20;
    for (auto _ : state) {
        ResidentDriver driver;
        driver.addUnrelatedFiles(int(state.range(0)));
        double startup = driver.start();
        // The start's own background work settles first.
        std::this_thread::sleep_for(1s);
        double cpuBefore = driver.cpuSeconds();
        std::this_thread::sleep_for(Seconds(seconds));
        double cpu = driver.cpuSeconds() - cpuBefore;
        state.SetIterationTime(seconds);
        state.counters["idle_cpu_percent"] = cpu / seconds * 100;
        state.counters["rss_mb"] = driver.residentMegabytes();
        state.counters["startup_s"] = startup;
    }
}
BENCHMARK(BM_IdleResidentDriver)
    ->ArgName("unrelated_files")
    ->Arg(0)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
