// The built driver in embedded mode against the device simulator at 115200 baud:
// - a JSON sale receipt of 20 sales, from the first byte of its POST "/receipts" until its
//   reply is in, against the floor of the commands it took: per command the exchange's 30 ms
//   attempt tick and its 50 ms read tick, plus the wire time the simulator counted. The sale
//   receipt's first try of the device lock comes one 100 ms tick after its wait begins; that
//   tick is part of the driver's time, and the ratio with it taken off is reported too;
// - the driver's own processor time (user and system) per receipt, and what each command took
//   beyond its share of the floor.
// MORVANE_BENCH_RECEIPTS receipts are posted one after the other (10 by default).
// The driver is found beside this program's build folder, or at MORVANE_BENCH_DRIVER.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "morvane/testing/http_client.h"
#include "resident_driver.h"

namespace {

using namespace morvane::bench;
using morvane::testing::HttpConnection;
using morvane::testing::rawRequest;

constexpr double kLockTick = 0.100;

std::string twentySales() {
    std::string products;
    for (int i = 1; i <= 20; ++i)
        products += (i > 1 ? "," : "") + std::string("{\"name\":\"Articol ") + std::to_string(i) +
                    "\",\"quantity\":1,\"price\":1.5,\"vat\":\"1\"}";
    return "{\"products\":[" + products + "],\"payments\":[{\"paymentType\":\"Cash\"}]}";
}

int receiptCount() {
    const char *n = std::getenv("MORVANE_BENCH_RECEIPTS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 10;
}

void BM_JsonReceiptOfTwentySalesFromPostToReply(benchmark::State &state) {
    const std::string receipt = twentySales();
    const int receipts = receiptCount();
    for (auto _ : state) {
        int port = freePort();
        ResidentDriver driver({{"rezident", false}, {"embedded", true}, {"httpPort", port}});
        driver.start("Serverul web pornit pe");
        waitUntilListening(port);
        driver.floorSinceLast();
        double cpuBefore = driver.cpuSeconds();
        double took = 0;
        for (int i = 0; i < receipts; ++i) {
            HttpConnection c(port);
            std::string request = rawRequest(port, "POST", "/receipts", {}, receipt, true);
            auto began = std::chrono::steady_clock::now();
            c.send(request);
            auto reply = c.read(120s);
            took += Seconds(std::chrono::steady_clock::now() - began).count();
            if (!reply || reply->status != 200)
                throw std::runtime_error("the receipt was not printed: " +
                                         (reply ? reply->body : std::string("no reply")));
        }
        double cpu = driver.cpuSeconds() - cpuBefore;
        Floor since = driver.floorSinceLast();
        double floor = since.seconds;
        int frames = since.commands;
        state.SetIterationTime(took / receipts);
        state.counters["floor_s"] = floor / receipts;
        state.counters["ratio_to_floor"] = took / floor;
        state.counters["ratio_to_floor_without_lock_tick"] = (took - receipts * kLockTick) / floor;
        state.counters["driver_cpu_ms_per_receipt"] = cpu / receipts * 1000;
        state.counters["commands_per_receipt"] = double(frames) / receipts;
        // What each command takes beyond its share of the floor, the lock tick set apart.
        state.counters["ms_over_floor_per_command"] =
            (took - receipts * kLockTick - floor) / frames * 1000;
    }
}
BENCHMARK(BM_JsonReceiptOfTwentySalesFromPostToReply)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
