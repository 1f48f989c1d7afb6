// The main HTTP server of an embedded driver under requests that would hold its resources, with
// the device lock held by this process so that every receipt stops at its wait for the device,
// decoded, copied, checked and built, and nothing is printed:
// - one receipt of 12.5 MB (dense: the shortest products; shop-like: products with names, units
//   and departments): the driver's peak resident memory over its memory before, against the
//   body; the processor time the request took; the size of its request copy against the body;
// - sixteen such receipts at once: the peak against what they would cost without the body
//   budget, and how many were refused with the size reply;
// - one and sixteen such receipts whose every product the check refuses: the peak against the
//   bodies answered, the reply against the body, and the memory left once they are answered;
// - 64 clients that declare a 12.5 MB body and stall half-way: the memory they hold;
// - the driver's threads before, during and after a burst of 30 device requests that wait for
//   the device, once the idle handler threads have ended.
// The driver is found beside this program's build folder, or at MORVANE_BENCH_DRIVER.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "morvane/testing/http_client.h"
#include "resident_driver.h"

namespace {

using namespace morvane::bench;
using morvane::testing::HttpConnection;
using morvane::testing::rawRequest;

constexpr size_t kBodyLimit = 13107200;

// A receipt of as many products as fit in the body limit; `invalid`: each with a quantity of
// 0, which the check refuses, one error per product.
std::string nearLimitReceipt(bool dense, bool invalid = false) {
    std::string products;
    size_t room = kBodyLimit - 64;
    std::string quantity = invalid ? "0" : "1";
    for (int i = 0; products.size() < room - 200; ++i) {
        std::string p =
            dense ? "{\"name\":\"P" + std::to_string(i) + "\",\"quantity\":" + quantity +
                        ",\"price\":1,\"vat\":\"1\"}"
                  : "{\"name\":\"Lapte integral 3.5% grasime " + std::to_string(i) +
                        "\",\"quantity\":1.5,\"price\":12.49,\"department\":1,\"vat\":\"1\","
                        "\"unit\":\"BUC\"}";
        products += (i ? "," : "") + p;
    }
    return "{\"products\":[" + products + "],\"payments\":[{\"paymentType\":\"Cash\"}]}";
}

// The device lock held as another driver would hold it.
class HeldDevice {
public:
    explicit HeldDevice(const fs::path &dir)
        : fd_(::open((dir / "morvane.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error("the device lock cannot be held");
    }
    ~HeldDevice() { ::close(fd_); }

private:
    int fd_;
};

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// An embedded driver whose receipts wait up to a minute for the device.
std::unique_ptr<ResidentDriver> embedded(int port) {
    auto driver = std::make_unique<ResidentDriver>(
        nlohmann::json{{"rezident", false}, {"embedded", true}, {"httpPort", port}},
        ResidentDriver::Line::Tcp, nlohmann::json{{"connTimeout", 60}});
    driver->start("Serverul web pornit pe");
    waitUntilListening(port);
    return driver;
}

std::string driverErr(const ResidentDriver &driver) {
    return readFile(driver.dir() / "driver.err");
}

// Waits until the driver's records hold `what` `count` times.
void waitForRecords(const ResidentDriver &driver, const std::string &what, size_t count) {
    for (int i = 0; i < 12000; ++i) {
        if (occurrences(driverErr(driver), what) >= count)
            return;
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the driver did not get to \"" + what + "\"");
}

size_t requestCopySize(const ResidentDriver &driver) {
    size_t largest = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(driver.dir() / "executate", ec))
        largest = std::max<size_t>(largest, e.file_size());
    return largest;
}

void BM_OneNearLimitReceipt(benchmark::State &state) {
    const bool dense = state.range(0) == 1;
    const std::string receipt = nearLimitReceipt(dense);
    for (auto _ : state) {
        int port = freePort();
        auto driver = embedded(port);
        HeldDevice held(driver->dir());
        double before = driver->residentMegabytes();
        driver->resetPeak();
        double cpuBefore = driver->cpuSeconds();
        HttpConnection c(port);
        auto began = std::chrono::steady_clock::now();
        c.send(rawRequest(port, "POST", "/receipts", {}, receipt));
        waitForRecords(*driver, "Trying to lock file for printing...", 1);
        double took = Seconds(std::chrono::steady_clock::now() - began).count();
        double peak = driver->peakMegabytes();
        double body = double(receipt.size()) / (1 << 20);
        state.SetIterationTime(took);
        state.counters["products"] = double(occurrences(receipt, "\"name\""));
        state.counters["body_mb"] = body;
        state.counters["rss_mb_before"] = before;
        state.counters["peak_over_before_mb"] = peak - before;
        state.counters["peak_over_before_to_body"] = (peak - before) / body;
        state.counters["driver_cpu_s"] = driver->cpuSeconds() - cpuBefore;
        state.counters["request_copy_to_body"] =
            double(requestCopySize(*driver)) / double(receipt.size());
    }
}
BENCHMARK(BM_OneNearLimitReceipt)
    ->ArgName("dense")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_SixteenNearLimitReceiptsAtOnce(benchmark::State &state) {
    const std::string receipt = nearLimitReceipt(true);
    constexpr int kClients = 16;
    for (auto _ : state) {
        int port = freePort();
        auto driver = embedded(port);
        HeldDevice held(driver->dir());
        double before = driver->residentMegabytes();
        driver->resetPeak();
        std::atomic<int> refused{0};
        std::vector<std::unique_ptr<HttpConnection>> waiting(kClients);
        std::vector<std::thread> clients;
        auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] {
                waiting[i] = std::make_unique<HttpConnection>(port);
                // A body past the budget is answered before it is all sent.
                try {
                    waiting[i]->send(rawRequest(port, "POST", "/receipts", {}, receipt));
                } catch (const std::exception &) {
                }
            });
        for (auto &t : clients)
            t.join();
        // Those past the budget are answered at once; the others wait for the device.
        for (auto &c : waiting)
            if (auto reply = c->read(2s); reply && reply->status == 413)
                ++refused;
        waitForRecords(*driver, "Trying to lock file for printing...", kClients - refused.load());
        double took = Seconds(std::chrono::steady_clock::now() - began).count();
        double peak = driver->peakMegabytes();
        state.SetIterationTime(took);
        state.counters["receipts"] = kClients;
        state.counters["refused_413"] = refused.load();
        state.counters["rss_mb_before"] = before;
        state.counters["peak_over_before_mb"] = peak - before;
        state.counters["bodies_mb"] = kClients * double(receipt.size()) / (1 << 20);
    }
}
BENCHMARK(BM_SixteenNearLimitReceiptsAtOnce)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Receipts of 12.5 MB whose every product is refused by the check, one and sixteen at once:
// the driver's peak memory over its memory before, against the bodies; the reply against the
// body; and the driver's memory once the replies are in, against before.
void BM_InvalidNearLimitReceipts(benchmark::State &state) {
    const int clients = static_cast<int>(state.range(0));
    const std::string receipt = nearLimitReceipt(true, true);
    for (auto _ : state) {
        int port = freePort();
        auto driver = embedded(port);
        double before = driver->residentMegabytes();
        driver->resetPeak();
        std::vector<size_t> replies(clients, 0);
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                HttpConnection c(port);
                try {
                    c.send(rawRequest(port, "POST", "/receipts", {}, receipt));
                } catch (const std::exception &) {
                }
                auto reply = c.read(300s);
                if (reply && reply->status == 413)
                    ++refused;
                else if (reply)
                    replies[i] = reply->body.size();
            });
        for (auto &t : threads)
            t.join();
        double took = Seconds(std::chrono::steady_clock::now() - began).count();
        double peak = driver->peakMegabytes();
        // The connections are closed by now; what the driver holds then stays.
        std::this_thread::sleep_for(3s);
        double after = driver->residentMegabytes();
        double body = double(receipt.size()) / (1 << 20);
        size_t reply = *std::max_element(replies.begin(), replies.end());
        int answered = clients - refused.load();
        state.SetIterationTime(took);
        state.counters["receipts"] = clients;
        state.counters["refused_413"] = refused.load();
        state.counters["products"] = double(occurrences(receipt, "\"name\""));
        state.counters["body_mb"] = body;
        state.counters["rss_mb_before"] = before;
        state.counters["peak_over_before_mb"] = peak - before;
        state.counters["peak_over_before_to_bodies"] = (peak - before) / (body * answered);
        state.counters["reply_to_body"] = double(reply) / double(receipt.size());
        state.counters["rss_mb_after"] = after;
        state.counters["rss_after_over_before_mb"] = after - before;
    }
}
BENCHMARK(BM_InvalidNearLimitReceipts)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_StalledNearLimitBodies(benchmark::State &state) {
    constexpr int kClients = 64;
    const std::string half(kBodyLimit / 2, ' ');
    for (auto _ : state) {
        int port = freePort();
        auto driver = embedded(port);
        double before = driver->residentMegabytes();
        driver->resetPeak();
        std::vector<std::unique_ptr<HttpConnection>> stalled;
        auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kClients; ++i) {
            stalled.push_back(std::make_unique<HttpConnection>(port));
            std::string head =
                "POST /receipts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Length: " + std::to_string(kBodyLimit) + "\r\n\r\n";
            try {
                stalled.back()->send(head);
            } catch (const std::exception &) {
            }
        }
        int refused = 0;
        for (auto &c : stalled) {
            // A body the budget has no room for is refused before it is read.
            if (auto reply = c->read(300ms); reply && reply->status == 413) {
                ++refused;
                continue;
            }
            try {
                c->send(half);
            } catch (const std::exception &) {
            }
        }
        std::this_thread::sleep_for(1s);
        double took = Seconds(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(took);
        state.counters["clients"] = kClients;
        state.counters["refused_413"] = refused;
        state.counters["rss_mb_before"] = before;
        state.counters["peak_over_before_mb"] = driver->peakMegabytes() - before;
    }
}
BENCHMARK(BM_StalledNearLimitBodies)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HandlerThreadsAfterABurst(benchmark::State &state) {
    constexpr int kRequests = 30;
    for (auto _ : state) {
        int port = freePort();
        auto driver = embedded(port);
        int idle = driver->threads();
        std::vector<std::unique_ptr<HttpConnection>> waiting;
        int during = 0;
        {
            HeldDevice held(driver->dir());
            for (int i = 0; i < kRequests; ++i) {
                waiting.push_back(std::make_unique<HttpConnection>(port));
                waiting.back()->send(rawRequest(port, "POST", "/drawer/open"));
            }
            std::this_thread::sleep_for(1s);
            during = driver->threads();
        }
        for (auto &c : waiting)
            (void)c->read(120s);
        auto released = std::chrono::steady_clock::now();
        // The idle handler threads end 10 s after their last request.
        std::this_thread::sleep_for(12s);
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - released).count());
        state.counters["threads_idle"] = idle;
        state.counters["threads_during_burst"] = during;
        state.counters["threads_12s_after"] = driver->threads();
    }
}
BENCHMARK(BM_HandlerThreadsAfterABurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
