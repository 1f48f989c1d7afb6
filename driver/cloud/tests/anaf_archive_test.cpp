// The ANAF archive task against the simulated Datecs device (its signed Z files and period file)
// and the fake cloud service: the files of a Z range, an inventory, a file too large, the waits
// between turns, the turns that follow the heartbeat and the Z-report trigger on a manual clock,
// and the start-up's question whether the monthly export is left to the cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cloud_test_support.h"
#include "manual_clock.h"
#include "morvane/cloud/anaf_archive.h"
#include "morvane/core/encoding.h"
#include "morvane/device/device_information.h"
#include "morvane/device/device_lock.h"
#include "morvane/device/xml_validate.h"
#include "morvane/testing/device/simulator_fixture.h"
#include "morvane/util/crypto.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using namespace morvane::cloud::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Z reports 7 to 10, closed on the last three days of February 2025 and on 1 March.
json fourZReports() {
    json z = json::array();
    const char *times[] = {"26-02-25 20:00:00", "27-02-25 20:00:00", "28-02-25 20:00:00",
                           "01-03-25 20:00:00"};
    // The last pass, i = 3, gives Z 10 with 6 receipts on 1 March, the one report outside
    // February. The tests rely on that split: a February period takes in Z 7 to 9, a range up to 1
    // March all four.
    for (int i = 0; i < 4; ++i)
        z.push_back({{"z", 7 + i},
                     {"time", times[i]},
                     {"receipts", 3 + i},
                     {"rates", {21, 11, 0}},
                     {"totals", {"100.50", "9.00", "1.00"}}});
    return z;
}

// One entry of the cloud's task list. The extra keys are merged last, so an id or type among them
// would replace the argument.
json task(const std::string &id, const std::string &type, json extra = json::object()) {
    json t = {{"id", id}, {"type", type}};
    t.update(extra);
    return t;
}

// Joins one archive turn to its two peers, the simulated device in sim_ and the fake cloud in
// fake_. A test sets the cloud's answer with state(), runs a turn in its own thread with turn()
// and reads what arrived with sent(). The log recorder shows the outcomes that send nothing.
class AnafArchive : public CloudServiceTest {
protected:
    void SetUp() override {
        // Pins local time to UTC, so that times converted by the C library don't depend on the
        // machine; tzset makes the process take up the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
        cfg_ = DefaultConfig();
        cfg_.Rulare->Rezident = true;
        cfg_.Rulare->DirectorBonuri = (dir_.path() / "bonuri").string();
        cfg_.Echipament->Port = sim_.settings.port;
        ASSERT_TRUE(cfg_.ValidateConfig().ok());
        // Millisecond timings keep the many device exchanges of a turn short in real time. They
        // are set before sim_.open() hands out the link below.
        sim_.timings.writePause = 1ms;
        sim_.timings.attemptTick = 1ms;
        sim_.timings.readTick = 1ms;
        auto set = sim_.sim->setState({{"fiscalMemory", fourZReports()}});
        ASSERT_TRUE(set.ok()) << set.error().text();
        device_ = std::make_shared<CloudDevice>(sim_.open(), info_, cfg_, clock_);
        // Nothing in the fixture reads the device clock, so it is set by hand to the day after the
        // last Z report. Its date part is what the state request carries as deviceDate.
        deviceClock_.set("2025-03-02T10:00:00", "02-03-25 10:00:00");
    }
    // The cloud's answer to the state request, and the devices it knows.
    void state(const json &answer, const json &faults = json::array()) {
        fake_.control(
            {{"devices", enrolled_.devices()}, {"anafState", answer}, {"faults", faults}});
    }
    Clock::Duration turn() {
        return runAnafArchiveTurn(Context::Background(), remote_, *device_, deviceClock_,
                                  log_.logger);
    }
    // Takes the endpoint without its prefix: "/anaf/state" looks up "/driver_api/v1/anaf/state".
    // The bodies pile up over the whole test, so a test with several turns has to compare counts
    // before and after each one.
    std::vector<json> sent(const std::string &endpoint) {
        return fake_.bodiesSentTo("/driver_api/v1" + endpoint);
    }

    InTempDir dir_;
    device::testing::SimulatorFixture sim_{device::DeviceFamily::Datecs, true};
    Config cfg_;
    device::DeviceInformation info_;
    ManualClock clock_;
    // Declared after the simulator, the configuration and the clock it is built from, so it is
    // destroyed before them.
    std::shared_ptr<CloudDevice> device_;
    DeviceClock deviceClock_;
    AnafArchiveRemote remote_ = newAnafArchiveRemote(client_);
};

TEST_F(AnafArchive, AZRangeUploadsEachFileThenReportsItDoneAndAFileTooLargeGoesAsItsReadError) {
    // The three tasks take different paths: a type the archive doesn't know is skipped with a
    // warning, the Z range sends files, and the backfill sends an inventory without files.
    state({{"enabled", true},
           {"startMonth", "2025-02"},
           {"tasks",
            {task("x1", "rebuild"), task("z1", "z", {{"fromZ", 7}, {"toZ", 9}}),
             task("b1", "backfill", {{"from", "2025-02-26"}, {"to", "2025-03-01"}})}}});
    // The device declares Z 8 larger than the cloud reads.
    sim_.fault({{"kind", "wrong_size"}, {"target", "Z8"}, {"declared", "2000000"}, {"times", -1}});

    // A turn that got something stored is followed by the next after 60 s, not after the 3600 s of
    // a turn with nothing to do.
    EXPECT_EQ(turn(), 60s);

    auto states = sent("/anaf/state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["deviceDate"], "2025-03-02");
    auto files = sent("/anaf/files");
    // Three bodies for Z 7, 8 and 9, one that closes the range and one for the backfill make 5;
    // the unknown task sends none.
    ASSERT_EQ(files.size(), 5u);
    // Indexes 0 and 2 are Z 7 and Z 9, which read normally. Index 1 is Z 8 and is checked on its
    // own below.
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        const json &f = files[i];
        EXPECT_EQ(f["taskId"], "z1");
        EXPECT_EQ(f["kind"], "z");
        std::string content = *Base64Decode(f["contentBase64"].get<std::string>());
        // Size and digest describe the decoded file, not its base64 text.
        EXPECT_EQ(f["size"], content.size());
        EXPECT_EQ(f["sha256"], morvane::util::Sha256Hex(content));
        EXPECT_TRUE(device::ValidateP7bXml(content).ok());
        EXPECT_TRUE(f["deviceFileName"].get<std::string>().starts_with("FM/0225/Z00"));
        EXPECT_FALSE(f.contains("readError"));
    }
    EXPECT_EQ(files[0]["zNumber"], 7);
    EXPECT_EQ(files[2]["zNumber"], 9);
    EXPECT_EQ(files[1]["zNumber"], 8);
    // A file that can't be sent still gets an entry with its number and file name but no content.
    // The range then goes on to Z 9 instead of stopping here.
    EXPECT_EQ(files[1]["readError"], "file_too_large");
    EXPECT_FALSE(files[1].contains("contentBase64"));
    EXPECT_TRUE(files[1]["saveAs"].get<std::string>().starts_with("Z0008_"));
    // Z 8 is listed as handled although it went as a read error. The whole object is compared, so
    // an extra key would fail the test too.
    EXPECT_EQ(files[3], (json{{"taskId", "z1"}, {"kind", "done"}, {"zNumbers", {7, 8, 9}}}));
    // Both end dates count: 26 February brings in Z 7 and 1 March brings in Z 10.
    EXPECT_EQ(files[4], (json{{"taskId", "b1"}, {"kind", "done"}, {"zNumbers", {7, 8, 9, 10}}}));

    EXPECT_EQ(
        log_.log->countStarting("Cloud XML ANAF: sarcina necunoscuta \"rebuild\" ignorata", "warn"),
        1u);
    EXPECT_EQ(log_.log->countStarting("Cloud XML ANAF: Z0008_", "error"), 1u);
    // Two files stored and one inventory.
    EXPECT_EQ(log_.log->countStarting("Cloud XML ANAF: 3 fisiere sau inventare urcate", "info"),
              1u);
}

// The task's dates choose the reports. January 2025 has none, so p1 closes with a lone done entry,
// without even a zNumbers key; February has Z 7 to 9, so p2 yields one signed period file.
TEST_F(AnafArchive, APeriodTaskForDaysWithoutAZReportIsDoneWithoutFiles) {
    state({{"enabled", true},
           {"tasks",
            {task("p1", "period",
                  {{"month", "2025-01"}, {"from", "2025-01-01"}, {"to", "2025-01-31"}}),
             task("p2", "period",
                  {{"month", "2025-02"}, {"from", "2025-02-01"}, {"to", "2025-02-28"}})}}});
    EXPECT_EQ(turn(), 60s);
    auto files = sent("/anaf/files");
    // One body for each task: the period file of p2 isn't followed by a done entry, unlike the
    // files of a Z range.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], (json{{"taskId", "p1"}, {"kind", "done"}}));
    EXPECT_EQ(files[1]["kind"], "period");
    ASSERT_TRUE(files[1].contains("contentBase64")) << files[1].dump();
    EXPECT_EQ(files[1]["month"], "2025-02");
    EXPECT_EQ(files[1]["deviceFileName"], "P7B_EXP/Perioada_raportare.p7b");
    EXPECT_EQ(files[1]["saveAs"], "Perioada_raportare.p7b");
    EXPECT_TRUE(
        device::ValidateP7bXml(*Base64Decode(files[1]["contentBase64"].get<std::string>())).ok());
}

// Each row prepares one way for a turn to end and checks three results: the wait returned, the
// state requests made and the uploads made. The rows share one fixture and run in order, so what a
// row leaves behind reaches the next unless the loop resets it.
TEST_F(AnafArchive, TheWaitBeforeTheNextTurnFollowsHowTheTurnEnded) {
    const json zTask = task("z1", "z", {{"fromZ", 7}, {"toZ", 7}});
    struct Case {
        const char *name;
        std::function<void()> setUp;
        Clock::Duration wait;
        size_t stateRequests, uploads;
    };
    // Lives outside the table so that the lock taken in the last row's setUp is still held when
    // the turn runs.
    std::optional<LockFile> held;
    std::vector<Case> cases = {
        {"device clock not read yet",
         [&] {
             state({{"enabled", true}, {"tasks", {zTask}}});
             // "2025-03-0" has 9 characters, one short of a full date. The turn ends before it
             // asks the cloud anything and looks again in 60 s.
             deviceClock_.set("2025-03-0", "");
         },
         60s, 0, 0},
        {"state request refused",
         [&] {
             // Without an answer there are no tasks to work on, so the device isn't read for
             // uploads and the next try comes after 300 s.
             state({{"enabled", true}},
                   {{{"kind", "error"}, {"path", "/anaf/state"}, {"status", 500}}});
         },
         300s, 1, 0},
        {"archive not enabled, tasks listed",
         [&] {
             // The enabled flag outranks the list: the valid task in it is not carried out.
             state({{"enabled", false}, {"tasks", {zTask}}});
         },
         3600s, 1, 0},
        {"no task",
         [&] {
             state({{"enabled", true}, {"tasks", json::array()}});
         },
         3600s, 1, 0},
        {"uploads not stored",
         [&] {
             // The file and its done entry are both sent, but an answer of "duplicate" doesn't
             // count as stored. The wait is therefore 3600 s and not 60 s, and a task that the
             // cloud keeps listing is repeated hourly instead of every minute.
             state({{"enabled", true}, {"tasks", {zTask}}}, {{{"kind", "answer"},
                                                              {"path", "/anaf/files"},
                                                              {"body", {{"status", "duplicate"}}},
                                                              {"times", -1}}});
         },
         3600s, 1, 2},
        {"invalid Z range",
         [&] {
             // A range from 9 down to 8 ends the whole turn, so the valid task listed after it
             // isn't uploaded either.
             state({{"enabled", true},
                    {"tasks", {task("z0", "z", {{"fromZ", 9}, {"toZ", 8}}), zTask}}});
         },
         300s, 1, 0},
        {"upload refused",
         [&] {
             // The refused file ends the turn. The done entry isn't sent, which leaves one upload
             // where a completed one-file range makes two.
             state({{"enabled", true}, {"tasks", {zTask}}}, {{{"kind", "error"},
                                                              {"path", "/anaf/files"},
                                                              {"status", 401},
                                                              {"code", "unauthorized"}}});
         },
         300s, 1, 1},
        {"device busy",
         [&] {
             state({{"enabled", true}, {"tasks", {zTask}}});
             // Stands in for another user of the device. This row has to stay last, because the
             // lock is held until the test ends and would make any later turn find the device
             // busy.
             held.emplace(device::kDeviceLockFile);
             ASSERT_TRUE(*held->tryLock());
             // The adapter gives up on a busy device after its patience, on the test's clock.
             clock_.autoAdvance(1);
         },
         15s, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Restores a readable device clock, which the first row spoils. It comes before setUp so
        // that a row can still override it.
        deviceClock_.set("2025-03-02T10:00:00", "");
        // Remembers the totals so far, so that the checks below count what this one turn sent.
        size_t asked = sent("/anaf/state").size(), uploaded = sent("/anaf/files").size();
        c.setUp();
        EXPECT_EQ(turn(), c.wait);
        EXPECT_EQ(sent("/anaf/state").size() - asked, c.stateRequests);
        EXPECT_EQ(sent("/anaf/files").size() - uploaded, c.uploads);
    }
    EXPECT_EQ(log_.log->countStarting("Cloud XML ANAF: sarcinile nu au putut fi cerute: ", "warn"),
              1u);
    EXPECT_EQ(log_.log->countStarting(
                  "Cloud XML ANAF: tura oprita: sarcina z0 are un interval Z invalid", "warn"),
              1u);
    // A busy device is logged at debug while the failures above are warnings: the turn is just put
    // off by 15 s.
    EXPECT_EQ(log_.log->countStarting(
                  "Cloud XML ANAF: casa este ocupata, tura se reia in 15 secunde", "debug"),
              1u);
}

// Runs the task in a thread of its own and steers it through the heartbeat outcomes, the Z-report
// trigger and the manual clock. After each step nextWait() lets the task settle, so two steps
// can't merge into one wake-up.
TEST_F(AnafArchive, TurnsFollowTheHeartbeatAndAZReportBringsTheNextTurnForward) {
    state({{"enabled", false}});
    // Both inputs are built on the same waker, so the one sleeping task can be woken by either.
    TaskWaker waker;
    Mailbox<HeartbeatResponse> outcomes{waker};
    Trigger zReport{waker};
    Context cloud = Context::WithCancel(Context::Background());
    std::thread archive([&] {
        syncCloudAnafArchive(cloud, remote_, *device_, deviceClock_, outcomes, zReport, log_.logger,
                             clock_);
    });
    HeartbeatResponse active;
    active.status = "active";
    // The wait the task armed last, once it sleeps again.
    size_t seen = 0;
    // The clock's list of sleeps grows with each wait that is armed, and seen holds its length at
    // the previous call. A sleeper alone proves nothing, as it may be the old wait before the task
    // has reacted; the loop therefore polls until the list has changed.
    auto nextWait = [&] {
        EXPECT_TRUE(clock_.awaitSleepers(1));
        auto all = clock_.sleeps();
        while (all.size() == seen) {
            std::this_thread::sleep_for(5ms);
            all = clock_.sleeps();
        }
        seen = all.size();
        return all.back();
    };
    EXPECT_GE(nextWait(), ManualClock::kForever); // inactive at first
    // A trigger while inactive does nothing.
    zReport.offer(Signal{});
    EXPECT_GE(nextWait(), ManualClock::kForever);
    outcomes.replace(active);
    EXPECT_EQ(nextWait(), 3600s); // the first active outcome turned at once
    outcomes.replace(active);
    EXPECT_EQ(nextWait(), 3600s); // no extra turn
    // Ten minutes of the hour pass, so the regular turn is not yet due when the Z report arrives.
    clock_.advance(10min);
    zReport.offer(Signal{});
    // The trigger shortens the remaining 3000 s to 120 s instead of starting a turn at once, which
    // is why the state requests still number 1 below.
    EXPECT_EQ(nextWait(), 120s);
    EXPECT_EQ(sent("/anaf/state").size(), 1u);
    // Runs out the 120 s. The turn that follows finds the archive disabled, so the hourly wait is
    // armed again.
    clock_.advance(120s);
    EXPECT_EQ(nextWait(), 3600s);
    EXPECT_EQ(sent("/anaf/state").size(), 2u);
    // An outcome without the active status drops the pending hourly wait, and the Z report offered
    // next doesn't bring it back.
    outcomes.replace(HeartbeatResponse{}); // pause
    EXPECT_GE(nextWait(), ManualClock::kForever);
    zReport.offer(Signal{});
    EXPECT_GE(nextWait(), ManualClock::kForever);
    // Ends the unlimited wait. Without it the join below would block for good.
    cloud.cancel();
    archive.join();
    // Counted after the join, when the task can't start another turn.
    EXPECT_EQ(sent("/anaf/state").size(), 2u);
}

// The cloud takes over a month when the archive is enabled, has a start month and that month is
// not later than the exported one. In the other rows, a failed state request included, the old
// export goes on, so a month isn't dropped on an uncertain answer.
TEST_F(AnafArchive, TheMonthlyExportIsLeftToTheCloudFromTheArchivesFirstMonthOn) {
    struct Case {
        json answer;
        json faults;
        const char *month;
        bool skip;
    };
    const json march = {{"enabled", true}, {"startMonth", "2026-03"}, {"tasks", json::array()}};
    // With a start of 2026-03, February is before it and March is the first month left to the
    // cloud. 2027-01 checks that the year counts before the month, since 01 alone would sort
    // before 03.
    std::vector<Case> cases = {
        {march, json::array(), "2026-02", false},
        {march, json::array(), "2026-03", true},
        {march, json::array(), "2027-01", true},
        {{{"enabled", false}, {"startMonth", "2026-03"}}, json::array(), "2026-04", false},
        {{{"enabled", true}, {"startMonth", ""}}, json::array(), "2026-04", false},
        {march, {{{"kind", "error"}, {"path", "/anaf/state"}, {"status", 503}}}, "2026-04", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer.dump() + " " + c.month);
        state(c.answer, c.faults);
        EXPECT_EQ(skipLegacyXmlExport(Context::Background(), remote_.state, "2026-05-02T08:00:00",
                                      c.month, log_.logger),
                  c.skip);
    }
    // The date is taken from the device time given as 2026-05-02T08:00:00, without the hours.
    EXPECT_EQ(sent("/anaf/state").back()["deviceDate"], "2026-05-02");
    // A device clock not known asks nothing.
    size_t asked = sent("/anaf/state").size();
    // "2026-05" lacks the day, so there is no deviceDate to send. The result is false, and the
    // export runs.
    EXPECT_FALSE(skipLegacyXmlExport(Context::Background(), remote_.state, "2026-05", "2026-04",
                                     log_.logger));
    EXPECT_EQ(sent("/anaf/state").size(), asked);
    EXPECT_EQ(log_.log->countStarting(
                  "Cloud XML ANAF: fisierele pentru 2026-03 sunt salvate in Cloud, exportul "
                  "lunar la pornire nu mai ruleaza",
                  "info"),
              1u);
    EXPECT_EQ(
        log_.log->countStarting(
            "Cloud XML ANAF: serverul nu a raspuns, exportul lunar ruleaza ca inainte", "warn"),
        1u);
}

// Calls SkipLegacyXmlExport, which gets the configuration instead of a ready remote as in the test
// above. This covers the checks that come before a request can be made at all.
TEST_F(AnafArchive, TheMonthlyExportRunsAsBeforeWhenTheConfigurationCannotCarryTheCloud) {
    // Not enrolled, a Daisy device, both long-run modes, or an enrolled device without its key
    // file: no request, and the export runs.
    struct Case {
        const char *name;
        std::function<void(Config &)> change;
    };
    std::vector<Case> cases = {
        {"cloud off", [](Config &c) { c.Cloud.Active = false; }},
        {"no enrollment", [](Config &c) { c.Cloud.EnrollmentUUID = "nu-e-uuid"; }},
        {"daisy", [](Config &c) { c.Echipament->TipEchipament = "daisy"; }},
        {"both modes", [](Config &c) { c.Rulare->Embedded = true; }},
        {"no key file", [](Config &) {}},
    };
    // With this answer the cloud would own each month since 2020-01, so a false result has to come
    // from the configuration and not from the service.
    state({{"enabled", true}, {"startMonth", "2020-01"}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row spoils a fresh copy of a resident Datecs configuration with cloud active and an
        // enrollment UUID. The last row changes nothing, because the missing key file is its
        // fault.
        Config cfg = cfg_;
        cfg.Cloud.Active = true;
        cfg.Cloud.EnrollmentUUID = kDeviceUuid;
        c.change(cfg);
        EXPECT_FALSE(
            SkipLegacyXmlExport(Context::Background(), info_, cfg, "2026-04", log_.logger));
    }
    EXPECT_TRUE(sent("/anaf/state").empty());
    // One warning for five rows: four of the configurations are passed over without this message.
    EXPECT_EQ(log_.log->countStarting("Cloud XML ANAF: exportul lunar ruleaza ca inainte", "warn"),
              1u);
}

} // namespace
