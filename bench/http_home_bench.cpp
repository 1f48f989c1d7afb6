// The main HTTP server of a resident driver (httpServerActiv) on its home page, a route that
// never touches the device:
// - requests per second and the p50 and p99 latency with 1, 8 and 64 keep-alive clients, each
//   sending its next request when the reply to the last one is in (MORVANE_BENCH_HTTP_REQUESTS
//   requests in all, 6000 by default);
// - the driver's resident memory with 64 connections open, against its memory before them.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "morvane/testing/http_client.h"
#include "resident_driver.h"

namespace {

using namespace morvane::bench;
using morvane::testing::HttpConnection;
using morvane::testing::rawRequest;

// A resident driver whose HTTP server answers on `port`.
std::unique_ptr<ResidentDriver> serving(int port) {
    auto driver = std::make_unique<ResidentDriver>(
        nlohmann::json{{"httpServerActiv", true}, {"httpPort", port}});
    driver->start();
    // Waits for the port itself, so callers can connect as soon as they have the driver.
    waitUntilListening(port);
    return driver;
}

int totalRequests() {
    const char *n = std::getenv("MORVANE_BENCH_HTTP_REQUESTS");
    // A value that is unset, not a number, zero or negative gives 6000.
    return n && std::atoi(n) > 0 ? std::atoi(n) : 6000;
}

// The list must be in ascending order and not empty, since size() - 1 would wrap around at zero.
// With 6000 values, 0.50 picks index 3000.
double percentile(std::vector<double> &sorted, double p) {
    size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * double(sorted.size())));
    return sorted[at];
}

void BM_HomePageWithKeepAliveClients(benchmark::State &state) {
    const int clients = static_cast<int>(state.range(0));
    // The division drops the remainder: 6000 over 64 clients is 93 each, 5952 in all. The minimum
    // of 10 can also raise the total, so the rate below uses the number of replies measured.
    const int perClient = std::max(10, totalRequests() / clients);
    for (auto _ : state) {
        int port = freePort();
        auto driver = serving(port);
        std::string request = rawRequest(port, "GET", "/");
        // Each thread appends only to its own list, and the outer vector keeps its size while they
        // run, so no lock is needed.
        std::vector<std::vector<double>> latencies(clients);
        std::vector<std::thread> threads;
        auto began = std::chrono::steady_clock::now();
        // The index is captured by value, because the loop changes c while the threads run.
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                // Connecting falls within the total time but outside the latency of the single
                // requests.
                HttpConnection conn(port);
                for (int i = 0; i < perClient; ++i) {
                    auto sent = std::chrono::steady_clock::now();
                    conn.send(request);
                    auto reply = conn.read();
                    // An exception that leaves a thread's function ends the whole program, so a
                    // run with a failed reply reports no figures.
                    if (!reply || reply->status != 200)
                        throw std::runtime_error("the home page did not come");
                    latencies[c].push_back(std::chrono::duration<double, std::milli>(
                                               std::chrono::steady_clock::now() - sent)
                                               .count());
                }
            });
        // The lists may be read only after the joins, and the total time therefore runs until the
        // slowest client is done.
        for (auto &t : threads)
            t.join();
        double took = Seconds(std::chrono::steady_clock::now() - began).count();
        std::vector<double> all;
        for (auto &l : latencies)
            all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        state.SetIterationTime(took);
        state.counters["requests_per_s"] = double(all.size()) / took;
        state.counters["p50_ms"] = percentile(all, 0.50);
        state.counters["p99_ms"] = percentile(all, 0.99);
        state.counters["p99_to_p50"] = percentile(all, 0.99) / percentile(all, 0.50);
    }
}
BENCHMARK(BM_HomePageWithKeepAliveClients)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ResidentMemoryWith64OpenConnections(benchmark::State &state) {
    for (auto _ : state) {
        int port = freePort();
        auto driver = serving(port);
        double before = driver->residentMegabytes();
        // Holds the connections until the end of the iteration, so all 64 are still open at the
        // second memory reading.
        std::vector<std::unique_ptr<HttpConnection>> open;
        for (int i = 0; i < 64; ++i) {
            open.push_back(std::make_unique<HttpConnection>(port));
            open.back()->send(rawRequest(port, "GET", "/"));
        }
        // Waiting for every reply makes sure the driver has served each connection before its
        // memory is read.
        for (auto &c : open)
            if (!c->read())
                throw std::runtime_error("the home page did not come");
        double with = driver->residentMegabytes();
        // Manual timing needs some value; the figures here are the memory counters, not this 1.
        state.SetIterationTime(1);
        state.counters["rss_mb_before"] = before;
        state.counters["rss_mb_64_connections"] = with;
        state.counters["rss_ratio"] = with / before;
    }
}
BENCHMARK(BM_ResidentMemoryWith64OpenConnections)->Iterations(1)->UseManualTime();

} // namespace
