// The update run and the install helper. The updating process stages a verified release in a
// private folder of the temporary folder and hands it to a detached copy of the running
// executable, which waits for the updating process to end and installs the release.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/updater/archive.h"
#include "morvane/updater/updater.h"
#include "morvane/util/tasks.h"
#include "posix.h"

namespace morvane::updater {

// Handle and handleHelper call the run and the helper through these two variables, so replacing
// one swaps that step while the argument and environment handling around it stays the same.
std::function<Status(const Context &, const Version &)> runUpdateFunc = runUpdate;
std::function<Status(const Context &, pid_t, const Version &, const std::string &)> runHelperFunc =
    runHelper;

namespace {

// Stage::create builds the folder name from this prefix and runHelper demands it of the folder it
// was started from, so both must keep using the same constant.
constexpr const char *kStagePrefix = ".morvane-update-";
// Closing the terminal sends SIGHUP and Ctrl+C sends SIGINT; either could otherwise stop the
// helper halfway through an install. SIGPIPE is listed because a write to a closed pipe would end
// the process by default.
constexpr int kHelperIgnoredSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
constexpr int kInterruptSignals[] = {SIGHUP, SIGINT, SIGTERM};

void print(std::string_view text) {
    Discard(util::WriteAll(1, text, "/dev/stdout"), "no one reads a standard output that fails");
}

std::string baseName(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> ownExecutable() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0)
        return systemError("readlink", "/proc/self/exe", errno);
    // readlink adds no terminating null, so the string is built from the returned length.
    return std::string(buf, static_cast<size_t>(n));
}

// The stage folder of one update run: removed on every way out until the install helper owns it.
class Stage {
public:
    // An empty path_ means create never succeeded, so there is nothing to remove. The error_code
    // overload keeps a filesystem failure from being thrown out of the destructor.
    ~Stage() {
        if (!path_.empty() && !handedOver_) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    Status create() {
        // mkdtemp replaces the six X characters in place, so tmpl must be a writable string and
        // afterwards holds the real name, for example /tmp/.morvane-update-a1B2c3. path_ is set
        // only after success, so the destructor cannot remove a folder this run did not create.
        std::string tmpl = temporaryFolder() + "/" + kStagePrefix + "XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            return Error::wrap(systemError("mkdir", tmpl, errno),
                               "directorul temporar al sistemului nu permite actualizarea");
        path_ = tmpl;
        return okStatus();
    }
    const std::string &path() const { return path_; }
    void handOver() { handedOver_ = true; }

private:
    std::string path_;
    bool handedOver_ = false;
};

// While an update run stages its release, an interrupt, a hang-up or a termination request
// cancels the run instead of ending the process, so that the stage folder is removed and the
// run reports the interruption.
volatile sig_atomic_t gInterrupted = 0;
// Very little may be called from inside a signal handler, so it only stores the flag and leaves
// the cancelling to the watcher thread.
void onInterrupt(int) { gInterrupted = 1; }

class InterruptWatch {
public:
    explicit InterruptWatch(const Context &run) {
        // The flag is cleared before the first handler is installed; clearing it later could wipe
        // out a signal that had just arrived.
        gInterrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(kInterruptSignals); ++i)
            ::sigaction(kInterruptSignals[i], &sa, &saved_[i]);
        // The watcher polls every 20 ms, so a cancellation follows the signal after about that
        // delay at most. It ends after the first cancel, and further signals during the run change
        // nothing.
        watcher_ = TaskHandle([run](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (gInterrupted) {
                    run.cancel();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~InterruptWatch() {
        // The thread is stopped and joined first, then each signal gets back the disposition saved
        // under the same index.
        watcher_.requestStop();
        watcher_.join();
        for (size_t i = 0; i < std::size(kInterruptSignals); ++i)
            ::sigaction(kInterruptSignals[i], &saved_[i], nullptr);
    }

private:
    struct sigaction saved_[std::size(kInterruptSignals)]{};
    TaskHandle watcher_;
};

// Turns a step that succeeded on a cancelled run into an interruption error. A step that failed
// keeps its own error, even when the cancellation was what made it fail.
Status interrupted(const Context &run, Status step) {
    if (!step.ok() || !run.done())
        return step;
    return Error("actualizarea a fost intrerupta");
}

// The helper gets its path as the only argument and everything else through the environment,
// because readHelperSettings refuses arguments. getpid names the process whose end the helper must
// wait for.
Status startHelper(const std::string &helper, const Version &target,
                   const std::string &installFolder) {
    auto started = detail::spawnProcess(
        {{helper}, helperEnvironment(::getpid(), target, installFolder), -1, false, true});
    if (!started.ok())
        return started.error();
    return okStatus();
}

// Steps 8 to 12 of a run: the verified archive, its inspection, extraction and probe.
Status stageRelease(const Context &run, const std::string &stage, const releaseTarget &target,
                    const Version &published, const ReleaseClient &client) {
    std::string archive = stage + "/morvane.zip";
    std::string url = target.archiveURL(published);
    TRY(downloadAndVerifyArchive(run, client, url, url + ".sha256", archive));
    // Inspection comes before anything is unpacked, and extraction works from the entry list it
    // returned.
    Inspection inspected = TRY(inspectArchive(archive, target));
    std::string payload = stage + "/payload";
    if (::mkdir(payload.c_str(), 0700) != 0)
        return systemError("mkdir", payload, errno);
    TRY(extractArchive(archive, payload, inspected.entries));
    // Inspection and extraction are not given the run, so a cancellation during either is noticed
    // here, before the probe.
    TRY(interrupted(run, okStatus()));
    return probeExecutable(payload + "/" + std::string(target.executable), published);
}

Status runUpdateSteps(const Context &run, const Version &installed) {
    RuntimePaths paths = TRY(runtimePaths());
    ReleaseClient client = TRY(newHTTPClient(paths.workingFolder));
    Version published = TRY(fetchLatestVersion(run, client, catalogueURL()));
    // An equal or newer installed version ends the run as a success, before any stage folder
    // exists.
    if (published == installed) {
        print("Morvane este deja actualizat la versiunea " + installed.text() + ".\n");
        return okStatus();
    }
    if (published < installed) {
        print("Versiunea locala " + installed.text() + " este mai noua decat versiunea publicata " +
              published.text() + ". Nu se face downgrade.\n");
        return okStatus();
    }
    releaseTarget target = TRY(resolveTarget(BuildOS(), BuildArch()));
    // The helper copy and the payload's executable are both addressed by target.executable, so a
    // renamed program is turned away here, before anything is downloaded.
    if (baseName(paths.executable) != target.executable)
        return Error("executabilul curent trebuie sa se numeasca " +
                     std::string(target.executable) + " pentru actualizare");
    print("Inainte de aplicare, opriti toate celelalte instante Morvane.\n");
    // From here on, each early return removes the stage folder through this object's destructor,
    // until handOver is called.
    Stage stage;
    TRY(stage.create());
    print("Se descarca Morvane " + published.text() + " pentru " + std::string(BuildOS()) + "/" +
          std::string(BuildArch()) + ".\n");
    // The probe does not receive the run either; this outer check catches a cancellation that
    // arrived while it was working.
    TRY(interrupted(run, stageRelease(run, stage.path(), target, published, client)));
    std::string helperDir = stage.path() + "/helper";
    if (::mkdir(helperDir.c_str(), 0755) != 0)
        return Error::wrap(systemError("mkdir", helperDir, errno),
                           "helperul de actualizare nu a putut fi creat");
    // runHelper finds the stage by going up two levels from its own executable, so this
    // stage/helper/executable layout cannot change without changing the checks there.
    std::string helper = helperDir + "/" + std::string(target.executable);
    if (auto copied = copyRegularFile(paths.executable, helper, 0, FileTime{}); !copied.ok())
        return Error::wrap(copied.error(), "helperul de actualizare nu a putut fi creat");
    // The report must be ready before the helper starts, since the helper opens it in this same
    // folder. If the start fails, cancelHelperReport is called because no helper will ever finish
    // that report.
    if (auto written = prepareHelperReport(paths.installFolder, installed.text(), published.text());
        !written.ok())
        return Error::wrap(written.error(), "fisierele actualizarii nu au putut fi scrise in " +
                                                paths.installFolder);
    if (auto started = startHelper(helper, published, paths.installFolder); !started.ok()) {
        cancelHelperReport(paths.installFolder);
        return Error::wrap(started.error(), "helperul de actualizare nu a putut fi pornit");
    }
    // Called only once the helper has started. Any earlier, a failed start would leave the stage
    // behind; without it, the destructor would delete the archive and payload the helper still
    // needs.
    stage.handOver();
    print("Arhiva a fost verificata. Actualizarea se aplica dupa inchiderea acestei comenzi.\n");
    print("Actualizarea continua si daca se inchide fereastra; rezultatul se scrie in "
          "morvane-update.log.\n");
    return okStatus();
}

std::string envText(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

// The install helper's own checks of its environment, in their order.
struct HelperSettings {
    pid_t parent = 0;
    Version target;
    std::string installFolder;
};

Result<HelperSettings> readHelperSettings(const std::vector<std::string> &args) {
    if (!args.empty())
        return Error("helperul de actualizare nu accepta argumente");
    HelperSettings s;
    std::string pidText = envText("MORVANE_UPDATE_PARENT_PID");
    char *end = nullptr;
    // strtoll signals overflow only through errno, so errno is cleared first. "4321" passes,
    // "4321x" fails because end stops at the x, and "0" fails the lower bound. An empty text is
    // rejected before end, still null, would be dereferenced, and the INT_MAX limit is applied
    // before the cast to pid_t.
    errno = 0;
    long long pid = pidText.empty() ? 0 : std::strtoll(pidText.c_str(), &end, 10);
    if (pidText.empty() || errno != 0 || *end != '\0' || pid < 1 || pid > INT_MAX)
        return Error("PID-ul helperului de actualizare este invalid");
    s.parent = static_cast<pid_t>(pid);
    auto target = parseVersion(envText("MORVANE_UPDATE_TARGET_VERSION"));
    if (!target.ok())
        return Error::wrap(target.error(), "versiunea helperului de actualizare este invalida");
    s.target = *target;
    std::string root = envText("MORVANE_UPDATE_INSTALL_ROOT");
    if (root.empty() || root[0] != '/')
        return Error("directorul instalarii pentru actualizare este invalid");
    // Normalising can leave a trailing slash, which is dropped unless the path is the root itself:
    // "/opt/a/../b/" becomes "/opt/b/" and then "/opt/b".
    s.installFolder = std::filesystem::path(root).lexically_normal().string();
    if (s.installFolder.size() > 1 && s.installFolder.back() == '/')
        s.installFolder.pop_back();
    return s;
}

// The helper runs detached, with nobody to see it end: whatever goes wrong inside it ends as
// a failure it reports (log line, result file, standard error), never as an exception that
// would end the process without a word and leave the pending file behind.
Status runGuarded(const std::function<Status()> &run) {
    try {
        return run();
    } catch (const std::exception &e) {
        return Error(std::string("helperul de actualizare s-a oprit neasteptat: ") + e.what());
    } catch (...) {
        return Error("helperul de actualizare s-a oprit neasteptat");
    }
}

Result<bool> handleHelper(const Context &ctx, const std::vector<std::string> &args) {
    auto settings = readHelperSettings(args);
    if (!settings.ok())
        return settings.error();
    // Done before the report is opened, so that a closing terminal cannot end the helper between
    // opening the report and finishing it.
    for (int sig : kHelperIgnoredSignals)
        ::signal(sig, SIG_IGN);
    // The report is opened with the current writer, and then its own writer takes over
    // reportOutput, so the messages runHelper sends through reportOutput reach the report.
    HelperReport report = openHelperReport(settings->installFolder, reportOutput);
    reportOutput = report.writer;
    Status run = runGuarded([&] {
        return runHelperFunc(ctx, settings->parent, settings->target, settings->installFolder);
    });
    // finish runs for success and failure alike and has to come before the error is returned.
    report.finish(run);
    if (!run.ok())
        return run.error();
    return true;
}

} // namespace

Result<RuntimePaths> runtimePaths() {
    std::string reported = TRY(ownExecutable());
    std::error_code ec;
    // When canonical fails it returns an empty path, so the path reported by the system is put
    // back before it is made absolute.
    std::filesystem::path resolved = std::filesystem::canonical(reported, ec);
    if (ec)
        resolved = reported;
    resolved = std::filesystem::absolute(resolved, ec);
    if (ec)
        return systemError("abs", reported, ec.value());
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return systemError("getwd", "", errno);
    return RuntimePaths{resolved.string(), resolved.parent_path().string(), cwd};
}

Status runUpdate(const Context &ctx, const Version &installed) {
    Context run = Context::WithCancel(ctx);
    // Stage is a local of runUpdateSteps, so its folder is already removed or handed over when
    // watch is destroyed and the former signal handling returns.
    InterruptWatch watch(run);
    return runUpdateSteps(run, installed);
}

Status runHelper(const Context &ctx, pid_t parent, const Version &target,
                 const std::string &installFolder) {
    std::string self = TRY(ownExecutable());
    // For /tmp/.morvane-update-a1B2c3/helper/morvane, helperDir is the "helper" folder and stage
    // the one above it. All three conditions must hold, because this function later deletes the
    // whole stage folder recursively.
    std::string helperDir = util::DirName(self);
    std::string stage = util::DirName(helperDir);
    if (baseName(helperDir) != "helper" || !startsWith(baseName(stage), kStagePrefix) ||
        !sameDirectory(util::DirName(stage), temporaryFolder()))
        return Error("helperul de actualizare a fost pornit dintr-o locatie invalida");
    if (auto waited = waitForParent(ctx, parent); !waited.ok())
        return Error::wrap(waited.error(),
                           "helperul nu a putut astepta inchiderea procesului initial");
    releaseTarget rt = TRY(resolveTarget(BuildOS(), BuildArch()));
    // The entry list from the first inspection was lost with the updating process, so the archive
    // is inspected again to plan the install from the payload already extracted. The lambda
    // gathers the failures of all these steps into one place below.
    auto install = [&]() -> Status {
        Inspection inspected = TRY(inspectArchive(stage + "/morvane.zip", rt));
        std::string payload = stage + "/payload";
        TRY(probeExecutable(payload + "/" + std::string(rt.executable), target));
        auto plan =
            TRY(buildInstallPlan(installFolder, payload, inspected.entries, inspected.executable));
        return applyInstallPlan(plan, stage + "/backup");
    };
    // A failed install returns before remove_all, because the backup folder passed to
    // applyInstallPlan lies inside the stage.
    if (auto installed = install(); !installed.ok())
        return preserveStageError(stage, installed.error());
    std::error_code ec;
    // This also deletes the helper's own running executable, which Linux allows. The new version
    // is already in place, so a failed cleanup is only reported and the result stays a success.
    std::filesystem::remove_all(stage, ec);
    if (ec)
        reportOutput("Actualizarea a reusit, dar fisierele temporare nu au putut fi sterse: " +
                     systemError("remove", stage, ec.value()).text() + "\n");
    reportOutput("Morvane a fost actualizat la versiunea " + target.text() +
                 ". Reporniti manual driverul.\n");
    return okStatus();
}

// Returns false when the arguments hold no update request, so the caller can carry on; true when
// an update or helper run succeeded; an error otherwise. The helper variable is tested before the
// arguments, so a helper process never reaches the update command.
Result<bool> Handle(const Context &ctx, std::string_view version,
                    const std::vector<std::string> &args) {
    auto own = parseVersion(version);
    if (!own.ok())
        return Error::wrap(own.error(), "versiunea compilata este invalida");
    if (envText("MORVANE_UPDATE_HELPER") == "1")
        return handleHelper(ctx, args);
    // Forms with a value, such as "-update=1", are counted too, so they end in the error below
    // instead of passing as unrelated arguments. Only a single bare "-update" or "--update" starts
    // a run.
    size_t forms = 0;
    for (const auto &a : args)
        if (a == "-update" || a == "--update" || startsWith(a, "-update=") ||
            startsWith(a, "--update="))
            ++forms;
    if (forms == 0)
        return false;
    if (args.size() == 1 && (args[0] == "-update" || args[0] == "--update")) {
        if (auto run = runUpdateFunc(ctx, *own); !run.ok())
            return run.error();
        return true;
    }
    return Error("-update este o comanda exclusiva si nu accepta alte argumente");
}

} // namespace morvane::updater
