// The heartbeat task against the fake cloud service, its waits on a manual clock: the pacing the
// server sets, the back-off after failures, the last good answer kept through short outages,
// the pause on refusals and on clock skew, the warnings, the refused ANAF part and the end of
// the cloud when the server refuses the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_test_support.h"
#include "manual_clock.h"
#include "morvane/cloud/heartbeat.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using namespace morvane::cloud::testing;
using ::testing::ElementsAre;
using Duration = Clock::Duration;

Device description() {
    return Device{"DT100001",          "datecs | DP-25X", "1.00",  "01Jan26", "2026-03-05T07:08:09",
                  "05-03-26 07:08:09", "2.0.1",           "linux", "resident"};
}

json fault(const std::string &kind, json extra = json::object(), int times = 1) {
    json f = {{"kind", kind}, {"path", "/heartbeat"}, {"times", times}};
    if (extra.is_object())
        f.update(extra);
    return f;
}

// One heartbeat task on a manual clock against the fake; the test lets it go one request at a
// time.
class HeartbeatTask {
public:
    explicit HeartbeatTask(json control = json::object()) : fake_(withDevice(std::move(control))) {
        client_ = device_.client(fake_);
    }
    ~HeartbeatTask() {
        cloud_.cancel();
        if (task_.joinable())
            task_.join();
    }

    // Starts the task; it returns once the first heartbeat (sent at once) is done.
    void start() {
        // As the launch does: the clock read at the driver's start until the clock task reads.
        deviceClock_.set(description().currentDateTime, description().currentDateTimeRaw);
        task_ = std::thread([this] {
            syncCloudHeartbeat(HeartbeatInputs{cloud_,
                                               *client_,
                                               deviceClock_,
                                               anaf_,
                                               {&journal_, &commands_, &archive_},
                                               HeartbeatRequest{description(), std::nullopt},
                                               log_.logger,
                                               clock_,
                                               "suport@morvane.test"});
            ended_ = true;
        });
        settle();
    }
    // Lets the next heartbeat go; gives the wait before it.
    Duration beat() {
        Duration d = clock_.step();
        settle();
        return d;
    }
    // The status of the outcome handed on last ("" for the pause outcome); every queue holds
    // the same.
    std::string outcome() {
        auto j = journal_.take(), c = commands_.take(), a = archive_.take();
        EXPECT_TRUE(j && c && a);
        if (!j || !c || !a)
            return "<none>";
        EXPECT_EQ(j->status, c->status);
        EXPECT_EQ(j->status, a->status);
        if (j->status.empty()) {
            EXPECT_FALSE(j->ValidIntervals());
        }
        return j->status;
    }
    std::vector<CloudRequest> heartbeats() const { return fake_.requests(); }

    // New answers and faults of the fake, which keeps knowing the task's device.
    void control(json c) { fake_.control(withDevice(std::move(c))); }
    LogRecorder &log() { return *log_.log; }
    ManualClock &clock() { return clock_; }
    LastAnafSync &anaf() { return anaf_; }
    bool ended() const { return ended_; }

private:
    json withDevice(json control) {
        control["devices"] = device_.devices();
        return control;
    }
    // Until the task sleeps again or has ended.
    void settle() {
        for (int i = 0; i < 3000 && !ended_; ++i)
            if (clock_.awaitSleepers(1, std::chrono::milliseconds(10)))
                return;
    }

    EnrolledDevice device_;
    FakeCloud fake_;
    std::shared_ptr<Client> client_;
    ManualClock clock_;
    TaskWaker w1_, w2_, w3_;
    Mailbox<HeartbeatResponse> journal_{w1_}, commands_{w2_}, archive_{w3_};
    DeviceClock deviceClock_;
    LastAnafSync anaf_;
    RecordingLogger log_;
    Context cloud_ = Context::WithCancel(Context::Background());
    std::atomic<bool> ended_{false};
    std::thread task_;
};

using namespace std::chrono_literals;

TEST(Heartbeat, FailuresFromTheStartAreRetriedAfterFiveSecondsDoublingUpToFiveMinutes) {
    HeartbeatTask hb(json{{"faults", {fault("error", {{"status", 503}, {"code", "x"}}, 8)}}});
    hb.start();
    EXPECT_EQ(hb.outcome(), "");
    std::vector<Duration> waits;
    for (int i = 0; i < 8; ++i) {
        waits.push_back(hb.beat());
        EXPECT_EQ(hb.outcome(), i < 7 ? "" : "active") << i;
    }
    EXPECT_THAT(waits, ElementsAre(5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s));
    // The server's interval paces the heartbeat from then on.
    EXPECT_EQ(hb.beat(), 30s);
    EXPECT_EQ(hb.heartbeats().size(), 10u);
    EXPECT_EQ(hb.log().countStarting("Cloud: heartbeat nereusit: cloud HTTP 503 (x)", "info"), 8u);
}

TEST(Heartbeat, TransientFailuresHandOnTheLastGoodAnswerForTenMinutes) {
    HeartbeatTask hb;
    hb.start();
    EXPECT_EQ(hb.outcome(), "active");
    hb.control({{"faults", {fault("drop", {}, -1)}}});
    std::vector<Duration> waits;
    std::vector<std::string> outcomes;
    for (int i = 0; i < 5; ++i) {
        waits.push_back(hb.beat());
        outcomes.push_back(hb.outcome());
    }
    // Failures at 30, 90, 210 and 450 s after the last good answer keep it; at 750 s it is too
    // old and the consumers pause.
    EXPECT_THAT(waits, ElementsAre(30s, 60s, 120s, 240s, 300s));
    EXPECT_THAT(outcomes, ElementsAre("active", "active", "active", "active", ""));
}

TEST(Heartbeat, RefusalsAndClockSkewPauseTheConsumersAtOnceWhileServerErrorsDoNot) {
    struct Case {
        json fault;
        std::string outcome;
        std::string level;
    } cases[] = {
        {fault("error", {{"status", 401}, {"code", "invalid_signature"}}), "", "info"},
        {fault("error", {{"status", 403}, {"code", "forbidden"}}), "", "info"},
        {fault("error", {{"status", 400}, {"code", "bad_request"}}), "", "info"},
        // The client asks once more after a clock-skew refusal; the second refusal stands.
        {fault("error", {{"status", 400}, {"code", "clock_skew"}}, 2), "", "error"},
        {fault("timestamp", {{"shift", -400}}), "", "error"},
        {fault("error", {{"status", 503}, {"code", "storage_unavailable"}}), "active", "info"},
        {fault("error", {{"status", 429}, {"code", "rate_limited"}}), "active", "info"},
        {fault("too_many_requests"), "active", "info"},
        {fault("unsigned"), "active", "info"},
    };
    for (const auto &c : cases) {
        HeartbeatTask hb;
        hb.start();
        ASSERT_EQ(hb.outcome(), "active");
        hb.control({{"faults", {c.fault}}});
        hb.beat();
        EXPECT_EQ(hb.outcome(), c.outcome) << c.fault.dump();
        EXPECT_EQ(hb.log().countStarting("Cloud: heartbeat nereusit: ", c.level), 1u)
            << c.fault.dump();
    }
}

TEST(Heartbeat, UnsignedAnswersAreReportedAtMostOnceAnHour) {
    HeartbeatTask hb(json{{"faults", {fault("unsigned", {}, -1)}}});
    const std::string warning = "Cloud: raspunsurile serverului Cloud nu au semnatura asteptata; "
                                "Cloud nu poate comunica. Contactati suport@morvane.test.";
    hb.start();
    Duration elapsed{};
    std::vector<Duration> warnedAt;
    size_t warnings = 0;
    while (elapsed < 4000s) {
        if (hb.log().countStarting(warning, "error") != warnings) {
            warnings = hb.log().countStarting(warning, "error");
            warnedAt.push_back(elapsed);
        }
        elapsed += hb.beat();
    }
    // At the first failure, then at the first failure an hour or more later (315 s + 11 x 300 s).
    EXPECT_THAT(warnedAt, ElementsAre(0s, 3615s));
    EXPECT_EQ(hb.log().countStarting(warning), 2u);
}

TEST(Heartbeat, TheServerRefusingTheDeviceEndsTheTask) {
    struct Case {
        json fault;
        std::string record, level;
    } cases[] = {
        {fault("error", {{"status", 404}, {"code", "not_found"}}),
         "Cloud oprit: dispozitivul nu exista sau nu este activ. Reactivati dispozitivul si "
         "reporniti driverul pentru reluare.",
         "info"},
        {fault("error", {{"status", 403}, {"code", "device_unknown"}}),
         "Cloud oprit: seria casei conectate diferă de seria înrolată în Cloud. Dacă ați înlocuit "
         "casa, înrolați casa nouă din contul web (Cloud → Dispozitive) și reporniți driverul.",
         "error"},
    };
    for (const auto &c : cases) {
        HeartbeatTask hb(json{{"faults", {c.fault}}});
        hb.start();
        EXPECT_TRUE(hb.ended()) << c.fault.dump();
        EXPECT_EQ(hb.log().countStarting(c.record, c.level), 1u) << c.fault.dump();
        EXPECT_EQ(hb.log().countStarting("Cloud: heartbeat nereusit"), 0u);
    }
}

TEST(Heartbeat, ARefusedAnafPartIsDroppedForTheRestOfTheRun) {
    HeartbeatTask hb(
        json{{"faults", {fault("error", {{"status", 400}, {"code", "invalid_heartbeat"}})}}});
    AnafSync sync;
    sync.lastSyncZ = 11;
    sync.currentZ = 12;
    sync.sent = true;
    hb.anaf().set(hb.clock().steadyNow() - 30s, sync);
    hb.start();
    EXPECT_EQ(hb.outcome(), "active");
    hb.beat();
    auto requests = hb.heartbeats();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].json()["anaf"]["currentZ"], 12);
    EXPECT_EQ(requests[0].json()["anaf"]["ageSeconds"], 30);
    EXPECT_FALSE(requests[1].json().contains("anaf"));
    EXPECT_FALSE(requests[2].json().contains("anaf"));
    EXPECT_EQ(requests[0].json()["device"]["currentDateTime"], "2026-03-05T07:08:09");
    EXPECT_EQ(
        hb.log().countStarting("Cloud: serverul nu accepta starea ANAF, heartbeat-ul se trimite "
                               "fara ea",
                               "warn"),
        1u);
}

TEST(Heartbeat, InvalidIntervalsPauseTheConsumersForAMinute) {
    HeartbeatTask hb(json{{"heartbeat", {{"pollingIntervalInSeconds", 14}}}});
    hb.start();
    EXPECT_EQ(hb.outcome(), "");
    EXPECT_EQ(hb.log().countStarting("Cloud: serverul a returnat intervale invalide", "warn"), 1u);
    EXPECT_EQ(hb.beat(), 60s);
    // An answer that is not "active" but has valid intervals is handed on as it is.
    hb.control({{"heartbeat", {{"status", "suspended"}}}});
    hb.beat();
    EXPECT_EQ(hb.outcome(), "suspended");
    EXPECT_EQ(hb.beat(), 30s);
}

TEST(Heartbeat, AComputerClockOffTheServersIsWarnedAboutHourly) {
    HeartbeatTask hb(
        json{{"clockOffset", 125}, {"heartbeat", {{"heartbeatSynIntervalInseconds", 600}}}});
    hb.start();
    // The offset is learnt to the second, give or take the time an answer takes.
    const std::string warning = "Cloud: Ceasul calculatorului este cu 2m";
    EXPECT_EQ(hb.log().countStarting(warning, "warn"), 1u);
    Duration elapsed{};
    while (elapsed < 3600s)
        elapsed += hb.beat();
    EXPECT_EQ(hb.log().countStarting(warning, "warn"), 2u);
}

} // namespace
