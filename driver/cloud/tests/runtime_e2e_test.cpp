// The cloud inside the built driver: a resident driver of an enrolled device (the test build,
// its cloud service read from the file the fake writes) against the device simulator
// executable and the fake cloud service. A stop signal while a journal batch is on its way must
// end the whole cloud within its bound; over a long run with receipts dropped into the scan
// directory, remote commands and failing uploads, every journal document reaches the cloud once
// and no remote command runs twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

#include "cloud_run_fixture.h"

namespace {

using namespace morvane::cli::testing;
using morvane::cloud::testing::CloudRun;
using morvane::cloud::testing::journalOf;
using morvane::cloud::testing::kBatches;
using morvane::cloud::testing::kReceipt;
using morvane::testing::FakeCloud;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(CloudRun, AStopSignalWhileABatchIsOnItsWayEndsTheWholeCloudWithinItsBound) {
    configureEnrolled(6);
    // The cloud service takes a minute to answer the batch.
    control({{"faults", {{{"kind", "slow"}, {"path", "/sales/batches"}, {"seconds", 60}}}}});
    auto driver = startDriver();
    ASSERT_TRUE(waitUntil([&] { return !sent(kBatches).empty(); }, 30s)) << driver->err();
    auto batch = sent(kBatches)[0];
    EXPECT_EQ(batch["receipts"].size(), 6u);

    driver->signal(SIGTERM);
    ASSERT_EQ(driver->wait(30s), 0) << driver->err();
    auto messages = logMessages();
    size_t signal = indexOf(messages, "Semnal primit: terminated. Se opreste driverul...");
    size_t cloudStopped = indexOf(messages, "Cloud oprit.");
    size_t stopped = indexOf(messages, "Driver oprit cu succes.");
    ASSERT_NE(cloudStopped, std::string::npos) << driver->err();
    EXPECT_LT(signal, cloudStopped);
    EXPECT_LT(cloudStopped, stopped);
    EXPECT_THAT(readFile(dir_ / "morvane.log"), Not(HasSubstr("Cloud nu s-a oprit")));
    // The heartbeat went first, signed with the device's key.
    auto requests = fake_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, "/driver_api/v1/heartbeat");
    for (const auto &r : requests)
        EXPECT_EQ(r.signature, "valid") << r.path;
}

TEST_F(CloudRun, AnEnrolledDriverWithoutItsKeyRunsOnWithoutTheCloud) {
    configureEnrolled(2);
    std::filesystem::remove(dir_ / "cloud-private.pem");
    auto driver = startDriver();
    ASSERT_TRUE(driver->waitForErr("A fost pornita scanarea directorului de bonuri"))
        << driver->err();
    drop("bon1.inp");
    ASSERT_TRUE(waitUntil([&] { return sim_->ledger("receipt_close").size() == 1; }, 20s));
    driver->signal(SIGTERM);
    ASSERT_EQ(driver->wait(30s), 0) << driver->err();
    EXPECT_THAT(readFile(dir_ / "morvane.log"), HasSubstr("\"msg\":\"Cloud nu poate porni\""));
    EXPECT_THAT(readFile(dir_ / "morvane.log"), HasSubstr("cheia Cloud nu poate fi citita: "));
    EXPECT_TRUE(fake_.requests().empty());
}

std::string commandUuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "7c2d3e4f-0000-4000-8000-%012d", n);
    return buf;
}

// The resident driver's VmRSS in KiB.
long rssOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(CloudRun, SlowTenMinutesOfReceiptsAndFailingUploadsSendEveryDocumentOnce) {
    // Ten minutes of the cloud's schedule in 30 s: heartbeats every 5 s, the journal read
    // every minute; the first heartbeats and uploads fail. Remote commands come in three
    // waves; their first results get lost, so the server hands them out again with new
    // attempts while the driver retries: none of them may run twice.
    constexpr int kScale = 20;
    constexpr int kInitial = 4, kReceipts = 20;
    configureEnrolled(kInitial);
    // Commands handed out in three waves while receipts print: 8, 16 and 24 s in.
    auto wave = [](json command, int seconds) {
        command["handOutAfter"] = seconds;
        return command;
    };
    const std::vector<json> queued = {
        wave(FakeCloud::command(commandUuid(1), "raport_x"), 8),
        wave(FakeCloud::command(commandUuid(2), "device_status"), 8),
        wave(FakeCloud::command(commandUuid(3), "bon_fiscal", kReceipt), 16),
        wave(FakeCloud::command(commandUuid(4), "depunere_numerar", {{"value", "3.50"}}), 16),
        wave(FakeCloud::command(commandUuid(5), "retragere_numerar", {{"value", 1}}), 24),
        wave(FakeCloud::command(commandUuid(6), "driver_logs"), 24),
        // The server sends two of them again under new attempts.
        wave(FakeCloud::command(commandUuid(1), "raport_x", nullptr, commandUuid(101)), 16),
        wave(FakeCloud::command(commandUuid(3), "bon_fiscal", kReceipt, commandUuid(103)), 24)};
    control({{"heartbeat",
              {{"heartbeatSynIntervalInseconds", 5},
               {"pollingIntervalInSeconds", 15},
               {"fiscalMemoryIntervalInSeconds", 60}}},
             {"commandQueue", json(queued)},
             {"redeliverAfter", 1},
             {"faults",
              {{{"kind", "drop"}, {"path", "/sales/batches"}, {"times", 2}},
               {{"kind", "error"}, {"path", "/heartbeat"}, {"status", 503}, {"times", 3}},
               {{"kind", "drop"}, {"path", "/commands/*/status"}, {"times", 3}}}}});
    // The driver's own allocator keeps freed memory for a short while only, so that its RSS
    // shows what the driver holds.
    auto driver = startDriver({"MORVANE_TEST_CLOUD_TIME_SCALE=" + std::to_string(kScale),
                               "ASAN_OPTIONS=quarantine_size_mb=1"});
    ASSERT_TRUE(driver->waitForErr("A fost pornita scanarea directorului de bonuri"))
        << driver->err();
    // The device's last journal document, and the last one a batch has carried so far.
    auto lastOnDevice = [&] {
        json journal = sim_->control({{"op", "state"}})["state"]["journal"];
        return journal["firstNumber"].get<uint64_t>() + journal["documents"].size() - 1;
    };
    auto lastSent = [&]() -> uint64_t {
        auto batches = sent(kBatches);
        return batches.empty()
                   ? 0
                   : batches.back()["receipts"].back()["documentNumber"].get<uint64_t>();
    };
    long rssEarly = 0;
    for (int i = 1; i <= kReceipts; ++i) {
        drop("bon" + std::to_string(i) + ".inp");
        std::this_thread::sleep_for(1500ms); // 30 s of the cloud's time between receipts
        if (i == kReceipts / 4)
            rssEarly = rssOf(driver->pid());
        // The journal gives way while receipts wait, so a shop that never stops printing may
        // hold it back; every few receipts the shop pauses, and the journal must then catch up
        // with what the device holds before the shop goes on.
        if (i % 4 == 0 && i < kReceipts) {
            uint64_t printed = lastOnDevice();
            ASSERT_TRUE(waitUntil([&] { return lastSent() >= printed; }, 30s))
                << "receipt " << i << ": the journal did not reach document " << printed
                << " while the shop paused\n"
                << driver->err();
        }
    }
    auto answered = [&] {
        std::set<std::string> confirmed;
        for (const auto &r : fake_.commandResults())
            if (r.confirmed)
                confirmed.insert(r.uuid + "/" + r.body["attemptUuid"].get<std::string>());
        return confirmed.size() == queued.size();
    };
    ASSERT_TRUE(waitUntil(answered, 60s)) << driver->err();
    ASSERT_TRUE(waitUntil(
        [&] { return sim_->ledger("receipt_close").size() == size_t(kReceipts) + 1; }, 30s));
    // The journal's last document, the cloud's commands included.
    const uint64_t last = lastOnDevice();
    EXPECT_GT(last, uint64_t(kInitial + kReceipts));
    // Every document acknowledged: the cursor the fake gave back reached the last one.
    ASSERT_TRUE(waitUntil([&] { return lastSent() == last; }, 30s)) << driver->err();
    long rssLate = rssOf(driver->pid());
    driver->signal(SIGTERM);
    ASSERT_EQ(driver->wait(30s), 0) << driver->err();

    // Each batch went under one UUID, again unchanged after a failure; no document went in two
    // batches, none was left out, and each batch follows on from the one before.
    std::map<std::string, json> byUuid;
    std::vector<std::string> order;
    for (const auto &b : sent(kBatches)) {
        std::string id = b["batchUuid"];
        if (byUuid.count(id)) {
            EXPECT_EQ(byUuid[id], b) << "a batch changed between its attempts";
            continue;
        }
        byUuid[id] = b;
        order.push_back(id);
    }
    std::vector<uint64_t> numbers;
    uint64_t previous = 0;
    for (const auto &id : order) {
        const json &b = byUuid[id];
        EXPECT_EQ(b["previousCursor"]["documentNumber"], previous);
        for (const auto &r : b["receipts"])
            numbers.push_back(r["documentNumber"]);
        previous = numbers.back();
    }
    std::vector<uint64_t> expected;
    for (uint64_t n = 1; n <= last; ++n)
        expected.push_back(n);
    EXPECT_EQ(numbers, expected);
    // The journal went up while the shop printed, not only at the end: each pause of the shop
    // and the end of the run gave at least one batch of its own.
    RecordProperty("batches", std::to_string(order.size()));
    EXPECT_GE(order.size(), 5u);
    EXPECT_GE(sent(kBatches).size(), order.size() + 2); // the two dropped attempts went again
    EXPECT_GE(sent("/driver_api/v1/heartbeat").size(), 60u);

    // Every fiscal command ran once on the device, and each command has one confirmed result
    // per attempt that the server handed out.
    size_t xReports = 0;
    for (const auto &r : sim_->ledger("report"))
        xReports += r["kind"] == "X";
    EXPECT_EQ(xReports, 1u);
    EXPECT_EQ(sim_->ledger("cash_in").size(), 1u);
    EXPECT_EQ(sim_->ledger("cash_out").size(), 1u);
    std::map<std::string, int> perAttempt;
    for (const auto &r : fake_.commandResults())
        if (r.confirmed) {
            EXPECT_TRUE(r.body["executed"].get<bool>()) << r.body.dump();
            ++perAttempt[r.uuid + "/" + r.body["attemptUuid"].get<std::string>()];
        }
    for (const auto &[attempt, n] : perAttempt)
        EXPECT_EQ(n, 1) << attempt;
    EXPECT_EQ(perAttempt.size(), queued.size());

    auto messages = logMessages();
    EXPECT_NE(indexOf(messages, "Cloud oprit."), std::string::npos);
    EXPECT_THAT(readFile(dir_ / "morvane.log"), Not(HasSubstr("Cloud: eroare interna")));
    RecordProperty("rss_kib_early", std::to_string(rssEarly));
    RecordProperty("rss_kib_late", std::to_string(rssLate));
    // Flat within what one more batch and the log's buffers may hold.
    EXPECT_LT(rssLate, rssEarly + 16 * 1024);
}

} // namespace
