// Runs the built morvane executable in an empty working directory and checks what it writes
// on each stream, its exit code, and that it left the directory untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "morvane/testing/child_process.h"
#include "morvane/testing/programs.h"
#include "morvane/testing/temp_dir.h"
#include "test_support.h"

namespace {
using morvane::testing::programs;

// Each test gets its own new folder, which run() makes the driver's working directory. TearDown
// then looks for leftovers there, so every test on this fixture also checks that the driver wrote
// no file, without saying so itself.
class MorvaneCommandLine : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so no test tries to start an empty program name.
    // TearDown still runs.
    void SetUp() override {
        ASSERT_FALSE(programs().morvane.empty())
            << "pass the morvane executable as the first argument";
    }
    void TearDown() override {
        // Nothing of the option handling may create config.json, the log or the lock.
        EXPECT_TRUE(std::filesystem::is_empty(dir_));
    }

    morvane::testing::ChildResult run(const std::vector<std::string> &args,
                                      const std::vector<std::string> &env = {}) {
        // The program's own path goes first as argv[0], and the caller's options follow in the
        // order given.
        std::vector<std::string> argv{programs().morvane};
        argv.insert(argv.end(), args.begin(), args.end());
        return morvane::testing::RunChild({argv, env, dir_});
    }

    ::morvane::testing::TempDir temp_{"morvane-cli-e2e"};
    // Initialised from temp_, so it has to stay declared after it.
    std::filesystem::path dir_ = temp_.path();
};

TEST_F(MorvaneCommandLine, VersionOnStandardOutput) {
    for (const char *form : {"-v", "--v", "-v=true"}) {
        auto r = run({form, "-X"});
        EXPECT_EQ(r.exitCode, 0) << form;
        EXPECT_EQ(r.out, "Morvane versiune 2.0.1 din data 07.11.2026\n") << form;
        EXPECT_EQ(r.err, "") << form;
    }
}

// Both streams matter: the usage belongs on standard output and the option listing on standard
// error, with exit code 0 because help was asked for.
TEST_F(MorvaneCommandLine, UsageWithHelpSwitchAndHelpWord) {
    auto h = run({"-h", "-Z"});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_EQ(h.out, morvane::cli::testing::usageStdout());
    EXPECT_EQ(h.err, morvane::cli::testing::defaultListing());

    auto help = run({"--help"}, {"MORVANE_APP=1"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, morvane::cli::testing::usageStdout());
    EXPECT_EQ(help.err, morvane::cli::testing::defaultListing());
}

TEST_F(MorvaneCommandLine, UnknownAndHiddenOptionsAreRefusedWithTheUsage) {
    auto unknown = run({"-X", "-raportX"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.out, morvane::cli::testing::usageStdout());
    EXPECT_EQ(unknown.err, "flag provided but not defined: -raportX\n" +
                               morvane::cli::testing::defaultListing());

    // The values given before the refused option are not shown as defaults.
    auto given = run({"-tip", "daisy", "-conexiune", "tcp", "-bogus"});
    EXPECT_EQ(given.exitCode, 2);
    EXPECT_EQ(given.out, morvane::cli::testing::usageStdout());
    EXPECT_EQ(given.err,
              "flag provided but not defined: -bogus\n" + morvane::cli::testing::defaultListing());
    // These two checks read the text itself, independently of the helper that builds the expected
    // listing: the default must still be "serial" after "-conexiune tcp", and "daisy" must not
    // close a default value.
    EXPECT_THAT(given.err, ::testing::HasSubstr("(default \"serial\")"));
    EXPECT_THAT(given.err, ::testing::Not(::testing::HasSubstr("daisy\")")));

    // A hidden option has to be answered exactly like an unknown one, although a message in the
    // next test names -config-get.
    auto hidden = run({"-config-get"});
    EXPECT_EQ(hidden.exitCode, 2);
    EXPECT_EQ(hidden.out, morvane::cli::testing::usageStdout());
    EXPECT_EQ(hidden.err, "flag provided but not defined: -config-get\n" +
                              morvane::cli::testing::defaultListing());
}

TEST_F(MorvaneCommandLine, BadCombinationsAreRefusedOnStandardError) {
    // err is the whole expected standard error, not a part of it. Unlike refused options, a bad
    // combination prints no usage, so standard output must stay empty.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string err;
    } cases[] = {
        {{"-code=ABC123"}, {}, "-code si -uuid pot fi folosite doar impreuna cu -cloud\n"},
        {{"-cloud"}, {}, "-cloud necesita -code sau -uuid\n"},
        {{"-portTcp=3999"},
         {},
         "-conexiune, -retea si -portTcp pot fi folosite doar impreuna cu "
         "-auto-configure-device\n"},
        {{"-json"},
         {},
         "-json poate fi folosit doar cu -ports, -auto-configure-device, -verify-device, "
         "-config-get sau -config-set\n"},
        {{"-app-server"},
         {"MORVANE_APP=1"},
         "-app-server poate fi folosit doar de aplicatia Morvane.\n"},
        {{"-X", "-update=1"},
         {"MORVANE_APP=1"},
         "Driverul inclus in aplicatia Morvane se actualizeaza odata cu aplicatia. Folositi "
         "actualizarea din aplicatie.\n"},
    };
    // The first argument labels a failure, so each case needs at least one; the -update case
    // therefore shows up as "-X".
    for (const auto &c : cases) {
        auto r = run(c.args, c.env);
        EXPECT_EQ(r.exitCode, 2) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

} // namespace
