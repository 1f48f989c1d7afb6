// The home page of a resident driver (httpServerActiv) against lighttpd serving a file of the
// same bytes, each server held to one and the same processor core and loaded by wrk from the
// other cores with 1, 8 and 64 keep-alive connections: requests per second of the driver
// against lighttpd's, and per request the server's processor time and context switches (every
// thread of it). The two programs are Debian packages that the benchmarks' set-up installs
// (bench/setup); MORVANE_BENCH_WRK_SECONDS sets each run's length (5 s).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sched.h>

#include <cstdio>
#include <optional>
#include <regex>

#include "resident_driver.h"

namespace {

using namespace morvane::bench;

// The value goes through atoi, so "10" gives 10 and "2.5" gives 2; an unset, non-numeric, zero or
// negative one falls back to 5.
int runSeconds() {
    const char *s = std::getenv("MORVANE_BENCH_WRK_SECONDS");
    return s && std::atoi(s) > 0 ? std::atoi(s) : 5;
}

// The cores this process may use: the last one for the servers, the others for wrk.
struct Cores {
    int server = 0;
    std::string others;
};
// Reads the affinity mask of this process, not the machine's core count, so a run confined to some
// cores stays within them. With cores 0 to 3 allowed, the server gets 3 and `others` becomes
// "0,1,2", the list form that taskset -c takes.
Cores cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> all;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set))
            all.push_back(i);
    // With a single core the list for wrk would be empty, and load and server would have to share
    // that core.
    if (all.size() < 2)
        throw std::runtime_error("the benchmark needs two cores");
    Cores c;
    c.server = all.back();
    for (size_t i = 0; i + 1 < all.size(); ++i)
        c.others += (c.others.empty() ? "" : ",") + std::to_string(all[i]);
    return c;
}

// The kernel shows each thread as a directory named by its id under /proc/<pid>/task. The result
// is a snapshot, and it is empty when the directory cannot be opened, for instance once the
// process is gone.
std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                tids.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    return tids;
}

// Every thread of the process on `core` (threads it starts later inherit it).
void pin(pid_t pid, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    // sched_setaffinity moves a single thread, so each id is set by itself; setting only `pid`
    // would leave the other threads on their old cores.
    for (pid_t tid : threadsOf(pid))
        sched_setaffinity(tid, sizeof set, &set);
}

// What the server's threads used: processor seconds and context switches, the ended ones too
// (the process's own counters for ended threads are added by the kernel to its status).
struct Usage {
    double cpu = 0;
    long switches = 0;
};
Usage usageOf(pid_t pid) {
    Usage u;
    clockid_t clock;
    timespec ts{};
    // The process's CPU clock covers all its threads, ended ones included. 2 s and 500000000 ns
    // give 2.5; if the clock cannot be read, `cpu` stays 0.
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0)
        u.cpu = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    for (pid_t tid : threadsOf(pid)) {
        std::istringstream status(
            readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"));
        // Both kinds of switch count: a thread with 150 voluntary and 7 nonvoluntary ones adds
        // 157. Two prefixes are needed because starts_with does not find the shorter name inside
        // the longer one.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                u.switches += std::stol(line.substr(line.find(':') + 1));
    }
    return u;
}

// popen hands over standard output only, so a caller that wants the error text must redirect it in
// the command. The exit status is not reported; `wrk` judges success by the text.
std::string capture(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

struct Load {
    double requestsPerSecond = 0;
    double requests = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};

// Finds the line of wrk's latency table that starts with this percentile and brings its unit to
// milliseconds: "812.00us" gives 0.812 and "1.20s" gives 1200. Without such a line the result is
// 0.
double latencyMs(const std::string &out, const std::string &percent) {
    std::smatch m;
    std::regex line("\\n\\s*" + percent + "%\\s+([0-9.]+)(us|ms|s)");
    if (!std::regex_search(out, m, line))
        return 0;
    double v = std::stod(m[1]);
    return m[2] == "us" ? v / 1000 : m[2] == "s" ? v * 1000 : v;
}

Load wrk(int port, int clients, const Cores &c) {
    // wrk refuses to run with fewer connections than threads, so 1 client gets 1 thread, while 8
    // and 64 get 4.
    int threads = std::min(clients, 4);
    std::string out =
        capture("taskset -c " + c.others + " wrk --latency -t" + std::to_string(threads) + " -c" +
                std::to_string(clients) + " -d" + std::to_string(runSeconds()) +
                "s http://127.0.0.1:" + std::to_string(port) + "/ 2>&1");
    std::smatch m;
    Load l;
    if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
        l.requestsPerSecond = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex("([0-9]+) requests in")))
        l.requests = std::stod(m[1]);
    // Error replies would be timed as if they were the page, and a count of zero would be the
    // divisor in `measure`. The exception carries wrk's whole output, error text included.
    if (std::regex_search(out, m, std::regex("Non-2xx")) || l.requests == 0)
        throw std::runtime_error("wrk: " + out);
    l.p50Ms = latencyMs(out, "50");
    l.p99Ms = latencyMs(out, "99");
    return l;
}

// lighttpd serving `page` as its index on `port`, on the server core.
class Lighttpd {
public:
    // The configuration and page are written and closed before the server starts, and the
    // constructor returns only after the wait for the port, so the caller can send requests at
    // once.
    Lighttpd(const std::string &page, int port, int core) {
        fs::create_directories(dir_ / "www");
        std::ofstream(dir_ / "www" / "index.html", std::ios::binary) << page;
        std::ofstream(dir_ / "lighttpd.conf")
            << "server.document-root = \"" << (dir_ / "www").string() << "\"\n"
            << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
            << "server.errorlog = \"" << (dir_ / "error.log").string() << "\"\n"
            << "server.max-keep-alive-requests = 100000\nserver.max-keep-alive-idle = 60\n"
            << "index-file.names = (\"index.html\")\n"
            << "mimetype.assign = (\".html\" => \"text/html\")\n";
        std::string conf = (dir_ / "lighttpd.conf").string();
        std::string cpu = std::to_string(core);
        // taskset sets the core and then becomes lighttpd under the same process id, and -D keeps
        // lighttpd from moving to the background. `pid_` is therefore the server itself, which the
        // usage figures and the destructor rely on.
        const char *argv[] = {"taskset", "-c", cpu.c_str(),  "lighttpd",
                              "-D",      "-f", conf.c_str(), nullptr};
        if (posix_spawnp(&pid_, "taskset", nullptr, nullptr, const_cast<char **>(argv), environ) !=
            0)
            throw std::runtime_error("cannot start lighttpd");
        waitUntilListening(port);
    }
    // Waiting for the process to end reaps it, and does so before `temp_`, which holds its files,
    // is destroyed.
    ~Lighttpd() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    // Must stay declared before `dir_`, which is initialised from it.
    morvane::testing::TempDir temp_{"morvane-bench-lighttpd"};
    fs::path dir_ = temp_.path();
    pid_t pid_ = -1;
};

struct Measured {
    Load load;
    double cpuUsPerRequest = 0;
    double switchesPerRequest = 0;
};

// The counters run from the process's start, so only the difference belongs to this load. For
// example, 0.5 s more processor time over 100000 requests is 5 us per request.
Measured measure(pid_t pid, int port, int clients, const Cores &c) {
    Usage before = usageOf(pid);
    Measured m;
    m.load = wrk(port, clients, c);
    Usage after = usageOf(pid);
    m.cpuUsPerRequest = (after.cpu - before.cpu) * 1e6 / m.load.requests;
    m.switchesPerRequest = double(after.switches - before.switches) / m.load.requests;
    return m;
}

void BM_HomePageAgainstLighttpd(benchmark::State &state) {
    const int clients = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Cores c = cores();
        int port = freePort();
        ResidentDriver driver(nlohmann::json{{"httpServerActiv", true}, {"httpPort", port}});
        driver.start();
        waitUntilListening(port);
        // Pinned once it listens, so that the threads already started by then are moved too, and
        // before any load is measured.
        pin(driver.pid(), c.server);
        // This body becomes lighttpd's file, so both servers send the same page.
        auto page = morvane::testing::httpRequest(port, "GET", "/");
        if (page.status != 200)
            throw std::runtime_error("the home page did not come");
        Measured ours = measure(driver.pid(), port, clients, c);

        int lighttpdPort = freePort();
        Lighttpd lighttpd(page.body, lighttpdPort, c.server);
        auto same = morvane::testing::httpRequest(lighttpdPort, "GET", "/");
        if (same.body != page.body)
            throw std::runtime_error("lighttpd does not serve the same page");
        Measured theirs = measure(lighttpd.pid(), lighttpdPort, clients, c);

        // The nominal length of the two wrk runs, 10 s by default; the results themselves are in
        // the counters.
        state.SetIterationTime(2.0 * runSeconds());
        state.counters["page_bytes"] = double(page.body.size());
        state.counters["driver_rps"] = ours.load.requestsPerSecond;
        state.counters["lighttpd_rps"] = theirs.load.requestsPerSecond;
        // Above 1 the driver answers more requests per second than lighttpd.
        state.counters["rps_to_lighttpd"] =
            ours.load.requestsPerSecond / theirs.load.requestsPerSecond;
        state.counters["driver_p99_ms"] = ours.load.p99Ms;
        state.counters["lighttpd_p99_ms"] = theirs.load.p99Ms;
        state.counters["driver_cpu_us_req"] = ours.cpuUsPerRequest;
        state.counters["lighttpd_cpu_us_req"] = theirs.cpuUsPerRequest;
        state.counters["driver_switches_req"] = ours.switchesPerRequest;
        state.counters["lighttpd_switches_req"] = theirs.switchesPerRequest;
    }
}
// Each client count runs once, as one iteration already holds both full loads. UseManualTime makes
// the library report the time set in the loop.
BENCHMARK(BM_HomePageAgainstLighttpd)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
