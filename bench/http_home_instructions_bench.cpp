// The processor instructions one home-page request costs the driver's I/O thread, counted by
// valgrind's callgrind (bench/setup installs it): a count that a loaded machine does not change,
// unlike times. A resident driver (httpServerActiv) runs under callgrind, which counts only
// inside the server's serving loop; one keep-alive client asks for "/" a few times to warm up
// and then the measured number of times, and the difference of two runs' counts over the
// difference of their requests is the cost of one request, without the start and the stop.
// Without and with basic authentication configured. MORVANE_BENCH_CALLGRIND_REQUESTS sets the
// measured requests (5000); MORVANE_BENCH_CALLGRIND_OUT a folder where the longer run's profile is
// kept, for callgrind_annotate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <regex>

#include "resident_driver.h"

namespace {

using namespace morvane::bench;

int measuredRequests() {
    const char *s = std::getenv("MORVANE_BENCH_CALLGRIND_REQUESTS");
    return s && std::atoi(s) > 0 ? std::atoi(s) : 5000;
}

// The instructions the driver's serving loop ran while it answered `requests` home pages on
// one connection.
double instructionsFor(int requests, bool credentials) {
    int port = freePort();
    nlohmann::json rulare{{"httpServerActiv", true}, {"httpPort", port}};
    if (credentials) {
        rulare["httpUtilizator"] = "casa";
        rulare["httpParola"] = "secret";
    }
    ResidentDriver driver(rulare);
    std::string out = (driver.dir() / "callgrind.out").string();
    driver.start("A fost pornita scanarea",
                 {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                  "--toggle-collect=morvane::http::Server::Serve()", "--dump-instr=no"});
    waitUntilListening(port);
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (credentials)
        request += "Authorization: Basic Y2FzYTpzZWNyZXQ=\r\n"; // casa:secret
    request += "\r\n";
    {
        morvane::testing::HttpConnection c(port);
        for (int i = 0; i < requests; ++i) {
            c.send(request);
            auto reply = c.read(std::chrono::seconds(60));
            if (!reply || reply->status != 200)
                throw std::runtime_error("the home page did not come");
        }
    }
    driver.stop();
    std::string profile = readFile(out);
    if (const char *keep = std::getenv("MORVANE_BENCH_CALLGRIND_OUT"))
        fs::copy_file(out,
                      fs::path(keep) / ("callgrind.home" + std::string(credentials ? ".auth" : "") +
                                        "." + std::to_string(requests)),
                      fs::copy_options::overwrite_existing);
    std::smatch m;
    if (!std::regex_search(profile, m, std::regex("\\n(?:totals|summary): ([0-9]+)")))
        throw std::runtime_error("no count in " + out);
    return std::stod(m[1]);
}

void BM_HomePageInstructions(benchmark::State &state) {
    const bool credentials = state.range(0) != 0;
    const int warm = 200;
    const int measured = measuredRequests();
    for (auto _ : state) {
        double few = instructionsFor(warm, credentials);
        double many = instructionsFor(warm + measured, credentials);
        state.SetIterationTime(1);
        state.counters["instructions_per_request"] = (many - few) / measured;
        state.counters["requests"] = measured;
    }
}
BENCHMARK(BM_HomePageInstructions)
    ->ArgName("basic_auth")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
