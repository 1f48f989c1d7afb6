// The cloud inside the built driver: a resident driver of an enrolled device (the test build,
// its cloud service read from the file the fake writes) against the device simulator
// executable and the fake cloud service. A stop signal while a journal batch is on its way must
// end the whole cloud within its bound; over a long run with receipts dropped into the scan
// directory and failing uploads, every journal document reaches the cloud once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

#include "cloud_test_support.h"
#include "driver_fixture.h"
#include "morvane/cloud/keys.h"

namespace {

using namespace morvane::cli::testing;
using morvane::cloud::testing::EnrolledDevice;
using morvane::cloud::testing::journalOf;
using morvane::cloud::testing::kDeviceUuid;
using morvane::testing::FakeCloud;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kReceipt = "S,1,______,_,__;Paine;2.50;2;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n";
const char *kBatches = "/driver_api/v1/sales/batches";

class CloudRun : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        fake_.writeServiceFile(dir_ / "cloud-service.json");
        ASSERT_TRUE(morvane::cloud::SaveKey((dir_ / "cloud-private.pem").string(), enrolled_.key).ok());
    }
    // A resident driver of the enrolled device, the journal holding `documents` documents.
    void configureEnrolled(int documents) {
        configure({{"rulare", {{"rezident", true}}},
                   {"cloud", {{"active", true}, {"enrollmentUUID", kDeviceUuid}}}},
                  "datecs", {{"state", {{"journal", journalOf(documents)}, {"zNumber", 12}}}});
    }
    void control(json c) {
        c["devices"] = enrolled_.devices();
        fake_.control(c);
    }
    std::unique_ptr<Child> startDriver(std::vector<std::string> env = {}) {
        env.push_back("MORVANE_TEST_CLOUD_SERVICE=" + (dir_ / "cloud-service.json").string());
        return start({}, env);
    }
    std::vector<json> sent(const std::string &path) {
        std::vector<json> out;
        for (const auto &r : fake_.requests())
            if (r.path == path)
                out.push_back(r.json());
        return out;
    }
    template <class F>
    bool waitUntil(F done, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    void drop(const std::string &name) {
        std::filesystem::create_directories(dir_ / "bonuri");
        auto part = dir_ / "bonuri" / ("." + name + ".part");
        std::ofstream(part, std::ios::binary) << kReceipt;
        std::filesystem::rename(part, dir_ / "bonuri" / name);
    }
    // The messages of the driver's log, in order.
    std::vector<std::string> logMessages() {
        std::vector<std::string> out;
        std::istringstream lines(readFile(dir_ / "morvane.log"));
        for (std::string line; std::getline(lines, line);) {
            auto j = json::parse(line, nullptr, false);
            if (j.is_object())
                out.push_back(j.value("msg", ""));
        }
        return out;
    }
    size_t indexOf(const std::vector<std::string> &messages, const std::string &msg) {
        auto it = std::find(messages.begin(), messages.end(), msg);
        return it == messages.end() ? std::string::npos : size_t(it - messages.begin());
    }

    EnrolledDevice enrolled_;
    FakeCloud fake_{json{{"devices", enrolled_.devices()}}};
};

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
    ASSERT_TRUE(driver->waitForErr("A fost pornita scanarea directorului de bonuri")) << driver->err();
    drop("bon1.inp");
    ASSERT_TRUE(waitUntil([&] { return sim_->ledger("receipt_close").size() == 1; }, 20s));
    driver->signal(SIGTERM);
    ASSERT_EQ(driver->wait(30s), 0) << driver->err();
    EXPECT_THAT(readFile(dir_ / "morvane.log"),
                HasSubstr("\"msg\":\"Cloud nu poate porni\""));
    EXPECT_THAT(readFile(dir_ / "morvane.log"), HasSubstr("cheia Cloud nu poate fi citita: "));
    EXPECT_TRUE(fake_.requests().empty());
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
    // every minute; the first heartbeats and uploads fail.
    constexpr int kScale = 20;
    constexpr int kInitial = 4, kReceipts = 20;
    configureEnrolled(kInitial);
    control({{"heartbeat",
              {{"heartbeatSynIntervalInseconds", 5},
               {"pollingIntervalInSeconds", 15},
               {"fiscalMemoryIntervalInSeconds", 60}}},
             {"faults",
              {{{"kind", "drop"}, {"path", "/sales/batches"}, {"times", 2}},
               {{"kind", "error"}, {"path", "/heartbeat"}, {"status", 503}, {"times", 3}}}}});
    // The driver's own allocator keeps freed memory for a short while only, so that its RSS
    // shows what the driver holds.
    auto driver = startDriver({"MORVANE_TEST_CLOUD_TIME_SCALE=" + std::to_string(kScale),
                               "ASAN_OPTIONS=quarantine_size_mb=1"});
    ASSERT_TRUE(driver->waitForErr("A fost pornita scanarea directorului de bonuri")) << driver->err();
    long rssEarly = 0;
    for (int i = 0; i < kReceipts; ++i) {
        drop("bon" + std::to_string(i) + ".inp");
        std::this_thread::sleep_for(1500ms); // 30 s of the cloud's time between receipts
        if (i == kReceipts / 4)
            rssEarly = rssOf(driver->pid());
    }
    const uint64_t last = kInitial + kReceipts;
    ASSERT_TRUE(waitUntil([&] { return sim_->ledger("receipt_close").size() == size_t(kReceipts); },
                          30s));
    // Every document acknowledged: the cursor the fake gave back reached the last one.
    auto acknowledged = [&] {
        auto batches = sent(kBatches);
        return !batches.empty() &&
               batches.back()["receipts"].back()["documentNumber"].get<uint64_t>() == last;
    };
    ASSERT_TRUE(waitUntil(acknowledged, 30s)) << driver->err();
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
    // The journal went up while the shop printed, not only at the end.
    RecordProperty("batches", std::to_string(order.size()));
    EXPECT_GE(order.size(), 5u);
    EXPECT_GE(sent(kBatches).size(), order.size() + 2); // the two dropped attempts went again
    EXPECT_GE(sent("/driver_api/v1/heartbeat").size(), 60u);

    auto messages = logMessages();
    EXPECT_NE(indexOf(messages, "Cloud oprit."), std::string::npos);
    EXPECT_THAT(readFile(dir_ / "morvane.log"), Not(HasSubstr("Cloud: eroare interna")));
    RecordProperty("rss_kib_early", std::to_string(rssEarly));
    RecordProperty("rss_kib_late", std::to_string(rssLate));
    // Flat within what one more batch and the log's buffers may hold.
    EXPECT_LT(rssLate, rssEarly + 16 * 1024);
}

} // namespace
