// The probe of a downloaded executable: it must run, answer "-v" within its time limit and
// report exactly the version being installed. A probe that hangs or floods its output is
// killed, so a broken release can never hold the update.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "morvane/core/text.h"
#include "morvane/updater/updater.h"
#include "posix.h"

namespace morvane::updater {

// Runs a program with a captured standard output and compares the version it prints with the
// expected one. probeExecutable calls through commandOutputFunc, by default runForOutput, which
// spawns the child, gathers its output through a pipe and collects its exit status. One deadline,
// taken from this limit after the spawn, covers both the reading and the wait for the end.
// parseVersionOutput then picks the version out of the text.
std::chrono::milliseconds probeTimeLimit{30000};

namespace {

using SteadyClock = std::chrono::steady_clock;

int msLeft(SteadyClock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // A passed deadline gives 0, which makes poll return at once; a negative value would make it
    // wait without limit.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for the child's end until the deadline; kills it (by its own pid) when the deadline
// passes first. Gives the wait status, or nothing after a kill.
std::optional<int> reap(pid_t pid, SteadyClock::time_point deadline) {
    for (;;) {
        int status = 0;
        // The status is asked for before the deadline is checked, so a child that has already
        // ended is reported normally even when time is up.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (SteadyClock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The blocking waitpid after the kill collects the child, so no zombie is left behind.
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// strsignal's text without strsignal's shared buffer: other threads run during an update.
std::string signalText(int sig) {
    if (const char *text = sigdescr_np(sig))
        return text;
    return "Unknown signal " + std::to_string(sig);
}

std::string limitSeconds() {
    return durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(probeTimeLimit));
}

Result<std::string> runForOutput(const std::string &program, const std::vector<std::string> &args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; it receives only the duplicate
    // placed on its standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return systemError("pipe", "", errno);
    util::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The update variables are filtered out so that the probed program does not inherit them from
    // this process.
    auto spawned = detail::spawnProcess(
        {argv, filteredUpdateEnvironment(processEnvironment()), writeEnd.get(), true, false});
    // The parent's write end must be closed here; while it stays open, the read below would not
    // see the end of the output.
    writeEnd.reset();
    if (!spawned.ok())
        return spawned.error();
    pid_t pid = *spawned;
    auto deadline = SteadyClock::now() + probeTimeLimit;
    std::string out;
    for (;;) {
        pollfd p{readEnd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, msLeft(deadline));
        // An interrupted poll starts again with the time that is left, so signals do not extend
        // the limit.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            // Passing the current time as the deadline makes reap kill the child at once unless it
            // has already ended.
            reap(pid, SteadyClock::now());
            return Error("comanda -v nu s-a incheiat in " + limitSeconds());
        }
        char buf[1024];
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        // Output of exactly kProbeOutputLimit bytes is accepted; the first chunk that passes it
        // ends the probe.
        if (out.size() > kProbeOutputLimit) {
            reap(pid, SteadyClock::now());
            return Error("raspunsul comenzii -v depaseste " + std::to_string(kProbeOutputLimit) +
                         " bytes");
        }
    }
    // The end of output does not prove that the process ended, since a program may close its
    // output and go on. The wait uses what remains of the same deadline.
    auto status = reap(pid, deadline);
    if (!status)
        return Error("comanda -v nu s-a incheiat in " + limitSeconds());
    // The signal case comes first because WEXITSTATUS has a meaning only for a normal exit.
    if (WIFSIGNALED(*status))
        return Error("signal: " + signalText(WTERMSIG(*status)));
    if (WEXITSTATUS(*status) != 0)
        return Error("exit status " + std::to_string(WEXITSTATUS(*status)));
    return out;
}

} // namespace

std::function<Result<std::string>(const std::string &, const std::vector<std::string> &)>
    commandOutputFunc = runForOutput;

Result<Version> parseVersionOutput(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    if (words.size() < 6 || words[0] != "Morvane" || words[1] != "versiune" || words[3] != "din" ||
        words[4] != "data")
        return Error("raspunsul comenzii -v este invalid");
    return parseVersion(words[2]);
}

Status probeExecutable(const std::string &path, const Version &expected) {
    const std::string prefix = "executabilul descarcat nu a putut fi verificat";
    auto output = commandOutputFunc(path, {"-v"});
    if (!output.ok())
        return Error::wrap(output.error(), prefix);
    auto reported = parseVersionOutput(*output);
    if (!reported.ok())
        return Error::wrap(reported.error(), prefix);
    if (*reported != expected)
        return Error("executabilul descarcat nu raporteaza versiunea " + expected.text());
    return okStatus();
}

} // namespace morvane::updater
