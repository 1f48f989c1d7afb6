// The data folder's driver lock: taken at once when free, on a close-on-exec descriptor; tried
// again until it is free when another holder has it (or its folder appears); handed to every run
// that opens the device as descriptor 3 and to no other run; the refusal of those runs while
// another application's driver holds it; and the driver of a killed application, which keeps it
// until it ends, after which a new application takes it and starts its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app_testing.h"
#include "morvane/app/app_core.h"
#include "morvane/app/driver_lock.h"

namespace morvane::app {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using Kind = DriverState::Kind;
namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kRefusal = "Driverul pornește sau se oprește. Încercați din nou.";

// Another holder of a lock file: its own open file with the lock on it.
class OtherHolder {
public:
    explicit OtherHolder(const fs::path &path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
    }
    void release() { fd_.reset(); }

private:
    OwnedFd fd_;
};

class DriverLockFile : public LeavesNothing {
protected:
    morvane::testing::TempDir dir_{"morvane-driver-lock"};
    fs::path path_ = dir_.path() / "morvane-driver.lock";
};

TEST_F(DriverLockFile, AFreeLockIsTakenAtOnceOnADescriptorThatNoOtherProgramInherits) {
    {
        DriverLock lock(path_.string(), {std::chrono::hours(1)});
        ASSERT_TRUE(lock.held());
        EXPECT_GE(lock.fd(), 3);
        EXPECT_TRUE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(heldByAnyone(path_));
    }
    EXPECT_FALSE(heldByAnyone(path_)) << "let go with the DriverLock";
}

TEST_F(DriverLockFile, ALockHeldElsewhereIsTakenOnARetryOnceItIsFree) {
    OtherHolder other(path_);
    DriverLock lock(path_.string(), {10ms});
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.fd(), -1);
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(lock.held()) << "several retries while the other holds it";
    other.release();
    EXPECT_TRUE(eventually([&] { return lock.held(); }, 5s));
    EXPECT_TRUE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC);
}

// A data folder that cannot hold the file yet is tried again too; the retries end with the lock.
TEST_F(DriverLockFile, AFolderThatAppearsLaterIsTriedAgain) {
    fs::path later = dir_.path() / "later" / "morvane-driver.lock";
    DriverLock lock(later.string(), {10ms});
    EXPECT_FALSE(lock.held());
    fs::create_directory(dir_.path() / "later");
    EXPECT_TRUE(eventually([&] { return lock.held(); }, 5s));
}

// What keeps a driver from starting, and the listener told of each change on the retry thread:
// a lock held elsewhere, a file that cannot be opened (here a folder in its place) with the folder
// and the system's text, and nothing once it is held.
TEST_F(DriverLockFile, EachProblemUntilTheLockIsHeldIsToldOnceToTheListener) {
    fs::create_directory(path_);
    DriverLock lock(path_.string(), {10ms});
    std::mutex mu;
    std::vector<std::optional<DriverLockProblem>> told;
    lock.set_listener([&] {
        std::lock_guard guard(mu);
        told.push_back(lock.problem());
    });
    const DriverLockProblem unavailable{
        DriverLockProblem::Kind::Unavailable,
        "Driverul nu poate porni: fișierul morvane-driver.lock din directorul " +
            dir_.path().string() + " nu poate fi deschis: " + SystemText(EISDIR)};
    EXPECT_EQ(lock.problem(), unavailable);
    EXPECT_EQ(lock.for_device_run().error().text(), unavailable.message);
    std::this_thread::sleep_for(60ms);
    {
        std::lock_guard guard(mu);
        EXPECT_TRUE(told.empty()) << "the retries find the same problem";
    }

    fs::remove(path_);
    std::optional<OtherHolder> other;
    other.emplace(path_);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(mu);
        return !told.empty();
    }));
    EXPECT_EQ(lock.problem(), (DriverLockProblem{DriverLockProblem::Kind::HeldElsewhere, {}}));
    EXPECT_EQ(lock.for_device_run().error().text(), kRefusal);
    other.reset();
    ASSERT_TRUE(eventually([&] { return lock.held(); }, 5s));
    EXPECT_EQ(lock.problem(), std::nullopt);
    EXPECT_EQ(lock.for_device_run().value(), lock.fd());
    lock.set_listener(nullptr);
    std::lock_guard guard(mu);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0]->kind, DriverLockProblem::Kind::HeldElsewhere);
    EXPECT_EQ(told[1], std::nullopt);
}

// Ending while the lock is still held elsewhere ends the retries at once.
TEST_F(DriverLockFile, EndingWhileWaitingEndsTheRetries) {
    OtherHolder other(path_);
    auto begun = std::chrono::steady_clock::now();
    { DriverLock lock(path_.string(), {std::chrono::hours(1)}); }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

class DriverLockRuns : public FakeDriverCore {
protected:
    AppCore &core() {
        if (!core_) {
            CommandTiming commands;
            commands.appServer.ready = 5s;
            commands.appServer.exitGrace = 5s;
            core_ = std::make_unique<AppCore>(AppCoreOptions{FakeDriverDir::program(),
                                                             fake_.dir(),
                                                             kToken,
                                                             recorder_.listener(),
                                                             quickTiming(5s),
                                                             commands,
                                                             {10ms}});
        }
        return *core_;
    }
    fs::path lockPath() const { return fake_.path() / "morvane-driver.lock"; }
};

PageArgs argsOf(const std::string &command, const std::string &json) {
    return PageArgs::Parse(command, json).value();
}

// Each run that opens the device (the long-running driver, an application-server run, detection,
// verification, enrollment) has its standard streams and the lock as descriptor 3, nothing else;
// the machine commands only the streams.
TEST_F(DriverLockRuns, EveryRunThatOpensTheDeviceHasTheLockAsDescriptorThreeAndNothingElse) {
    // The built driver's lines (tests/testdata/driver_lines).
    fake_.script("serve 200 0 {\"success\":true}\n" + driverLines("app_server_run"), "-app-server");
    fake_.script(driverLines("running_driver"));
    AppCore &app = core();
    ASSERT_TRUE(app.driver_lock().held());
    // A descriptor of the application that is not close-on-exec stays out of every run too.
    int leaked = ::open("/dev/null", O_RDONLY);
    (void)app.device_request(
        argsOf("device_request", R"({"request":{"method":"GET","path":"/status"}})"));
    (void)app.driver_detect(argsOf("driver_detect", R"({"connection":"serial"})"));
    (void)app.driver_verify(argsOf(
        "driver_verify", R"({"port":"/dev/ttyS0","equipmentType":"datecs","baudRate":9600})"));
    (void)app.driver_cloud_enroll(argsOf("driver_cloud_enroll", R"({"code":"ABC123"})"));
    (void)app.driver_config_get(argsOf("driver_config_get", "{}"));
    (void)app.driver_config_set(argsOf("driver_config_set", R"({"config":{}})"));
    (void)app.driver_ports(argsOf("driver_ports", "{}"));
    ASSERT_TRUE(app.driver_start().ok());
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
    ::close(leaked);

    auto starts = fake_.starts();
    ASSERT_EQ(starts.size(), 8u);
    const json withLock = {{"3", lockPath().string()}};
    for (size_t i = 0; i < starts.size(); ++i) {
        const json &s = starts[i];
        std::string first = s["argv"].size() > 1 ? std::string(s["argv"][1]) : "(none)";
        bool opensDevice = !(first == "-config-get" || first == "-config-set" || first == "-ports");
        SCOPED_TRACE(first);
        if (opensDevice) {
            EXPECT_EQ(s["fds"], json({0, 1, 2, 3}));
            EXPECT_EQ(s["fd_targets"], withLock);
        } else {
            EXPECT_EQ(s["fds"], json({0, 1, 2}));
            EXPECT_EQ(s["fd_targets"], json::object());
        }
    }
    EXPECT_EQ(std::string(starts[0]["argv"][1]), "-app-server");
    EXPECT_EQ(std::string(starts[7]["argv"][0]), FakeDriverDir::program());
    EXPECT_EQ(starts[7]["argv"].size(), 1u);
}

// While another application's driver holds the lock, the runs that open the device are refused
// with one text and start nothing, the register mark stays free, and the machine commands run;
// once the lock is free the application takes it and the driver starts.
TEST_F(DriverLockRuns, WhileAnotherHolderHasTheLockRunsThatOpenTheDeviceAreRefusedUntilItIsFree) {
    OtherHolder other(lockPath());
    fake_.script(driverLines("running_driver"));
    AppCore &app = core();
    EXPECT_FALSE(app.driver_lock().held());
    struct Case {
        const char *name;
        std::function<Result<Json>()> run;
    };
    const Case cases[] = {
        {"driver_start", [&] { return app.driver_start(); }},
        {"device_request",
         [&] {
             return app.device_request(
                 argsOf("device_request", R"({"request":{"method":"POST","path":"/reports/x"}})"));
         }},
        {"driver_detect",
         [&] {
             return app.driver_detect(
                 argsOf("driver_detect", R"({"connection":"tcp","tcpPort":3999})"));
         }},
        {"driver_verify",
         [&] {
             return app.driver_verify(argsOf(
                 "driver_verify", R"({"port":"10.0.0.1","equipmentType":"datecs","baudRate":0})"));
         }},
        {"driver_cloud_enroll",
         [&] {
             return app.driver_cloud_enroll(argsOf(
                 "driver_cloud_enroll", R"({"uuid":"a0000000-0000-4000-8000-000000000000"})"));
         }},
    };
    // The state says why nothing can start: once as the Supervisor is made, and in its answer.
    DriverState waiting = DriverState::Stopped();
    waiting.lock_problem = DriverLockProblem{DriverLockProblem::Kind::HeldElsewhere, {}};
    EXPECT_THAT(recorder_.states(), ElementsAre(waiting));
    EXPECT_EQ(*WriteJson(app.driver_status()),
              R"({"state":"stopped","reason":null,"driver_lock":{"kind":"held_elsewhere"}})");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = c.run();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text(), kRefusal);
        EXPECT_EQ(app.mark().current(), std::nullopt);
        EXPECT_EQ(app.supervisor().driver_state_snapshot(), waiting);
    }
    EXPECT_TRUE(fake_.starts().empty()) << "nothing started";
    // Argument refusals come first.
    EXPECT_EQ(app.driver_detect(argsOf("driver_detect", R"({"connection":"usb"})")).error().text(),
              "Tipul conexiunii trebuie să fie USB/COM sau TCP/IP.");
    (void)app.driver_config_get(argsOf("driver_config_get", "{}"));
    ASSERT_EQ(fake_.starts().size(), 1u) << "a machine command runs";

    other.release();
    // The lock taken is told as the Stopped state without the problem, before any start.
    ASSERT_TRUE(eventually([&] { return recorder_.states().size() == 2; }, 5s));
    EXPECT_EQ(recorder_.states().back(), DriverState::Stopped());
    EXPECT_TRUE(app.driver_lock().held());
    ASSERT_TRUE(app.driver_start().ok());
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
    EXPECT_EQ(fake_.starts().back()["fd_targets"], json({{"3", lockPath().string()}}));
}

// A lock file that cannot be opened (here a folder in its place; a read-only data folder in the
// desktop tests) is its own refusal, naming the folder and the system's text, for the start and
// every run that opens the device; once it can be, the lock is taken and the state says so.
TEST_F(DriverLockRuns, ALockFileThatCannotBeOpenedIsItsOwnRefusal) {
    fs::create_directory(lockPath());
    fake_.script("stop-on-eof\n" + recordedReadyLine() + "\npause\n");
    AppCore &app = core();
    const std::string text =
        "Driverul nu poate porni: fișierul morvane-driver.lock din directorul " +
        fake_.path().string() + " nu poate fi deschis: " + SystemText(EISDIR);
    EXPECT_EQ(app.driver_start().error().text(), text);
    EXPECT_EQ(app.device_request(argsOf("device_request",
                                        R"({"request":{"method":"POST","path":"/reports/x"}})"))
                  .error()
                  .text(),
              text);
    EXPECT_EQ(app.mark().current(), std::nullopt);
    EXPECT_TRUE(fake_.starts().empty());
    Json status = app.driver_status();
    const Json *problem = status.find("driver_lock");
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(*WriteJson(*problem),
              *WriteJson(Json::object({{"kind", "unavailable"}, {"message", text}})));

    fs::remove(lockPath());
    ASSERT_TRUE(eventually([&] { return recorder_.states().size() == 2; }, 5s));
    EXPECT_EQ(recorder_.states().back(), DriverState::Stopped());
    ASSERT_TRUE(app.driver_start().ok());
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
}

// The driver of a killed application keeps the lock while it finishes (here until the test lets
// it end); a new application refuses its runs with the one text meanwhile, takes the lock once
// that driver has ended and starts its own.
TEST_F(DriverLockRuns, TheDriverOfAKilledApplicationKeepsTheLockUntilItEnds) {
    fake_.script(driverLinesBeforeInputEnd("running_driver") +
                 "wait-input\nnote its input ended\nwait-file ending\nexit 0\n");
    AppProcess first(FakeDriverDir::program(), fake_.path());
    ASSERT_GT(first.driver, 0);
    first.kill();
    ASSERT_TRUE(eventually([&] {
        auto records = fake_.records();
        return std::any_of(records.begin(), records.end(),
                           [](const json &r) { return r.contains("note"); });
    }));
    EXPECT_TRUE(heldByAnyone(lockPath()));
    EXPECT_EQ(fdTarget(first.driver, 3), lockPath().string());

    AppCore &app = core();
    EXPECT_FALSE(app.driver_lock().held());
    auto refused = app.driver_start();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), kRefusal);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(app.driver_lock().held()) << "retried while the driver holds it";

    // The next driver finds the file at once and ends when its input does.
    std::ofstream(fake_.path() / "ending").close();
    ASSERT_TRUE(eventually([&] { return processGone(first.driver); }, 20s));
    ASSERT_TRUE(eventually([&] { return app.driver_lock().held(); }, 5s));
    ASSERT_TRUE(app.driver_start().ok());
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
    auto starts = fake_.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["fd_targets"], json({{"3", lockPath().string()}}));
    EXPECT_EQ(starts[1]["fd_targets"], json({{"3", lockPath().string()}}));
}

} // namespace
} // namespace morvane::app
