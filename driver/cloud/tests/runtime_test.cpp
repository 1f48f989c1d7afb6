// The cloud runtime as a whole against the fake cloud service, with a device that answers at
// once: a fault in one task stops every task and the driver goes on; the stop waits for the
// cloud within its bound, longer while a command is in flight, and leaves the tasks' stacks
// behind when the cloud does not end in time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cloud_test_support.h"
#include "morvane/cloud/runtime.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using namespace morvane::cloud::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A device that reads at once; its journal read may fail with a fault of the program.
class InstantDevice : public CloudDeviceApi {
public:
    // Atomic because the test sets and reads these two while the cloud's tasks call the device
    // from threads of their own.
    std::atomic<bool> journalFaults{false};
    std::atomic<int> journalReads{0};

    Result<JournalRead> ReadJournal(const Context &, Cursor, int) override {
        // Counted before the fault is thrown, so a read that fails counts as well.
        ++journalReads;
        // Thrown rather than returned as an error Result: it stands for a fault of the program,
        // not for a device that could not be read.
        if (journalFaults)
            throw std::logic_error("jurnal stricat");
        JournalRead r;
        r.deviceTime = "2026-03-02T10:00:00";
        return r;
    }
    std::pair<AnafSync, std::optional<Error>> ReadAnafStatus(const Context &) override {
        return {AnafSync{}, std::nullopt};
    }
    DeviceClockRead ReadDeviceClock(const Context &) override {
        return {"2026-03-02T10:00:00", "02-03-26 10:00:00", std::nullopt};
    }
    Result<std::vector<device::XmlFile>> ReadAnafList(const Context &,
                                                      const device::XmlSelection &) override {
        return std::vector<device::XmlFile>{};
    }
    Result<std::string> ReadAnafFile(const Context &, const device::XmlSelection &,
                                     const std::string &) override {
        return std::string();
    }
    std::string BusyReason(SysTime) override { return ""; }
    void ServeHTTP(http::ResponseWriter &, http::Request &) override {}
};

class Runtime : public CloudServiceTest {
protected:
    void SetUp() override {
        cfg_ = DefaultConfig();
        cfg_.Rulare->Rezident = true;
        description_.serialNumber = "DT100001";
        description_.currentDateTime = "2026-03-02T10:00:00";
    }
    // The returned context is done once the cloud has ended. It is separate from ctx_, which the
    // tests cancel to ask for the stop.
    Context start(StartOptions options = {}) {
        return Start(ctx_, client_, device_, cfg_, std::make_shared<CloudCommandSlot>(),
                     description_, log_.logger, std::move(options));
    }
    size_t requests(const std::string &path) {
        size_t n = 0;
        // Compares the whole path, so callers pass the part after the version prefix, such as
        // "/heartbeat".
        for (const auto &r : fake_.requests())
            n += r.path == "/driver_api/v1" + path;
        return n;
    }
    template <class F> bool waitUntil(F done) {
        // At most 1000 sleeps of 10 ms, about 10 s. The last call of done counts a condition met
        // during the final sleep.
        for (int i = 0; i < 1000 && !done(); ++i)
            std::this_thread::sleep_for(10ms);
        return done();
    }

    InTempDir dir_;
    Config cfg_;
    Device description_;
    std::shared_ptr<InstantDevice> device_ = std::make_shared<InstantDevice>();
    Context ctx_ = Context::WithCancel(Context::Background());
};

TEST_F(Runtime, AFaultInTheJournalTaskStopsEveryCloudTaskAndTheStopFindsItOver) {
    // Set before the start, so the very first journal read throws.
    device_->journalFaults = true;
    Context done = start();
    // Nobody has cancelled ctx_ yet, so an end seen here can come from the fault alone.
    ASSERT_TRUE(done.waitFor(30s)) << "the cloud did not stop after the fault";
    auto faults = log_.log->starting("Cloud: eroare interna, Cloud s-a oprit pana la repornirea "
                                     "driverului; tiparirea locala continua",
                                     "error");
    // One entry for the whole cloud, though several tasks stop.
    ASSERT_EQ(faults.size(), 1u);
    json fault = json::parse(faults[0].line);
    EXPECT_EQ(fault["task"], "CloudJournal");
    EXPECT_THAT(fault.dump(), HasSubstr("jurnal stricat"));
    EXPECT_TRUE(fault.contains("stack_trace"));
    // The entry's own context is untouched: only the cloud stopped.
    EXPECT_FALSE(ctx_.done());
    // Taken after the cloud has ended. The same number after the stop and a further 100 ms shows
    // that no heartbeat task outlived the fault.
    size_t heartbeats = requests("/heartbeat");
    EXPECT_GE(heartbeats, 1u);

    stopWithin([&] { ctx_.cancel(); }, done, 10s, log_.logger);
    EXPECT_EQ(log_.log->countStarting("Cloud oprit.", "info"), 1u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(requests("/heartbeat"), heartbeats);
}

TEST_F(Runtime, TheStopCancelsIdleTasksAndWaitsForThemWithinItsBound) {
    Context done = start();
    // Waits until a task has really reached the device; a stop right after the start could pass
    // without any task having run.
    ASSERT_TRUE(waitUntil([&] { return device_->journalReads > 0; }));
    EXPECT_FALSE(done.done());
    stopWithin([&] { ctx_.cancel(); }, done, 10s, log_.logger);
    EXPECT_TRUE(done.done());
    EXPECT_EQ(log_.log->countStarting("Cloud oprit.", "info"), 1u);
    EXPECT_EQ(log_.log->countStarting("Cloud nu s-a oprit"), 0u);
    // Without a cloud, the stop only cancels.
    bool cancelled = false;
    stopWithin([&] { cancelled = true; }, std::nullopt, 10s, log_.logger);
    EXPECT_TRUE(cancelled);
    // Still the one entry of the first stop: with no context to wait for, nothing is logged.
    EXPECT_EQ(log_.log->countStarting("Cloud oprit.", "info"), 1u);
}

TEST_F(Runtime, ACommandInFlightGetsItsGraceAndACloudThatDoesNotEndLeavesItsStacks) {
    // A command task that holds on past the end of the cloud, as a command in flight does.
    std::promise<void> release;
    // Shared because start receives a copy of the options and the lambda in them must be copyable,
    // which a plain future would prevent.
    std::shared_future<void> released = release.get_future().share();
    StartOptions options;
    // Raises the in-flight count, outlasts the end of the cloud's context, then blocks until the
    // test releases it.
    options.commands = [released](const CommandTaskInputs &in) {
        ++commandsInFlight();
        in.cloud.waitFor(kNoDeadline);
        released.wait();
        --commandsInFlight();
    };
    Context done = start(options);
    // The grace depends on a command being in flight, so the stop must not begin before the count
    // is 1.
    ASSERT_TRUE(waitUntil([&] { return commandsInFlight().load() == 1; }));
    FakeClock clock;
    stopWithin([&] { ctx_.cancel(); }, done, 10s, log_.logger, clock);
    // One wait of 80 s: the bound of 10 s plus the 70 s of grace that the log gives as 1m10s. The
    // fake clock records it without the time passing.
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{80s}));
    EXPECT_EQ(log_.log->countStarting(
                  "Cloud: se asteapta comanda in curs si trimiterea rezultatului ei, cel "
                  "mult 1m10s",
                  "info"),
              1u);
    auto lates = log_.log->starting("Cloud nu s-a oprit in 1m20s; driverul se opreste fara sa mai "
                                    "astepte.",
                                    "warn");
    ASSERT_EQ(lates.size(), 1u);
    json late = json::parse(lates[0].line);
    EXPECT_TRUE(late.contains("casa"));
    // The log entry names the file of the stacks. It is opened by that bare name, so it is looked
    // for in the current directory.
    std::string dump = late["stive"];
    EXPECT_THAT(dump, StartsWith("morvane_blocaj_"));
    std::stringstream text;
    text << std::ifstream(dump).rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("\"CloudCommands\""));
    EXPECT_EQ(log_.log->countStarting("Cloud oprit."), 0u);
    // Lets the task return; until then done cannot end. The count in flight drops with it, and it
    // lives outside the fixture, so a later test would otherwise see a command still running.
    release.set_value();
    EXPECT_TRUE(done.waitFor(30s));
}

} // namespace
