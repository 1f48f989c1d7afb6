// The claim of remote commands, the delivery of their results and the command task's polling,
// against the fake cloud service, with the waits on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_test_support.h"
#include "fake_handlers.h"
#include "manual_clock.h"
#include "morvane/cloud/commands.h"
#include "morvane/config/config.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using namespace morvane::cloud::testing;
using namespace std::chrono_literals;
using morvane::testing::CommandResultRequest;

const char *kClaim = "/driver_api/v1/commands/claim";

// Pads n to twelve digits, so uuidOf(4) ends in 000000000004. The prefix is 24 characters and the
// whole text 36, which fits the buffer with its end mark.
std::string uuidOf(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "9d8e7f6a-0000-4000-8000-%012d", n);
    return buf;
}

// The attempt identifier is derived from the command's number: command 2 has attempt uuidOf(102).
// Command numbers must stay below 100, or a command could share an identifier with another one's
// attempt.
json commandJson(int n, std::string type = "device_status", int version = 1) {
    return {{"uuid", uuidOf(n)},
            {"attemptUuid", uuidOf(100 + n)},
            {"attemptNumber", 1},
            {"command_type", type},
            {"contentVersion", version}};
}

class CommandExchange : public CloudServiceTest {
protected:
    // Compares the whole path and adds the comparison's 0 or 1, over the requests the fake has
    // recorded since the test began.
    size_t count(const std::string &path) {
        size_t n = 0;
        for (const auto &r : fake_.requests())
            n += r.path == path;
        return n;
    }
    std::vector<CommandResultRequest> results() { return fake_.commandResults(); }
    // Polls on the real clock, not on clock_, and gives up silently after 10 s, so the caller has
    // to check the condition again itself.
    template <class F> void waitFor(F done) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }

    // The code under test reads the time and sleeps on this clock. Unless a test advances it or
    // turns on autoAdvance, its time stands still.
    ManualClock clock_;
};

TEST_F(CommandExchange, AClaimKeepsTheValidCommandsAndAnswersTheRefusedOnesAtOnce) {
    // Four commands, one per path: 1 has a malformed attempt identifier, 2 an unknown type, 3 a
    // known type with content version 2, and 4 is valid.
    json bad = commandJson(1);
    bad["attemptUuid"] = "nu-e-uuid";
    fake_.control(
        {{"devices", enrolled_.devices()},
         {"commands",
          {bad, commandJson(2, "raport_y"), commandJson(3, "raport_x", 2), commandJson(4)}}});
    auto commands = PollCommands(Context::Background(), *client_, log_.logger, clock_);
    ASSERT_TRUE(commands.ok()) << commands.error().text();
    ASSERT_EQ(commands->size(), 1u);
    EXPECT_EQ((*commands)[0].uuid, uuidOf(4));
    // Exact equality works because nothing moves the manual clock in this test.
    EXPECT_EQ((*commands)[0].ClaimedAt, clock_.systemNow());
    // The logged number is what the server handed out, refused commands included, not the one
    // command that is kept.
    EXPECT_EQ(log_.log->countStarting("Cloud: 4 comenzi primite"), 1u);
    EXPECT_EQ(log_.log->countStarting("Cloud: identificator comanda invalid"), 1u);
    // The refused commands are answered, the one with a bad identifier is not.
    auto sent = results();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].uuid, uuidOf(2));
    // The whole body is compared, so an extra or missing field fails too; responseBase64 must be
    // present as an explicit null.
    EXPECT_EQ(sent[0].body, json({{"attemptUuid", uuidOf(102)},
                                  {"executed", false},
                                  {"success", false},
                                  {"error", "unsupported_command"},
                                  {"responseBase64", nullptr}}));
    EXPECT_EQ(sent[1].uuid, uuidOf(3));
    EXPECT_EQ(sent[1].body["error"], "unsupported_command");
}

TEST_F(CommandExchange, MoreThanFiveCommandsFailTheWholeClaim) {
    json six = json::array();
    // Each of these alone would be answered with unsupported_command. That no result is sent shows
    // the batch size is checked before any single command is looked at.
    for (int i = 1; i <= 6; ++i)
        six.push_back(commandJson(i, "raport_y"));
    fake_.control({{"devices", enrolled_.devices()}, {"commands", six}});
    auto commands = PollCommands(Context::Background(), *client_, log_.logger, clock_);
    ASSERT_FALSE(commands.ok());
    EXPECT_EQ(commands.error().text(), "serverul a returnat prea multe comenzi");
    EXPECT_TRUE(results().empty());

    fake_.control({{"devices", enrolled_.devices()}});
    auto none = PollCommands(Context::Background(), *client_, log_.logger, clock_);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // An empty claim is a success that leaves no line in the log, so idle polling does not fill
    // it.
    EXPECT_EQ(log_.log->countStarting("Cloud: 0 comenzi primite"), 0u);
}

TEST_F(CommandExchange, AResultIsRetriedUntilTheServerConfirmsRefusesOrItsTimeIsOver) {
    CommandResult r;
    r.attemptUuid = uuidOf(101);
    r.executed = r.success = true;
    // The limit is a point in time on the manual clock, not a number of tries.
    auto resultBy = clock_.systemNow() + 3min;
    // SendCommandResult sleeps on this very thread, so no one else could advance the clock for it.
    clock_.autoAdvance(1);
    struct Case {
        std::string name;
        json fault;
        // Uploads expected, failed ones included: always one more than the pauses. A fault without
        // "times" hits one request only, so a wrong retry after the 404 or 400 would be confirmed
        // and show up as a second upload.
        size_t sent;
        std::vector<Clock::Duration> pauses;
    } cases[] = {
        {"refused for good", {{"kind", "error"}, {"status", 404}, {"code", "not_found"}}, 1, {}},
        {"bad request", {{"kind", "error"}, {"status", 400}, {"code", "invalid"}}, 1, {}},
        // 5 + 10 + 20 + 40 + 60 s, and the next pause would end after the result limit.
        {"server error",
         {{"kind", "error"}, {"status", 500}, {"code", "x"}, {"times", -1}},
         6,
         {5s, 10s, 20s, 40s, 60s}},
        {"rate limited then confirmed",
         {{"kind", "too_many_requests"}, {"times", 2}},
         3,
         {5s, 10s}},
        {"timeout answer then confirmed",
         {{"kind", "error"}, {"status", 408}, {"code", "t"}},
         2,
         {5s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        // The star stands for the command's identifier in the path.
        fault["path"] = "/commands/*/status";
        fake_.control({{"devices", enrolled_.devices()}, {"faults", {fault}}});
        // Results and sleeps pile up over the cases, so each case is measured from the counts
        // taken before it.
        size_t before = results().size();
        size_t sleepsBefore = clock_.sleeps().size();
        SendCommandResult(Context::Background(), *client_, uuidOf(1), resultBy, r, log_.logger,
                          clock_);
        EXPECT_EQ(results().size() - before, c.sent);
        auto sleeps = clock_.sleeps();
        EXPECT_EQ(std::vector<Clock::Duration>(sleeps.begin() + long(sleepsBefore), sleeps.end()),
                  c.pauses);
        // The pauses moved the clock, by 135 s in the server error case, so the next case needs a
        // fresh limit. In that case another 60 s would have ended at 195 s, past the 180 s
        // allowed.
        resultBy = clock_.systemNow() + 3min;
    }
    // Counted over all cases: only the server error case runs out of time, after its six uploads.
    EXPECT_EQ(log_.log->countStarting("Cloud: rezultatul comenzii " + uuidOf(1) +
                                      " nu a fost confirmat dupa 6 incercari: "),
              1u);
}

// The command task's polling: no claim before a usable heartbeat outcome, the first one makes
// it claim at once, a new polling interval restarts the wait.
TEST_F(CommandExchange, TheTaskClaimsOnlyWhileTheHeartbeatOutcomeIsUsable) {
    InTempDir dir;
    Config cfg = DefaultConfig();
    cfg.Rulare->Embedded = true;
    cfg.Rulare->Rezident = false;
    TaskWaker waker;
    Mailbox<HeartbeatResponse> outcomes(waker);
    TaskWaker anafWaker;
    Trigger anaf(anafWaker);
    Context cloud = Context::WithCancel(Context::Background());
    auto slot = std::make_shared<CloudCommandSlot>();
    // No handlers are given, since the fake has no commands to hand out here and only the claims
    // are counted.
    CommandTaskInputs in{cloud, client_, outcomes, nullptr, cfg, slot, anaf, log_.logger, clock_};
    // The task uses this test's locals by reference, so it must be joined before they go. Checks
    // before the join are EXPECTs: an ASSERT would leave the test with the thread still joinable,
    // which ends the process.
    std::thread task([&] { syncCloudCommands(in); });

    // The claims so far once the task sleeps again; a claim that should not come has had its
    // chance.
    auto claimsWhenAsleep = [&](size_t expected) {
        waitFor([&] { return count(kClaim) >= expected; });
        std::this_thread::sleep_for(100ms);
        // The task must be asleep before the caller advances the clock; otherwise the advance
        // could pass before the wait begins, and the wait would count from the later time.
        EXPECT_TRUE(clock_.awaitSleepers(1));
        return count(kClaim);
    };
    EXPECT_EQ(claimsWhenAsleep(0), 0u);
    clock_.advance(1h);
    EXPECT_EQ(claimsWhenAsleep(0), 0u);

    HeartbeatResponse usable;
    usable.status = "active";
    usable.heartbeatSynIntervalInseconds = 30;
    usable.pollingIntervalInSeconds = 30;
    usable.fiscalMemoryIntervalInSeconds = 60;
    outcomes.replace(usable);
    EXPECT_EQ(claimsWhenAsleep(1), 1u);
    clock_.advance(29s);
    EXPECT_EQ(claimsWhenAsleep(1), 1u);
    // The same interval again leaves the wait alone; a new one restarts it.
    outcomes.replace(usable);
    EXPECT_EQ(claimsWhenAsleep(1), 1u);
    // 29 + 1 s reaches the 30 s interval. Had the repeated outcome restarted the wait, this claim
    // would not come yet.
    clock_.advance(1s);
    EXPECT_EQ(claimsWhenAsleep(2), 2u);
    usable.pollingIntervalInSeconds = 60;
    outcomes.replace(usable);
    // Unlike the first usable outcome, a changed interval brings no claim at once; the next one
    // comes 60 s after the change.
    EXPECT_EQ(claimsWhenAsleep(2), 2u);
    clock_.advance(59s);
    EXPECT_EQ(claimsWhenAsleep(2), 2u);
    clock_.advance(1s);
    EXPECT_EQ(claimsWhenAsleep(3), 3u);
    cloud.cancel();
    task.join();
}

// One claimed batch run by the command task itself.
class CommandBatch : public CommandExchange {
protected:
    void use(bool embedded) {
        cfg_.Rulare->Embedded = embedded;
        cfg_.Rulare->Rezident = !embedded;
        cfg_.Rulare->DirectorBonuri = (dir_.path() / "bonuri").string();
        std::filesystem::create_directories(dir_.path() / "bonuri");
        std::filesystem::create_directories(cfg_.GetResponseReceiptsDir());
    }
    // Claims and runs one batch on the calling thread. Each call builds a new runner, so only the
    // slot, the folders and the fixture's other members carry over to the next batch.
    void runBatch() {
        CommandTaskInputs in{cloud_, client_, outcomes_,   handlers_, cfg_,
                             slot_,  anaf_,   log_.logger, clock_};
        CommandRunner(in).processCloudCommands();
    }

    InTempDir dir_;
    Config cfg_ = DefaultConfig();
    // Declared before the mailbox and the trigger, which are constructed with these wakers.
    TaskWaker waker_, anafWaker_;
    Mailbox<HeartbeatResponse> outcomes_{waker_};
    Trigger anaf_{anafWaker_};
    Context cloud_ = Context::WithCancel(Context::Background());
    std::shared_ptr<CloudCommandSlot> slot_ = std::make_shared<CloudCommandSlot>();
    std::shared_ptr<FakeHandlers> handlers_ = std::make_shared<FakeHandlers>();
};

TEST_F(CommandBatch, AStopDuringTheFirstOfThreeCommandsLeavesTheOtherTwoUnanswered) {
    use(true);
    fake_.control(
        {{"devices", enrolled_.devices()},
         {"commands", {commandJson(1, "raport_z"), commandJson(2, "raport_x"), commandJson(3)}}});
    handlers_->reply = [&](http::ResponseWriter &w, http::Request &) {
        cloud_.cancel(); // the driver is asked to stop while the device works
        (void)w.Write(R"({"success":true})");
    };
    runBatch();
    EXPECT_EQ(handlers_->seen.size(), 1u);
    auto sent = results();
    // The result of the command already on the device is still delivered although cloud_ is
    // cancelled; commands 2 and 3 reach neither the handlers nor the server.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].uuid, uuidOf(1));
    EXPECT_TRUE(sent[0].body["executed"].get<bool>());
    EXPECT_EQ(commandsInFlight().load(), 0);
    // A successful Z report asks for a fresh ANAF read.
    EXPECT_TRUE(anaf_.take().has_value());
}

TEST_F(CommandBatch, AResidentFileNotTakenInTimeIsWithdrawnAndRunsAtTheNextClaim) {
    use(false);
    json receipt = commandJson(1, "bon_fiscal");
    receipt["command_content"] = "S,1,______,_,__;Paine;2.50;2;1;1;1;0;0;;\r\n";
    fake_.control({{"devices", enrolled_.devices()}, {"commands", {receipt}}});
    // No scan loop takes the file: the manual clock runs to the start limit.
    clock_.autoAdvance(1);
    runBatch();
    EXPECT_TRUE(results().empty());
    // No journal entry may remain: a redelivered command that has one is answered from it instead
    // of being run.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cloud-comenzi" / (uuidOf(1) + ".json")));
    EXPECT_EQ(log_.log->countStarting("Cloud: comanda " + uuidOf(1) +
                                          " fara rezultat confirmat: comanda nu "
                                          "a pornit la timp pe casa: ",
                                      "warn"),
              1u);
    // The command file is gone from the scan directory, so a scan loop that comes later cannot
    // print the withdrawn receipt.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "bonuri"));
    EXPECT_EQ(slot_->load(), "");

    // Claimed again, a scan loop answers it this time; time moves only once it has the file.
    clock_.autoAdvance(0);
    std::atomic<bool> finished{false};
    // Plays the scan loop: waits for the file, marks it running in the slot, writes the response,
    // then frees the slot.
    std::thread scanLoop([&] {
        // The file name joins command and attempt; the fake hands out the same command again, so
        // the attempt is still 101.
        const std::string name = "cloud_" + uuidOf(1) + "_" + uuidOf(101) + ".inp";
        while (slot_->load() != name || !std::filesystem::exists(dir_.path() / "bonuri" / name))
            std::this_thread::sleep_for(5ms);
        // The swap succeeds only while the slot still holds the plain name, so a command withdrawn
        // in the meantime cannot be started.
        ASSERT_TRUE(slot_->compareAndSwap(name, CloudCommandSlot::RunningMark(name)));
        // The temporary stream closes at the end of this statement, so the response is complete on
        // disk before the slot is freed.
        std::ofstream(cfg_.GetResponseReceiptsDir() + "/" + name + "_20260101_101010.txt")
            << "S,1,DT1,1,Ok;Paine\r\n";
        slot_->compareAndSwap(CloudCommandSlot::RunningMark(name), "");
        // The runner's waits are on the manual clock, so time has to keep moving until runBatch
        // returns.
        while (!finished) {
            clock_.advance(300ms);
            std::this_thread::sleep_for(5ms);
        }
    });
    runBatch();
    finished = true;
    scanLoop.join();
    auto sent = results();
    // Only the second run reported: the first batch sent nothing.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].body["executed"].get<bool>());
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "cloud-comenzi" / (uuidOf(1) + ".json")));
}

} // namespace
