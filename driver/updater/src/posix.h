// POSIX helpers of the updater alone (file times, child processes); the descriptor and the
// read and write loops are util's (morvane/util/posix.h).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/util/posix.h"

namespace morvane::updater::detail {

// Sets the access and modification times of a file to `t`.
inline Status setFileTime(const std::string &path, std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (ts.tv_nsec < 0) {
        ts.tv_sec -= 1;
        ts.tv_nsec += 1000000000;
    }
    timespec times[2] = {ts, ts};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return systemError("chtimes", path, errno);
    return okStatus();
}

inline std::chrono::system_clock::time_point modificationTime(const struct stat &st) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A child process: standard input from /dev/null, standard output to `stdoutFd` (-1: the
// parent's), standard error to /dev/null when `quietErrors`, no blocked signals, and a session
// of its own when `newSession`.
struct Spawn {
    std::vector<std::string> argv, env;
    int stdoutFd = -1;
    bool quietErrors = false;
    bool newSession = false;
};

inline Result<pid_t> spawnProcess(Spawn s) {
    auto cStrings = [](std::vector<std::string> &texts) {
        std::vector<char *> out;
        for (auto &t : texts)
            out.push_back(t.data());
        out.push_back(nullptr);
        return out;
    };
    auto argv = cStrings(s.argv);
    auto envp = cStrings(s.env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (s.stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, s.stdoutFd, 1);
    if (s.quietErrors)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                       (s.newSession ? POSIX_SPAWN_SETSID : 0)));
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return systemError("fork/exec", s.argv[0], rc);
    return pid;
}

} // namespace morvane::updater::detail
