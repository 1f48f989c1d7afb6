// The claim of remote commands, the delivery of their results and the command task's polling,
// against the fake cloud service, with the waits on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cloud_test_support.h"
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

std::string uuidOf(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "9d8e7f6a-0000-4000-8000-%012d", n);
    return buf;
}

json commandJson(int n, std::string type = "device_status", int version = 1) {
    return {{"uuid", uuidOf(n)},
            {"attemptUuid", uuidOf(100 + n)},
            {"attemptNumber", 1},
            {"command_type", type},
            {"contentVersion", version}};
}

class CommandExchange : public ::testing::Test {
protected:
    size_t count(const std::string &path) {
        size_t n = 0;
        for (const auto &r : fake_.requests())
            n += r.path == path;
        return n;
    }
    std::vector<CommandResultRequest> results() { return fake_.commandResults(); }
    template <class F>
    void waitFor(F done) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }

    EnrolledDevice enrolled_;
    FakeCloud fake_{json{{"devices", enrolled_.devices()}}};
    std::shared_ptr<Client> client_ = enrolled_.client(fake_);
    LogRecords log_;
    ManualClock clock_;
};

TEST_F(CommandExchange, AClaimKeepsTheValidCommandsAndAnswersTheRefusedOnesAtOnce) {
    json bad = commandJson(1);
    bad["attemptUuid"] = "nu-e-uuid";
    fake_.control({{"devices", enrolled_.devices()},
                   {"commands", {bad, commandJson(2, "raport_y"), commandJson(3, "raport_x", 2),
                                 commandJson(4)}}});
    auto commands = PollCommands(Context::Background(), *client_, log_.logger(), clock_);
    ASSERT_TRUE(commands.ok()) << commands.error().text();
    ASSERT_EQ(commands->size(), 1u);
    EXPECT_EQ((*commands)[0].uuid, uuidOf(4));
    EXPECT_EQ((*commands)[0].ClaimedAt, clock_.systemNow());
    EXPECT_EQ(log_.count("Cloud: 4 comenzi primite"), 1u);
    EXPECT_EQ(log_.count("Cloud: identificator comanda invalid"), 1u);
    // The refused commands are answered, the one with a bad identifier is not.
    auto sent = results();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].uuid, uuidOf(2));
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
    for (int i = 1; i <= 6; ++i)
        six.push_back(commandJson(i, "raport_y"));
    fake_.control({{"devices", enrolled_.devices()}, {"commands", six}});
    auto commands = PollCommands(Context::Background(), *client_, log_.logger(), clock_);
    ASSERT_FALSE(commands.ok());
    EXPECT_EQ(commands.error().text(), "serverul a returnat prea multe comenzi");
    EXPECT_TRUE(results().empty());

    fake_.control({{"devices", enrolled_.devices()}});
    auto none = PollCommands(Context::Background(), *client_, log_.logger(), clock_);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(log_.count("Cloud: 0 comenzi primite"), 0u);
}

TEST_F(CommandExchange, AResultIsRetriedUntilTheServerConfirmsRefusesOrItsTimeIsOver) {
    CommandResult r;
    r.attemptUuid = uuidOf(101);
    r.executed = r.success = true;
    auto resultBy = clock_.systemNow() + 3min;
    clock_.autoAdvance(1);
    struct Case {
        std::string name;
        json fault;
        size_t sent;
        std::vector<Clock::Duration> pauses;
    } cases[] = {
        {"refused for good", {{"kind", "error"}, {"status", 404}, {"code", "not_found"}}, 1, {}},
        {"bad request", {{"kind", "error"}, {"status", 400}, {"code", "invalid"}}, 1, {}},
        // 5 + 10 + 20 + 40 + 60 s, and the next pause would end after the result limit.
        {"server error", {{"kind", "error"}, {"status", 500}, {"code", "x"}, {"times", -1}}, 6,
         {5s, 10s, 20s, 40s, 60s}},
        {"rate limited then confirmed", {{"kind", "too_many_requests"}, {"times", 2}}, 3,
         {5s, 10s}},
        {"timeout answer then confirmed", {{"kind", "error"}, {"status", 408}, {"code", "t"}}, 2,
         {5s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault["path"] = "/commands/*/status";
        fake_.control({{"devices", enrolled_.devices()}, {"faults", {fault}}});
        size_t before = results().size();
        size_t sleepsBefore = clock_.sleeps().size();
        SendCommandResult(Context::Background(), *client_, uuidOf(1), resultBy, r, log_.logger(),
                          clock_);
        EXPECT_EQ(results().size() - before, c.sent);
        auto sleeps = clock_.sleeps();
        EXPECT_EQ(std::vector<Clock::Duration>(sleeps.begin() + long(sleepsBefore), sleeps.end()),
                  c.pauses);
        resultBy = clock_.systemNow() + 3min;
    }
    EXPECT_EQ(log_.count("Cloud: rezultatul comenzii " + uuidOf(1) +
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
    CommandTaskInputs in{cloud, client_, outcomes, nullptr, cfg, slot, anaf, log_.logger(), clock_};
    std::thread task([&] { syncCloudCommands(in); });

    // The claims so far once the task sleeps again; a claim that should not come has had its
    // chance.
    auto claimsWhenAsleep = [&](size_t expected) {
        waitFor([&] { return count(kClaim) >= expected; });
        std::this_thread::sleep_for(100ms);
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
    clock_.advance(1s);
    EXPECT_EQ(claimsWhenAsleep(2), 2u);
    usable.pollingIntervalInSeconds = 60;
    outcomes.replace(usable);
    EXPECT_EQ(claimsWhenAsleep(2), 2u);
    clock_.advance(59s);
    EXPECT_EQ(claimsWhenAsleep(2), 2u);
    clock_.advance(1s);
    EXPECT_EQ(claimsWhenAsleep(3), 3u);
    cloud.cancel();
    task.join();
}

} // namespace
