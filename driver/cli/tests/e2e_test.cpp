// Runs the built morvane executable in an empty working directory and checks what it writes
// on each stream, its exit code, and that it left the directory untouched.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "morvane/testing/temp_dir.h"

namespace {

std::string gMorvane;

struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Drains both pipes together so a child that fills one of them never blocks.
void drain(int outFd, int errFd, Finished &result) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, 10000) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

Finished runMorvane(const std::vector<std::string> &args, const std::filesystem::path &dir,
                    const std::vector<std::string> &env) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return {};
    std::vector<std::string> argvText{gMorvane};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = env;
    envText.push_back("PATH=/usr/bin:/bin");
    std::vector<char *> envp;
    for (auto &e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    Finished result;
    drain(outPipe[0], errPipe[0], result);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class MorvaneCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(gMorvane.empty()) << "pass the morvane executable as the first argument";
    }
    void TearDown() override {
        // Nothing of the option handling may create config.json, the log or the lock.
        EXPECT_TRUE(std::filesystem::is_empty(dir_));
    }

    Finished run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        return runMorvane(args, dir_, env);
    }

    ::morvane::testing::TempDir temp_{"morvane-cli-e2e"};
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

TEST_F(MorvaneCommandLine, UsageWithHelpSwitchAndHelpWord) {
    auto h = run({"-h", "-Z"});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_EQ(h.out, morvane::cli::testing::usageStdout());
    EXPECT_EQ(h.err, morvane::cli::testing::showDefault(morvane::cli::testing::listingWithHelpOn(),
                                                        "  -Z\tTipareste raportul Z\n    \t",
                                                        " (default true)"));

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
                               morvane::cli::testing::showDefault(
                                   morvane::cli::testing::defaultListing(),
                                   "  -X\tTipareste raportul X\n    \t", " (default true)"));

    auto hidden = run({"-config-get"});
    EXPECT_EQ(hidden.exitCode, 2);
    EXPECT_EQ(hidden.out, morvane::cli::testing::usageStdout());
    EXPECT_EQ(hidden.err, "flag provided but not defined: -config-get\n" +
                              morvane::cli::testing::defaultListing());
}

TEST_F(MorvaneCommandLine, BadCombinationsAreRefusedOnStandardError) {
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
    for (const auto &c : cases) {
        auto r = run(c.args, c.env);
        EXPECT_EQ(r.exitCode, 2) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        gMorvane = argv[1];
    return RUN_ALL_TESTS();
}
