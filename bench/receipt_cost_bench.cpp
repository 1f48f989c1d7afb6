// What one receipt costs the built driver against another build of it, both resident against
// a Datecs simulator of their own at 115200 baud over TCP, in one run: a receipt file of 1 sale
// and one of 20 sales (from the take to the response file), and a JSON receipt of 1 and of 20
// sales through POST "/receipts" of an embedded driver (from the request to the reply). The
// other build is MORVANE_BENCH_BASELINE_DRIVER (the driver of an earlier commit, built the same
// way); without it only this build is measured.
//
// Each driver prints one receipt first (a start's own reads and the first receipt's are not
// what a shop pays for each receipt); then MORVANE_BENCH_ROUNDS rounds (10) print one receipt
// on each, the order turning every round, so that what the machine does meanwhile falls on
// both alike. Reported per receipt: the mean wall time of each build (`s`, `baseline_s`) and
// their ratio (`ratio_to_baseline`, 1.00 is the same cost), the median ratio of the rounds, the
// device commands of each build and, for this build, the processor time the driver used
// (`driver_cpu_ms`) against the exchange's floor of those commands (`floor_ms`,
// exchange_floor.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/testing/http_client.h"
#include "resident_driver.h"

namespace {

using namespace morvane::bench;
using morvane::testing::HttpConnection;
using morvane::testing::rawRequest;

std::string saleFile(int sales) {
    std::string text;
    for (int i = 1; i <= sales; ++i)
        text += "S,1,______,_,__;Articol " + std::to_string(i) + ";1.50;1;1;1;1;0;0;;\r\n";
    return text + "T,1,______,_,__;\r\n";
}

std::string saleJson(int sales) {
    std::string products;
    for (int i = 1; i <= sales; ++i)
        products += (i > 1 ? "," : "") + std::string("{\"name\":\"Articol ") + std::to_string(i) +
                    "\",\"quantity\":1,\"price\":1.5,\"vat\":\"1\"}";
    return "{\"products\":[" + products + "],\"payments\":[{\"paymentType\":\"Cash\"}]}";
}

int rounds() {
    const char *n = std::getenv("MORVANE_BENCH_ROUNDS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 10;
}

std::optional<std::string> baselineProgram() {
    const char *p = std::getenv("MORVANE_BENCH_BASELINE_DRIVER");
    if (!p || !*p)
        return std::nullopt;
    return std::string(p);
}

enum class Road { File, Json };

// One driver of one build and what its receipts cost.
struct Measured {
    std::unique_ptr<ResidentDriver> driver;
    int port = 0;
    std::vector<double> seconds;
    int commands = 0;
    double cpu = 0;
    double floor = 0;
};

Measured started(Road road, const std::optional<std::string> &program) {
    Measured m;
    if (road == Road::Json) {
        m.port = freePort();
        m.driver = std::make_unique<ResidentDriver>(
            nlohmann::json{{"rezident", false}, {"embedded", true}, {"httpPort", m.port}});
    } else {
        m.driver = std::make_unique<ResidentDriver>();
    }
    if (program)
        m.driver->useProgram(*program);
    m.driver->start(road == Road::Json ? "Serverul web pornit pe" : "A fost pornita scanarea");
    if (road == Road::Json)
        waitUntilListening(m.port);
    return m;
}

// One receipt; the seconds it took.
double printOne(Measured &m, Road road, int sales) {
    if (road == Road::File)
        return m.driver->printReceipts({saleFile(sales)}).takeToResponse;
    HttpConnection c(m.port);
    std::string request = rawRequest(m.port, "POST", "/receipts", {}, saleJson(sales), true);
    auto began = std::chrono::steady_clock::now();
    c.send(request);
    auto reply = c.read(120s);
    double took = Seconds(std::chrono::steady_clock::now() - began).count();
    if (!reply || reply->status != 200)
        throw std::runtime_error("the receipt was not printed: " +
                                 (reply ? reply->body : std::string("no reply")));
    return took;
}

// A receipt after the first: its time, and its commands, processor time and floor added up.
void measureOne(Measured &m, Road road, int sales) {
    m.driver->floorSinceLast();
    double cpuBefore = m.driver->cpuSeconds();
    m.seconds.push_back(printOne(m, road, sales));
    m.cpu += m.driver->cpuSeconds() - cpuBefore;
    Floor floor = m.driver->floorSinceLast();
    m.commands += floor.commands;
    m.floor += floor.seconds;
}

double mean(const std::vector<double> &v) {
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void receiptCost(benchmark::State &state, Road road, int sales) {
    auto baseline = baselineProgram();
    const int n = rounds();
    for (auto _ : state) {
        Measured mine = started(road, std::nullopt);
        std::optional<Measured> theirs;
        if (baseline)
            theirs = started(road, baseline);
        printOne(mine, road, sales);
        if (theirs)
            printOne(*theirs, road, sales);
        std::vector<double> ratios;
        for (int i = 0; i < n; ++i) {
            if (theirs && i % 2) {
                measureOne(*theirs, road, sales);
                measureOne(mine, road, sales);
            } else {
                measureOne(mine, road, sales);
                if (theirs)
                    measureOne(*theirs, road, sales);
            }
            if (theirs)
                ratios.push_back(mine.seconds.back() / theirs->seconds.back());
        }
        state.SetIterationTime(mean(mine.seconds));
        state.counters["s"] = mean(mine.seconds);
        state.counters["commands"] = double(mine.commands) / n;
        state.counters["driver_cpu_ms"] = mine.cpu / n * 1000;
        state.counters["floor_ms"] = mine.floor / n * 1000;
        state.counters["cpu_share_of_floor_percent"] = mine.cpu / mine.floor * 100;
        if (theirs) {
            state.counters["baseline_s"] = mean(theirs->seconds);
            state.counters["baseline_commands"] = double(theirs->commands) / n;
            state.counters["baseline_driver_cpu_ms"] = theirs->cpu / n * 1000;
            state.counters["ratio_to_baseline"] = mean(mine.seconds) / mean(theirs->seconds);
            state.counters["median_round_ratio"] = median(ratios);
        }
    }
}

void BM_ReceiptFileOfOneSale(benchmark::State &state) { receiptCost(state, Road::File, 1); }
void BM_ReceiptFileOfTwentySales(benchmark::State &state) { receiptCost(state, Road::File, 20); }
void BM_JsonReceiptOfOneSale(benchmark::State &state) { receiptCost(state, Road::Json, 1); }
void BM_JsonReceiptOfTwentySales(benchmark::State &state) { receiptCost(state, Road::Json, 20); }

BENCHMARK(BM_ReceiptFileOfOneSale)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiptFileOfTwentySales)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReceiptOfOneSale)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReceiptOfTwentySales)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
