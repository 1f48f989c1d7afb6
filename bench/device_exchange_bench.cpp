// The driver's time for a run of commands against the device simulator at 115200 baud,
// against the floor the exchange itself fixes (exchange_floor.h): per command its 30 ms
// attempt tick, the 30 ms pause before the write and the 50 ms read tick, within which the
// request and the answer cross the line. The ratio is the figure; the driver's own time per
// command is the rest.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "devsim/server.h"
#include "exchange_floor.h"
#include "morvane/device/conn.h"
#include "morvane/device/datecs_frame.h"

namespace {

using namespace morvane;
using namespace morvane::device;
using namespace std::chrono_literals;

constexpr int kBaud = 115200;

int commandCount() {
    const char *n = std::getenv("MORVANE_BENCH_COMMANDS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}

void BM_ExchangeAgainstSimulator(benchmark::State &state) {
    devsim::ServerOptions options;
    options.family = devsim::Family::Datecs;
    options.tcp = "127.0.0.1:0";
    options.baud = kBaud;
    auto sim = devsim::Server::create(options, devsim::defaultState(options.family));
    if (!sim.ok())
        throw std::runtime_error(sim.error().text());
    (*sim)->start();

    DeviceSettings settings{"tcp://127.0.0.1:" + (*sim)->address(), kBaud, 5s, true,
                            DeviceFamily::Datecs};
    LinkEnvironment env;
    env.emit = nullptr;
    auto link = ReadWriteCloserConn::NewClient(FixedSettings(settings), Logger(), env);
    if (!link.ok())
        throw std::runtime_error(link.error().text());

    const int n = commandCount();
    for (auto _ : state) {
        double floor = 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            Command cmd = (*link)->NewCommand({CommandId::CashInOut, "0\t1.00\t"});
            auto r = (*link)->SendCommandAndReceive(cmd);
            if (!r.ok() || !r->IsValidCommand()) {
                state.SkipWithError("a command failed");
                return;
            }
            size_t wireBytes = encode(cmd)->size() + r->GetContentByte().size() + 25;
            floor += bench::commandFloor(bench::Seconds(double(wireBytes) * 10.0 / kBaud)).count();
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        state.counters["commands"] = n;
        state.counters["floor_s"] = floor;
        state.counters["ratio_to_floor"] = took.count() / floor;
        state.counters["driver_us_per_command"] = (took.count() - floor) / n * 1e6;
    }
    (void)(*link)->Close();
    (*sim)->stop();
}
BENCHMARK(BM_ExchangeAgainstSimulator)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
