// One-shot driver runs with the fake driver: how the child is started (arguments, environment,
// working directory, process group, descriptors), its input and output, its exit, the deadline
// (nothing left behind, its group with it), a child that has gone before its input was written,
// very large output, and the failures of the start and of the wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_testing.h"
#include "morvane/app/driver_process.h"

namespace morvane::app {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class OneShot : public LeavesNothing {
protected:
    Result<CommandOutput> run(const std::vector<std::string> &args,
                              const std::optional<std::string> &input = std::nullopt,
                              std::chrono::milliseconds limit = 20s, OneShotTiming timing = {}) {
        return run_driver_command(FakeDriverDir::program(), args, fake_.dir(), input, limit,
                                  timing);
    }
    FakeDriverDir fake_;
};

TEST_F(OneShot, AQuietCommandGivesEmptyTextsAndExitCodeZero) {
    auto out = run({"-ports", "-json"});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->stdout_text, "");
    EXPECT_EQ(out->stderr_text, "");
    EXPECT_EQ(out->code, 0);
}

// The child sees the application's environment with MORVANE_APP=1, without the token and the
// self-updater's names in any letter case; it runs in the working directory, leads its own
// process group and holds its three standard streams and nothing else.
TEST_F(OneShot, TheChildGetsItsArgumentsEnvironmentFolderGroupAndThreeStreams) {
    ::setenv("MORVANE_APP_TOKEN", "secret-of-another-run", 1);
    ::setenv("MORVANE_APP", "0", 1);
    ::setenv("MORVANE_UPDATE_HELPER", "1", 1);
    ::setenv("morvane_update_parent_pid", "1", 1);
    ::setenv("Morvane_Update_Target_Version", "9.9.9", 1);
    ::setenv("MORVANE_UPDATE_INSTALL_ROOT", "/", 1);
    ::setenv("MORVANE_UPDATE_CLEANUP_STAGE", "x", 1);
    ::setenv("MORVANE_KEEP_THIS", "da", 1);
    // A descriptor of the application that is not close-on-exec is not passed on either.
    int leaked = ::open("/dev/null", O_RDONLY);
    auto out = run({"-config-get", "arg with blanks", "ș"});
    ::close(leaked);
    for (const char *n :
         {"MORVANE_APP_TOKEN", "MORVANE_APP", "MORVANE_UPDATE_HELPER", "morvane_update_parent_pid",
          "Morvane_Update_Target_Version", "MORVANE_UPDATE_INSTALL_ROOT",
          "MORVANE_UPDATE_CLEANUP_STAGE", "MORVANE_KEEP_THIS"})
        ::unsetenv(n);
    ASSERT_TRUE(out.ok()) << out.error().text();
    auto starts = fake_.starts();
    ASSERT_EQ(starts.size(), 1u);
    const json &s = starts[0];
    EXPECT_EQ(s["argv"], json({FakeDriverDir::program(), "-config-get", "arg with blanks", "ș"}));
    EXPECT_EQ(envValue(s, "MORVANE_APP"), "1");
    EXPECT_EQ(envValue(s, "MORVANE_KEEP_THIS"), "da");
    for (const auto &e : s["env"]) {
        std::string entry = e;
        EXPECT_THAT(entry, ::testing::Not(::testing::StartsWith("MORVANE_APP_TOKEN=")));
        std::string upper = entry;
        for (auto &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_THAT(upper, ::testing::Not(::testing::StartsWith("MORVANE_UPDATE_"))) << entry;
    }
    int apps = 0;
    for (const auto &e : s["env"])
        apps += std::string(e).rfind("MORVANE_APP=", 0) == 0;
    EXPECT_EQ(apps, 1);
    EXPECT_EQ(s["cwd"], std::filesystem::canonical(fake_.path()).string());
    EXPECT_EQ(s["pgid"], s["pid"]);
    EXPECT_EQ(s["fds"], json({0, 1, 2}));
}

TEST_F(OneShot, TheInputReachesTheChildWholeAndItsEndFollows) {
    fake_.script("wait-input\nout {\"ok\":true}\nerr avertisment\nexit 2\n", "-config-set");
    std::string document = "{\"config\":\"" + std::string(3 << 20, 'c') + "\"}";
    auto out = run({"-config-set"}, document);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->stdout_text, "{\"ok\":true}\n");
    EXPECT_EQ(out->stderr_text, "avertisment\n");
    EXPECT_EQ(out->code, 2);
    ASSERT_EQ(fake_.inputs().size(), 1u);
    EXPECT_EQ(fake_.inputs()[0], document);
}

TEST_F(OneShot, BothStreamsAreDrainedAtOnceAndKeptUpTo16MiB) {
    fake_.script("flood err 40000 99\nbytes out 20971520\nout \nflood err 1 9\nexit 0\n");
    auto out = run({});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->stdout_text.size(), kOneShotStreamLimit);
    EXPECT_EQ(out->stderr_text.size(), 40001u * 100u - 90u);
    EXPECT_EQ(out->code, 0);
}

TEST_F(OneShot, InvalidUtf8BecomesTheReplacementCharacter) {
    fake_.script("outraw a\\xffb\\xc3\nerrraw \\xe2\\x82\n");
    auto out = run({});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_text, "a\uFFFDb\uFFFD");
    EXPECT_EQ(out->stderr_text, "\uFFFD");
}

TEST_F(OneShot, AChildEndedByASignalHasNoExitCode) {
    fake_.script("out inainte\nkill 9\n");
    auto out = run({});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->code, std::nullopt);
    EXPECT_EQ(out->stdout_text, "inainte\n");
}

// The deadline ends the child and the process it started (its group), and reaps the child.
TEST_F(OneShot, AtTheDeadlineTheChildAndItsGroupAreKilledAndNothingIsLeft) {
    fake_.script("grandchild\nnote grandchild\npause\nend\nout lucrez\npause\n");
    auto started = std::chrono::steady_clock::now();
    auto out = run({}, std::nullopt, 1500ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "Driverul nu a răspuns în 1 secunde.");
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 5s);
    ASSERT_EQ(fake_.starts().size(), 1u);
    EXPECT_TRUE(processGone(fake_.starts()[0]["pid"].get<pid_t>()));
    std::optional<pid_t> grandchild;
    for (auto &r : fake_.records())
        if (r.contains("note"))
            grandchild = r["pid"].get<pid_t>();
    ASSERT_TRUE(grandchild);
    EXPECT_TRUE(eventually([&] { return processGone(*grandchild); }));
}

TEST_F(OneShot, TheDeadlineNamesItsWholeSeconds) {
    fake_.script("pause\n");
    auto out = run({}, std::string("{}"), 2999ms);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "Driverul nu a răspuns în 2 secunde.");
}

// A child that has gone before reading its input: the write fails with EPIPE (the application
// ignores SIGPIPE), which stands in the error text only when the child wrote nothing there.
TEST_F(OneShot, AnInputTheChildNeverReadIsReportedUnlessItSaidSomething) {
    std::string document(8 << 20, 'x');
    fake_.script("exit 2\n", "-config-set");
    auto quiet = run({"-config-set"}, document);
    ASSERT_TRUE(quiet.ok()) << quiet.error().text();
    EXPECT_EQ(quiet->stderr_text, "Configurația nu a putut fi trimisă driverului: Broken pipe");
    EXPECT_EQ(quiet->code, 2);
    fake_.script("err \\t\nexit 2\n", "-config-set");
    EXPECT_EQ(run({"-config-set"}, document)->stderr_text,
              "Configurația nu a putut fi trimisă driverului: Broken pipe");
    fake_.script("err configuratia e prea mare\nexit 2\n", "-config-set");
    EXPECT_EQ(run({"-config-set"}, document)->stderr_text, "configuratia e prea mare\n");
}

// A process the child started keeps its output open after the child ended: the run answers with
// what was read by the streams' limit after the end.
TEST_F(OneShot, StreamsHeldOpenAfterTheEndDoNotHoldTheAnswer) {
    fake_.script("grandchild\nsleep 3000\nend\nout {\"ok\":true}\nexit 0\n");
    OneShotTiming timing;
    timing.streamsAfterExit = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto out = run({}, std::nullopt, 20s, timing);
    ASSERT_TRUE(out.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(out->stdout_text, "{\"ok\":true}\n");
    EXPECT_EQ(out->code, 0);
}

// The run answers when the child ends, not at its next question: with questions a minute apart a
// command that ends at once is answered at once, and the deadline still comes at its time.
TEST_F(OneShot, TheAnswerComesWhenTheChildEndsNotAtTheNextQuestion) {
    fake_.script("out {\"ok\":true}\nexit 0\n");
    OneShotTiming timing;
    timing.poll = 60s;
    auto started = std::chrono::steady_clock::now();
    auto out = run({}, std::nullopt, 20s, timing);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(out->stdout_text, "{\"ok\":true}\n");
    EXPECT_EQ(out->code, 0);
    fake_.script("pause\n");
    started = std::chrono::steady_clock::now();
    auto late = run({}, std::nullopt, 1500ms, timing);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text(), "Driverul nu a răspuns în 1 secunde.");
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 10s);
}

TEST_F(OneShot, StartFailuresGiveTheSystemsText) {
    auto missing =
        run_driver_command("/nonexistent/morvane-driver", {}, fake_.dir(), std::nullopt, 20s);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "Driverul nu a putut porni: No such file or directory");
    auto noFolder =
        run_driver_command(FakeDriverDir::program(), {}, fake_.dir() + "/lipsa", std::nullopt, 20s);
    ASSERT_FALSE(noFolder.ok());
    EXPECT_EQ(noFolder.error().text(), "Driverul nu a putut porni: No such file or directory");
    auto nul = run({"-config-set", std::string("a\0b", 3)});
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().text(), "Driverul nu a putut porni: argumentul conține un octet nul");
    EXPECT_THAT(fake_.starts(), IsEmpty());
}

// With SIGCHLD ignored the system reaps children by itself: asking after the child fails.
TEST_F(OneShot, AFailedWaitIsReported) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    fake_.script("sleep 200\nexit 0\n");
    auto out = run({});
    sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "Starea driverului nu poate fi citită: No child processes");
}

} // namespace
} // namespace morvane::app
