/*
 * Builds the command for a driver child, spawns it and follows it to its end. build_driver_command
 * prepares the arguments and environment, add_app_token may add the token, and spawn_driver
 * connects the pipes and returns them with a DriverProcess. That object collects the exit status
 * once and remembers it, with one mutex keeping waiting, checking and killing consistent. WakeFd
 * is a separate descriptor that becomes readable when fired.
 */
#include "morvane/app/driver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "morvane/updater/updater.h"

namespace morvane::app {

namespace {

constexpr std::string_view kStartFailed = "Driverul nu a putut porni: ";

// A write to a child that has gone fails with EPIPE rather than ending the application. Children
// get every signal's default action back (spawn_driver).
void ignoreBrokenPipes() {
    // The signal's action belongs to the whole process, so setting it once is enough.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
    });
}

bool hasNul(const std::string &text) { return text.find('\0') != std::string::npos; }

// Requires the "=" right after the name, so "MORVANE_APP" does not match "MORVANE_APP_TOKEN=x",
// where an underscore stands in that place.
bool nameIs(const std::string &entry, std::string_view name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
}

struct Pipe {
    OwnedFd read, write;
};

Result<Pipe> makePipe() {
    int fds[2];
    // Close-on-exec from the moment of creation: a child started by another thread at the same
    // time does not inherit an end and hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error(std::string(kStartFailed) + SystemText(errno));
    return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged. The closing
// null is how exec finds the end of the list.
std::vector<char *> cStrings(std::vector<std::string> &texts) {
    std::vector<char *> out;
    out.reserve(texts.size() + 1);
    for (auto &t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The file actions and attributes of a driver child, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    // Its three streams, the driver lock as descriptor 3 when given, nothing else; its working
    // directory, a process group of its own, no blocked signal and every signal at its default
    // action. The lock comes after the streams, so a pipe that is descriptor 3 here has been
    // copied before 3 is replaced; the lock itself is never below 3 (DriverLock).
    int prepare(int in, int out, int err, int lock, const std::string &dir) {
        // Keeps the first error: once rc is non-zero the later steps are skipped and that code is
        // returned.
        int rc = 0;
        // Without an input pipe the child reads /dev/null and meets the end of input at once,
        // instead of sharing the application's own input.
        if (in >= 0)
            rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
        else
            rc = rc ? rc
                    : posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                                       O_RDONLY, 0);
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        int firstClosed = STDERR_FILENO + 1;
        if (lock >= 0) {
            // dup2 onto itself (the lock is descriptor 3 here too) clears its close-on-exec.
            rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, lock, firstClosed);
            ++firstClosed;
        }
        // Closes from 3 up without a lock and from 4 up with one.
        rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);
        // The actions run before the program is loaded, so a relative program path is looked up
        // from `dir`.
        rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // The actions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        rc = rc ? rc : posix_spawnattr_setsigmask(&attr, &none);
        rc = rc ? rc : posix_spawnattr_setsigdefault(&attr, &all);
        // Group 0 means a new group numbered like the child itself, which is what lets kill()
        // address the group as -pid_.
        rc = rc ? rc : posix_spawnattr_setpgroup(&attr, 0);
        rc = rc ? rc
                : posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETPGROUP |
                                                                     POSIX_SPAWN_SETSIGMASK |
                                                                     POSIX_SPAWN_SETSIGDEF));
        return rc;
    }
};

} // namespace

std::string SystemText(int code) {
    char buf[256];
    // The GNU strerror_r gives the text, in `buf` or in a static table.
    return std::string(strerror_r(code, buf, sizeof buf));
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::fire() {
    uint64_t one = 1;
    // The result can be ignored: if the counter is too full to add to, the descriptor is already
    // readable and the wake-up stands.
    ssize_t n = ::write(fd_.get(), &one, sizeof one);
    (void)n;
}

// Inherited copies of both variables are removed first, so the child sees one MORVANE_APP and has
// a token only if add_app_token is called.
DriverCommand build_driver_command(std::string program, std::vector<std::string> args,
                                   std::string working_dir) {
    DriverCommand c{std::move(program), std::move(args), std::move(working_dir), {}};
    for (auto &entry : updater::filteredUpdateEnvironment(updater::processEnvironment()))
        if (!nameIs(entry, "MORVANE_APP") && !nameIs(entry, "MORVANE_APP_TOKEN"))
            c.env.push_back(std::move(entry));
    c.env.push_back("MORVANE_APP=1");
    return c;
}

void add_app_token(DriverCommand &command, const std::string &token) {
    command.env.push_back("MORVANE_APP_TOKEN=" + token);
}

// A child can be collected just once, so the status is kept and later calls answer from it.
// Another waitpid could otherwise fail or meet a reused process number.
Result<std::optional<ExitStatus>> DriverProcess::reap(bool block) {
    std::lock_guard lock(mu_);
    if (status_)
        return status_;
    if (gone_)
        return Error(SystemText(ECHILD));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int e = errno;
        // ECHILD means there is no such child left to collect. This is remembered, and from then
        // on kill() sends nothing to that number.
        gone_ = gone_ || e == ECHILD;
        return Error(SystemText(e));
    }
    // Happens only with WNOHANG: the child is still running, which is reported as an empty
    // optional and not as an error.
    if (r == 0)
        return std::optional<ExitStatus>();
    ExitStatus s;
    if (WIFEXITED(status))
        s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        s.signal = WTERMSIG(status);
    status_ = s;
    return status_;
}

Result<std::optional<ExitStatus>> DriverProcess::try_wait() { return reap(false); }

Result<ExitStatus> DriverProcess::wait() {
    auto r = reap(true);
    if (!r.ok())
        return r.error();
    // The optional is filled here, because a waitpid without WNOHANG does not return 0.
    return **r;
}

// WNOWAIT leaves the ended child uncollected, so its number stays reserved, kill() can still reach
// the rest of its group, and a later wait still gets the status.
Result<bool> DriverProcess::has_ended() {
    std::lock_guard lock(mu_);
    if (status_ || gone_)
        return true;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return Error(SystemText(errno));
    // `info` starts zeroed, and si_pid stays 0 while the child is running.
    return info.si_pid != 0;
}

void DriverProcess::kill() {
    std::lock_guard lock(mu_);
    // Unreaped, the leader keeps its number and its group's: the signal reaches this run only.
    if (!status_ && !gone_)
        ::kill(-pid_, SIGKILL);
}

// Refuses a null byte in the program, directory, arguments or environment, because a C string
// would end there and the child would silently get a shortened value. The child's ends of the
// pipes are locals closed on return; were they kept open here, reading the output would never
// reach its end.
Result<SpawnedDriver> spawn_driver(const DriverCommand &command, DriverInput input) {
    ignoreBrokenPipes();
    bool nul = hasNul(command.program) || hasNul(command.working_dir);
    for (const auto &a : command.args)
        nul = nul || hasNul(a);
    for (const auto &e : command.env)
        nul = nul || hasNul(e);
    if (nul)
        return Error(std::string(kStartFailed) + "argumentul conține un octet nul");

    SpawnedDriver out;
    OwnedFd childIn;
    if (input == DriverInput::Pipe) {
        Pipe p = TRY(makePipe());
        childIn = std::move(p.read);
        out.input = std::move(p.write);
    }
    Pipe stdoutPipe = TRY(makePipe());
    Pipe stderrPipe = TRY(makePipe());

    std::vector<std::string> argvText;
    argvText.reserve(command.args.size() + 1);
    argvText.push_back(command.program);
    argvText.insert(argvText.end(), command.args.begin(), command.args.end());
    // A copy, since posix_spawn wants pointers to writable text and the command is const.
    std::vector<std::string> envText = command.env;
    auto argv = cStrings(argvText);
    auto envp = cStrings(envText);

    SpawnSetup setup;
    int rc = setup.prepare(childIn.get(), stdoutPipe.write.get(), stderrPipe.write.get(),
                           command.driver_lock, command.working_dir);
    pid_t pid = -1;
    if (rc == 0)
        rc = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                           envp.data());
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0)
        return Error(std::string(kStartFailed) + SystemText(rc));
    out.process = std::make_shared<DriverProcess>(pid);
    out.output = std::move(stdoutPipe.read);
    out.errors = std::move(stderrPipe.read);
    return out;
}

} // namespace morvane::app
