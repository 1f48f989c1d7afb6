// The small rules of the cloud runtime, without network or device: the queues between tasks,
// the age of the ANAF state, the journal task's settings and acknowledgements of the cursor,
// the back-off, the busy log and the task dumps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud_test_support.h"
#include "manual_clock.h"
#include "morvane/cloud/heartbeat.h"
#include "morvane/cloud/journal_sync.h"
#include "morvane/device/memory_document.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using namespace morvane::cloud::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Checks the rules that the cloud tasks follow between their network and device calls, mostly with
// a ManualClock or explicit times, so that minutes and days pass without waiting. Mailbox and
// Trigger hand values to a task and wake it through a shared TaskWaker. The journal settings are
// tested as a chain, where the result of one call is the current state for the next. A
// RecordingLogger collects the lines that the tests count. This helper builds a heartbeat answer
// in which only the status, the journal interval and the cursor vary.
HeartbeatResponse outcome(std::string status, int64_t journalInterval, uint64_t cursor) {
    HeartbeatResponse r;
    r.status = std::move(status);
    r.heartbeatSynIntervalInseconds = 30;
    r.pollingIntervalInSeconds = 30;
    r.fiscalMemoryIntervalInSeconds = journalInterval;
    r.lastSyncCursor.documentNumber = cursor;
    return r;
}

// Both queues hold at most one item but treat a second one differently: the Mailbox replaces the
// old value, while the Trigger refuses the new one and offer returns false. Taking the item
// empties either of them.
TEST(TaskQueues, AReplacedOutcomeIsTheLatestAndAPendingTriggerAbsorbsAnother) {
    TaskWaker waker;
    Mailbox<HeartbeatResponse> outcomes(waker);
    outcomes.replace(outcome("active", 60, 1));
    outcomes.replace(outcome("active", 60, 2));
    EXPECT_EQ(outcomes.take()->lastSyncCursor.documentNumber, 2u);
    EXPECT_FALSE(outcomes.take().has_value());

    Trigger trigger(waker);
    EXPECT_TRUE(trigger.offer(Signal{}));
    EXPECT_FALSE(trigger.offer(Signal{}));
    EXPECT_TRUE(trigger.take().has_value());
    EXPECT_FALSE(trigger.take().has_value());
}

TEST(TaskQueues, AMessageEndsTheWaitOfItsTaskAtOnce) {
    ManualClock clock;
    TaskWaker waker;
    Mailbox<HeartbeatResponse> outcomes(waker);
    Context cloud = Context::WithCancel(Context::Background());
    // Without a deadline, only a message or the end of the context can finish this wait. If
    // neither worked, the join below would hang.
    std::thread task([&] { waker.wait(cloud, clock, kNoDeadline); });
    // The message must come after the thread has gone to sleep. Otherwise this would test the case
    // of a message before the wait, which follows below.
    ASSERT_TRUE(clock.awaitSleepers(1));
    outcomes.replace(outcome("active", 60, 1));
    task.join();
    // A message that came before the wait makes the next wait return at once.
    outcomes.replace(outcome("active", 60, 2));
    // This runs on the test's own thread, so nobody else could wake it: the waker must have
    // remembered the message.
    waker.wait(cloud, clock, kNoDeadline);
    // The end of the cloud ends any wait.
    std::thread late([&] { waker.wait(cloud, clock, kNoDeadline); });
    // The second outcome was never taken from the mailbox, yet this wait sleeps. The waker
    // remembers one wake-up, which the previous wait used up, and does not look at what the
    // mailbox holds. A task must therefore empty its queues after waking.
    ASSERT_TRUE(clock.awaitSleepers(1));
    cloud.cancel();
    late.join();
}

TEST(RuntimeState, TheAnafStateIsSentForADayWithItsAge) {
    ManualClock clock;
    LastAnafSync state;
    // Before the first set there is nothing to send.
    EXPECT_FALSE(state.get(clock.steadyNow()).has_value());
    AnafSync s;
    s.currentZ = 7;
    auto readAt = clock.steadyNow();
    state.set(readAt, s);
    // Ages are cut to whole seconds, so 1500ms gives 1. Exactly one day is still sent, one second
    // more is not, and a time before the reading gives 0 instead of a negative age.
    struct Case {
        Clock::Duration age;
        std::optional<int64_t> sent;
    } cases[] = {{0s, 0}, {1500ms, 1}, {86400s, 86400}, {86401s, std::nullopt}, {-5s, 0}};
    for (const auto &c : cases) {
        auto got = state.get(readAt + c.age);
        // This must stop the test on a mismatch, because the expected age is dereferenced below
        // whenever a state came back.
        ASSERT_EQ(got.has_value(), c.sent.has_value()) << c.age.count();
        if (got) {
            EXPECT_EQ(got->ageSeconds, *c.sent);
            EXPECT_EQ(got->currentZ, 7);
        }
    }
}

TEST(HeartbeatRules, TheBackOffAndTheLastGoodAnswer) {
    // The delay doubles between a floor of 5 s and a ceiling of 300 s: 149 s gives 298 s, and 200
    // s gives 300 s instead of 400 s. Below the floor it does not double, so 4 s gives 5 s and not
    // 8 s.
    struct Delay {
        Clock::Duration previous, next;
    } delays[] = {{0s, 5s},     {4s, 5s},     {5s, 10s},    {30s, 60s},
                  {149s, 298s}, {150s, 300s}, {200s, 300s}, {300s, 300s}};
    for (const auto &d : delays)
        EXPECT_EQ(nextCloudDelay(d.previous), d.next) << d.previous.count();

    ManualClock clock;
    auto good = outcome("active", 60, 5);
    auto at = clock.steadyNow();
    Error network("dial tcp: connection refused");
    // After a network error the last good status stays in force for ten minutes, with the 600th
    // second included. At 601 s, or when there never was a good answer, the status is empty.
    EXPECT_EQ(heartbeatStatusAfterError(network, at, at + 500s, good).status, "active");
    EXPECT_EQ(heartbeatStatusAfterError(network, at, at + 600s, good).status, "active");
    EXPECT_EQ(heartbeatStatusAfterError(network, at, at + 601s, good).status, "");
    EXPECT_EQ(heartbeatStatusAfterError(network, std::nullopt, at, std::nullopt).status, "");
    // Server errors, a request timeout (408) and too many requests (429) are worth another try.
    // Refusals such as 401, 403 and 404 are not, and neither is a clock_skew answer.
    struct Transient {
        int status;
        std::string code;
        bool transient;
    } errors[] = {{503, "x", true},           {500, "x", true},  {408, "x", true},
                  {429, "x", true},           {401, "x", false}, {403, "x", false},
                  {400, "clock_skew", false}, {404, "x", false}};
    for (const auto &e : errors) {
        // The HTTP error is first turned into a general Error, so the check must be able to find
        // the status inside it.
        Error err = HTTPError{e.status, e.code, "", std::nullopt}.toError();
        EXPECT_EQ(transientHeartbeatError(err), e.transient) << e.status << e.code;
    }
    // Both causes are wrapped, so they must be recognised below the added text. A clock skew is
    // not transient, an unsigned response is.
    EXPECT_FALSE(transientHeartbeatError(Error::wrap(ErrClockSkew, "verify cloud response")));
    EXPECT_TRUE(transientHeartbeatError(Error::wrap(ErrUnsignedResponse, "verify")));
}

TEST(JournalSettings, TheCursorNeverGoesBackAndTheTimerFollowsTheOutcome) {
    ManualClock clock;
    TaskTimer timer(clock);
    // An empty answer stands for the state before any heartbeat. Its status is not active, so the
    // first active outcome counts as a start.
    HeartbeatResponse none;
    // The first usable outcome starts the work at once.
    auto current = applyCloudJournalSettings(timer, none, outcome("active", 60, 10));
    EXPECT_EQ(timer.remaining(), 0s);
    // Stands in for the task, which arms its own wait. After 20 s, 40 s remain if the next call
    // leaves the timer alone; a restart would show 60 s.
    timer.arm(60s);
    // A lower server cursor does not move the task's own cursor back; the same interval leaves
    // the running wait alone.
    clock.advance(20s);
    current = applyCloudJournalSettings(timer, current, outcome("active", 60, 7));
    EXPECT_EQ(current.lastSyncCursor.documentNumber, 10u);
    EXPECT_EQ(timer.remaining(), 40s);
    // A new interval restarts the wait; a higher cursor is taken.
    current = applyCloudJournalSettings(timer, current, outcome("active", 120, 12));
    EXPECT_EQ(timer.remaining(), 120s);
    EXPECT_EQ(current.lastSyncCursor.documentNumber, 12u);
    // A pause stops the timer; the cursor survives it.
    current = applyCloudJournalSettings(timer, current, outcome("suspended", 120, 0));
    EXPECT_FALSE(timer.armed());
    EXPECT_EQ(current.lastSyncCursor.documentNumber, 12u);
    // Resuming after a pause makes the work due at once, although the interval is still 120 s. The
    // server's cursor of 0 does not reset the 12 already reached.
    current = applyCloudJournalSettings(timer, current, outcome("active", 120, 0));
    EXPECT_EQ(timer.remaining(), 0s);
    EXPECT_EQ(current.lastSyncCursor.documentNumber, 12u);
}

TEST(JournalSettings, ABatchTheServerAlreadyHoldsIsDropped) {
    RecordingLogger log;
    PendingBatch p;
    p.batch.batchUuid = "b1";
    p.batch.receipts.resize(2);
    p.batch.receipts[0].documentNumber = 11;
    p.batch.receipts[1].documentNumber = 12;
    // Cursor 11 covers only the first of the two documents, so the batch stays pending. It is
    // dropped once the cursor reaches its last document, 12, or passes it.
    EXPECT_TRUE(reconcileCloudBatch(p, Cursor{11}, log.logger).has_value());
    EXPECT_FALSE(reconcileCloudBatch(p, Cursor{12}, log.logger).has_value());
    EXPECT_FALSE(reconcileCloudBatch(p, Cursor{13}, log.logger).has_value());
    EXPECT_FALSE(reconcileCloudBatch(std::nullopt, Cursor{13}, log.logger).has_value());
    // One line each for cursors 12 and 13. The kept batch and the call without a batch log
    // nothing.
    EXPECT_EQ(log.log->countStarting("Cloud: lot b1 deja confirmat de server", "info"), 2u);
}

TEST(JournalSettings, ExpectedPostponementsAreQuiet) {
    // Wraps a cause in the detail of a failed journal read. The document number is fixed at 5,
    // since only the attempt, the last flag and the cause vary here.
    auto readError = [](int attempt, bool last, const Error &cause) {
        return Error::withDetail("TD", JournalReadError{5, attempt, last}, cause);
    };
    Error other("cloud: returned journal document has no protocol type");
    EXPECT_TRUE(quietJournalDelay(ErrDeviceBusy));
    // A read marked as last is quiet whatever its cause. Otherwise only a missing document is
    // quiet, at attempt 2 but no longer at 3. The same other error is not quiet at attempt 1, nor
    // without the read detail.
    EXPECT_TRUE(quietJournalDelay(readError(0, true, other)));
    EXPECT_TRUE(quietJournalDelay(readError(2, false, device::ErrMemoryDocumentMissing)));
    EXPECT_FALSE(quietJournalDelay(readError(3, false, device::ErrMemoryDocumentMissing)));
    EXPECT_FALSE(quietJournalDelay(readError(1, false, other)));
    EXPECT_FALSE(quietJournalDelay(other));
}

TEST(BusyLog, AFirstWarningAfterTwoMinutesThenEveryTenWithOneDumpPerBusyPeriod) {
    ManualClock clock;
    RecordingLogger log;
    int dumps = 0;
    // Replaces the real dump with a counter and a fixed name, so no file is written and the log
    // line can be checked exactly.
    deviceBusyLog busy(log.logger, clock, [&](SysTime) -> Result<std::string> {
        ++dumps;
        return std::string("morvane_blocaj_x.txt");
    });
    auto reason = [](SysTime) { return std::string("un bon asteapta in directorul de bonuri"); };
    auto t0 = clock.steadyNow();
    EXPECT_TRUE(busy.record(t0, reason));
    // record returns true while the busy period is shorter than two minutes and false from then
    // on, even when it writes no warning, as at 700 s.
    EXPECT_TRUE(busy.record(t0 + 119s, reason));
    EXPECT_EQ(log.log->countStarting("Cloud: casa este ocupata"), 0u);
    EXPECT_FALSE(busy.record(t0 + 120s, reason));
    // Only 580 s after the first warning, so nothing is logged. The next one is due at 720 s,
    // which is 120 s plus ten minutes, and reports 12m0s.
    EXPECT_FALSE(busy.record(t0 + 700s, reason));
    EXPECT_FALSE(busy.record(t0 + 720s, reason));
    EXPECT_EQ(
        log.log->countStarting("Cloud: casa este ocupata de 2m0s, jurnalul asteapta. Motiv: un bon "
                               "asteapta in directorul de bonuri",
                               "warn"),
        1u);
    EXPECT_EQ(log.log->countStarting("Cloud: casa este ocupata de 12m0s", "warn"), 1u);
    EXPECT_EQ(log.log->countStarting("Cloud: casa este ocupata"), 2u);
    EXPECT_EQ(dumps, 1);
    EXPECT_EQ(
        log.log->countStarting("Cloud: stivele sarcinilor au fost salvate in morvane_blocaj_x.txt"),
        1u);
    // The duration counts from the start of the busy period, not from the last warning: 730 s is
    // 12m10s.
    busy.clear(t0 + 730s);
    EXPECT_EQ(log.log->countStarting("Cloud: casa a fost eliberata dupa 12m10s", "warn"), 1u);
    // A new busy period writes a new dump; one that ends within two minutes logs nothing.
    EXPECT_TRUE(busy.record(t0 + 800s, reason));
    busy.clear(t0 + 850s);
    EXPECT_EQ(log.log->countStarting("Cloud: casa a fost eliberata"), 1u);
    EXPECT_TRUE(busy.record(t0 + 900s, reason));
    // Exactly 120 s after the start at 900 s. The second dump shows that clear also resets the
    // mark that a dump was already written.
    EXPECT_FALSE(busy.record(t0 + 1020s, reason));
    EXPECT_EQ(dumps, 2);
}

TEST(TaskDumps, OnlyTheThreeNewestRemainAndADumpOfTheSameSecondReplacesTheOther) {
    InTempDir dir;
    auto at = std::chrono::system_clock::now();
    std::vector<std::string> names;
    // The names carry the time to the second, so steps of one second give four different files.
    // The fourth dump pushes out the oldest.
    for (int i = 0; i < 4; ++i) {
        auto name = writeTaskDump(at + std::chrono::seconds(i));
        ASSERT_TRUE(name.ok()) << name.error().text();
        names.push_back(*name);
    }
    EXPECT_THAT(names[0], ::testing::MatchesRegex("morvane_blocaj_[0-9]{8}_[0-9]{6}\\.txt"));
    EXPECT_FALSE(std::filesystem::exists(names[0]));
    for (int i = 1; i < 4; ++i)
        EXPECT_TRUE(std::filesystem::exists(names[i])) << names[i];
    struct stat st = {};
    ASSERT_EQ(::stat(names[3].c_str(), &st), 0);
    // Only the owner may read and write the dump. The mask removes the file type bits from the
    // mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Every thread of the process is in it, this one by its name.
    std::ifstream in(names[3]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The blank after the number keeps a longer thread id that begins with the same digits from
    // matching.
    EXPECT_THAT(text, ::testing::HasSubstr("thread " + std::to_string(::gettid()) + " "));
    // The same second as the last dump of the loop, hence the same name. The count below must stay
    // at three: the file is replaced and no older dump is lost.
    auto again = writeTaskDump(at + 3s);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, names[3]);
    size_t count = 0;
    for (const auto &e : std::filesystem::directory_iterator("."))
        count += e.path().filename().string().rfind("morvane_blocaj_", 0) == 0;
    EXPECT_EQ(count, 3u);
}

} // namespace
