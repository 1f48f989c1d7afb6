// The built driver as a shop runs it, resident against the device simulator at 115200 baud:
// - the start, from the process start until its scan loop runs, against the floor of the
//   start-up reads: per command the exchange's 30 ms attempt tick and its 50 ms read tick (the
//   30 ms pause before the write lies inside the read tick, which starts before it), plus the
//   wire time the simulator counted;
// - a receipt file of 20 sales, from its drop into the scan directory until its response file
//   is there, against the same floor for the commands it took (the scan loop's 300 ms turn is
//   part of the driver's time);
// - an idle resident driver: its CPU share and resident memory over 60 s
//   (MORVANE_BENCH_IDLE_SECONDS changes the span).
// The driver is found beside this program's build folder, or at MORVANE_BENCH_DRIVER.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "resident_driver.h"

namespace {

using namespace morvane::bench;

std::string twentySales() {
    std::string text;
    for (int i = 1; i <= 20; ++i)
        text += "S,1,______,_,__;Articol " + std::to_string(i) + ";1.50;1;1;1;1;0;0;;\r\n";
    return text + "T,1,______,_,__;\r\n";
}

void BM_ResidentStartUntilTheScanLoopRuns(benchmark::State &state) {
    for (auto _ : state) {
        ResidentDriver driver;
        double took = driver.start();
        double floor = driver.floorSinceLast();
        state.SetIterationTime(took);
        state.counters["startup_commands"] = driver.commandsSinceStart();
        state.counters["floor_s"] = floor;
        state.counters["ratio_to_floor"] = took / floor;
    }
}
BENCHMARK(BM_ResidentStartUntilTheScanLoopRuns)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_ReceiptOfTwentySalesFromDropToResponse(benchmark::State &state) {
    for (auto _ : state) {
        ResidentDriver driver;
        driver.start();
        driver.floorSinceLast();
        double took = driver.printReceipt(twentySales());
        double floor = driver.floorSinceLast();
        state.SetIterationTime(took);
        state.counters["floor_s"] = floor;
        state.counters["ratio_to_floor"] = took / floor;
    }
}
BENCHMARK(BM_ReceiptOfTwentySalesFromDropToResponse)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_IdleResidentDriver(benchmark::State &state) {
    const char *span = std::getenv("MORVANE_BENCH_IDLE_SECONDS");
    const double seconds = span && std::atof(span) > 0 ? std::atof(span) : 60;
    for (auto _ : state) {
        ResidentDriver driver;
        driver.start();
        double cpuBefore = driver.cpuSeconds();
        std::this_thread::sleep_for(Seconds(seconds));
        double cpu = driver.cpuSeconds() - cpuBefore;
        state.SetIterationTime(seconds);
        state.counters["idle_cpu_percent"] = cpu / seconds * 100;
        state.counters["rss_mb"] = driver.residentMegabytes();
    }
}
BENCHMARK(BM_IdleResidentDriver)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
