// The journal sync task against the simulated Datecs device and the fake cloud service: batches
// from the server's cursor, a document the device cannot read, the acknowledgements and the
// waits after failures, with the task's waits on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cloud_test_support.h"
#include "manual_clock.h"
#include "morvane/cloud/heartbeat.h"
#include "morvane/cloud/journal_sync.h"
#include "morvane/device/device_lock.h"
#include "morvane/testing/device/simulator_fixture.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using namespace morvane::cloud::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

json document(int type, int z, json extra = json::object()) {
    json d = {{"time", "02-03-26 10:00:00"},
              {"type", type},
              {"z", z},
              {"lines", {"DOCUMENT", "TIP " + std::to_string(type)}}};
    if (type == 1)
        d["records"] = {"S|PAINE|A|4.50|1|4.50", "P|0|4.50", "T|4.50"};
    d.update(extra);
    return d;
}

// 64 documents: Z 12 ends with its Z report at 5, document 7 has no type in its metadata (the
// driver cannot read it), Z 13 ends at 61.
json journalWithTwoZReports() {
    json docs = json::array();
    for (int n = 1; n <= 64; ++n) {
        int z = n <= 5 ? 12 : n <= 61 ? 13 : 14;
        if (n == 5 || n == 61)
            docs.push_back(document(2, z));
        else if (n == 4)
            docs.push_back(document(1, z, {{"receipt", 1}}));
        else if (n == 7)
            docs.push_back(document(4, z, {{"metadataFields", 4}}));
        else
            docs.push_back(document(4, z));
    }
    return {{"firstNumber", 1}, {"firstZ", 12}, {"documents", docs}};
}

HeartbeatResponse active(uint64_t cursor) {
    HeartbeatResponse r;
    r.status = "active";
    r.heartbeatSynIntervalInseconds = 30;
    r.pollingIntervalInSeconds = 30;
    r.fiscalMemoryIntervalInSeconds = 60;
    r.lastSyncCursor.documentNumber = cursor;
    return r;
}

std::vector<uint64_t> numbers(const json &batch) {
    std::vector<uint64_t> out;
    for (const auto &r : batch["receipts"])
        out.push_back(r["documentNumber"]);
    return out;
}

class JournalSync : public CloudServiceTest {
protected:
    void SetUp() override {
        cfg_ = DefaultConfig();
        cfg_.Rulare->Rezident = true;
        cfg_.Rulare->DirectorBonuri = (dir_.path() / "bonuri").string();
        cfg_.Echipament->Port = sim_.settings.port;
        ASSERT_TRUE(cfg_.ValidateConfig().ok());
        sim_.timings.writePause = 1ms;
        sim_.timings.attemptTick = 1ms;
        sim_.timings.readTick = 1ms;
    }
    void journal(const json &j) {
        auto set = sim_.sim->setState({{"journal", j}});
        ASSERT_TRUE(set.ok()) << set.error().text();
    }
    std::shared_ptr<CloudDevice> adapter() {
        return std::make_shared<CloudDevice>(sim_.open(), info_, cfg_, clock_);
    }
    // The batches the fake received, in order.
    std::vector<json> batches() { return fake_.bodiesSentTo("/driver_api/v1/sales/batches"); }

    InTempDir dir_;
    device::testing::SimulatorFixture sim_{device::DeviceFamily::Datecs, true};
    Config cfg_;
    device::DeviceInformation info_;
    ManualClock clock_;
    TaskWaker waker_;
    Mailbox<HeartbeatResponse> outcomes_{waker_};
    TaskWaker archiveWaker_;
    Trigger zReport_{archiveWaker_};
};

TEST_F(JournalSync, FromTheServersCursorAcrossTwoZReportsAndADocumentTheDeviceCannotRead) {
    journal(journalWithTwoZReports());
    auto device = adapter();
    Context cloud = Context::WithCancel(Context::Background());
    clock_.autoAdvance(1);
    std::thread task([&] {
        syncCloudJournal(cloud, client_, *device, outcomes_, zReport_, log_.logger, clock_);
    });
    outcomes_.replace(active(2));
    // The waits between the reads (the task may have waited for its first outcome): the last
    // one is the journal interval after a read that found nothing new.
    auto waits = [&] {
        std::vector<Clock::Duration> out;
        for (auto d : clock_.sleeps())
            if (d < ManualClock::kForever)
                out.push_back(d);
        return out;
    };
    for (int i = 0; i < 600 && waits().size() < 6; ++i)
        std::this_thread::sleep_for(50ms);
    cloud.cancel();
    task.join();

    auto sent = batches();
    ASSERT_EQ(sent.size(), 3u);
    std::vector<uint64_t> first = numbers(sent[0]), second = numbers(sent[1]),
                          third = numbers(sent[2]);
    // The batch stops before the failing document; three batches later the document goes as
    // unreadable with the next 49; every document goes once, in order.
    EXPECT_THAT(first, ElementsAre(3, 4, 5, 6));
    EXPECT_EQ(second.size(), 50u);
    EXPECT_EQ(second.front(), 7u);
    EXPECT_EQ(third.front(), 57u);
    EXPECT_EQ(sent[0]["previousCursor"]["documentNumber"], 2);
    EXPECT_EQ(sent[1]["previousCursor"]["documentNumber"], 6);
    EXPECT_EQ(sent[2]["previousCursor"]["documentNumber"], 56);
    json unreadable = sent[1]["receipts"][0];
    EXPECT_EQ(unreadable["documentKind"], 8);
    EXPECT_EQ(unreadable["readError"], "cloud: returned journal document has no protocol type");
    EXPECT_EQ(sent[0]["receipts"][2]["documentKind"], 2);
    EXPECT_EQ(sent[0]["receipts"][1]["structuredRecordsBase64"].size(), 3u);
    EXPECT_EQ(sent[0]["vatSnapshot"].size(), 7u);
    // Two failed batches, one per journal interval, before the third counts it unreadable.
    EXPECT_EQ(log_.log->countStarting(
                  "Cloud: extragerea jurnalului a fost amanata cu 1m0s: TD 7, incercarea ", "warn"),
              2u);
    EXPECT_EQ(log_.log->countStarting(
                  "Cloud: TD 7 nu a putut fi citit si se trimite ca document necitit: "
                  "cloud: returned journal document has no protocol type",
                  "error"),
              1u);
    EXPECT_EQ(log_.log->countStarting("Cloud: lot ", "info"), 3u);
    // Both batches with a Z report asked for an archive turn; the trigger holds one.
    EXPECT_TRUE(zReport_.take().has_value());
    auto all = waits();
    ASSERT_GE(all.size(), 6u);
    EXPECT_THAT(std::vector<Clock::Duration>(all.begin(), all.begin() + 6),
                ElementsAre(1s, 60s, 60s, 1s, 1s, 60s));
}

class JournalTick : public JournalSync {
protected:
    void SetUp() override {
        JournalSync::SetUp();
        json docs = json::array();
        for (int n = 1; n <= 4; ++n)
            docs.push_back(document(4, 12));
        journal({{"firstNumber", 1}, {"firstZ", 12}, {"documents", docs}});
        device_ = adapter();
        sync_.emplace(client_, *device_, timer_, zReport_, log_.logger, clock_);
    }
    // One turn of the journal timer; gives the wait it armed.
    Clock::Duration tick() {
        pending_ = sync_->tick(Context::Background(), std::move(pending_), settings_);
        return timer_.remaining();
    }

    std::shared_ptr<CloudDevice> device_;
    TaskTimer timer_{clock_};
    std::optional<cloudJournalSync> sync_;
    std::optional<PendingBatch> pending_;
    HeartbeatResponse settings_ = active(1);
};

TEST_F(JournalTick, AFailedUploadGoesAgainUnchangedAfterFiveTenAndTwentySeconds) {
    fake_.control({{"devices", enrolled_.devices()},
                   {"faults", {{{"kind", "drop"}, {"path", "/sales/batches"}, {"times", 3}}}}});
    std::vector<Clock::Duration> waits;
    for (int i = 0; i < 4; ++i)
        waits.push_back(tick());
    EXPECT_THAT(waits, ElementsAre(5s, 10s, 20s, 1s));
    auto sent = batches();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto &b : sent) {
        EXPECT_EQ(b, sent[0]);
        EXPECT_THAT(numbers(b), ElementsAre(2, 3, 4));
    }
    EXPECT_EQ(settings_.lastSyncCursor.documentNumber, 4u);
    // Nothing new: the next read comes after the journal interval.
    EXPECT_EQ(tick(), 60s);
    EXPECT_EQ(batches().size(), 4u);
    EXPECT_FALSE(zReport_.take().has_value());
}

TEST_F(JournalTick, TheCursorMovesOnlyOnAnAcknowledgementOfTheWholeBatch) {
    // An acknowledgement one document short is not trusted: the batch goes again after the
    // journal interval.
    fake_.control(
        {{"devices", enrolled_.devices()},
         {"faults",
          {{{"kind", "answer"},
            {"path", "/sales/batches"},
            {"body", {{"batchUuid", "other"}, {"lastSyncCursor", {{"documentNumber", 4}}}}}},
           {{"kind", "answer"},
            {"path", "/sales/batches"},
            {"body", {{"batchUuid", ""}, {"lastSyncCursor", {{"documentNumber", 3}}}}}}}}});
    EXPECT_EQ(tick(), 60s);
    EXPECT_EQ(tick(), 60s);
    EXPECT_EQ(settings_.lastSyncCursor.documentNumber, 1u);
    EXPECT_EQ(log_.log->countStarting("Cloud: confirmare invalida pentru lot ", "info"), 2u);
    // The third answer is the fake's own: same batch, now confirmed.
    EXPECT_EQ(tick(), 1s);
    EXPECT_EQ(settings_.lastSyncCursor.documentNumber, 4u);
    auto sent = batches();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2]["batchUuid"], sent[0]["batchUuid"]);
}

TEST_F(JournalTick, ACursorConflictRestartsFromTheServersCursorFiveSecondsLater) {
    fake_.control({{"devices", enrolled_.devices()},
                   {"faults",
                    {{{"kind", "error"},
                      {"path", "/sales/batches"},
                      {"status", 409},
                      {"code", "cursor_conflict"},
                      {"acknowledgement",
                       {{"batchUuid", "x"}, {"lastSyncCursor", {{"documentNumber", 3}}}}}}}}});
    EXPECT_EQ(tick(), 5s);
    EXPECT_FALSE(pending_.has_value());
    EXPECT_EQ(settings_.lastSyncCursor.documentNumber, 3u);
    EXPECT_EQ(tick(), 1s);
    auto sent = batches();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_THAT(numbers(sent[1]), ElementsAre(4));
    EXPECT_NE(sent[1]["batchUuid"], sent[0]["batchUuid"]);
}

TEST_F(JournalTick, ABusyDeviceIsAskedAgainAfterFifteenSeconds) {
    {
        LockFile held(device::kDeviceLockFile);
        ASSERT_TRUE(*held.tryLock());
        EXPECT_EQ(tick(), 15s);
        // A local user waiting for the device counts the same.
    }
    auto waiting = device::WaitForDevice();
    EXPECT_EQ(tick(), 15s);
    waiting();
    EXPECT_EQ(log_.log->countStarting("Cloud: extragerea jurnalului a fost amanata cu 15s: "
                                      "device: fiscal device is busy",
                                      "debug"),
              2u);
    EXPECT_TRUE(batches().empty());
    EXPECT_EQ(tick(), 1s);
    EXPECT_EQ(batches().size(), 1u);
}

} // namespace
