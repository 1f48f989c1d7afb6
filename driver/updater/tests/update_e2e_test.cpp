// "-update" of a real built driver (the test build, which talks to the fake release server) in
// a temporary install folder: the run downloads and verifies the release, probes its new
// executable, hands over to the detached install helper, which replaces the executable once the
// updating process has ended and writes the report files. Each fault of the release server or
// the release stops the run with the installed executable byte-identical and no stage left.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "morvane/testing/programs.h"
#include "updater_support.h"

namespace morvane::updater {
namespace {

using morvane::testing::programs;

using namespace testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The installed build calls itself 2.0.1 in the update log, so this is one patch step newer.
const std::string kNewVersion = "2.0.2";
// Relative to the root of the release server. The checksum and the signature sit beside the
// archive, under the same path with ".sha256" and ".minisig" added.
const std::string kArchivePath = "downloads/history/v202/linux/64/morvane.zip";

// A shell script that plays the new executable. It prints the answer to -v whatever its arguments
// are, which is enough for the probe and shows later which program is installed.
std::string standIn(const std::string &version) {
    return "#!/bin/sh\necho 'Morvane versiune " + version + " din data 08.11.2026'\n";
}

// The installed driver is the test build, a few hundred MB: it is hashed in large blocks, since
// reading it whole through a string stream costs tens of seconds under the sanitizers.
std::string fileSha256(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> block(std::size_t{1} << 20);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // The last, short block makes read() fail although it delivered bytes, so gcount() decides
    // whether to go on. With 2.5 MiB, two full reads succeed, the third fails with 524288 bytes
    // that still get hashed, and the fourth delivers 0 and ends the loop.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount()));
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &len);
    // The digest is returned as 32 raw bytes, not as hex: it is only compared for equality. A read
    // error gives an empty string, which equals no digest.
    return in.bad() ? std::string() : std::string(reinterpret_cast<char *>(d), len);
}

// One driver process with its output in files; reaped only when the test asks.
class DriverProcess {
public:
    DriverProcess(const fs::path &program, const std::vector<std::string> &args,
                  const std::vector<std::string> &env, const fs::path &dir, const fs::path &logs)
        : out_(logs / "stdout.txt"), err_(logs / "stderr.txt") {
        // By convention argv[0] is the program itself; the caller's arguments follow it.
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv, cenv;
        // The pointers lead into the strings of argv, so argv must neither grow nor go away before
        // posix_spawn has returned. The same holds for envText below.
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        // A copy is needed because posix_spawn takes pointers to non-const char and the caller's
        // list is const.
        std::vector<std::string> envText = env;
        for (auto &e : envText)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // With /dev/null as standard input the driver reads end of file at once and cannot wait
        // for the terminal of whoever runs the tests.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Files instead of pipes: nobody has to drain them, and a helper that outlives this
        // process can still write to them. O_TRUNC lets a second process use the same log folder
        // without seeing the text of the first.
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // The actions run in the order they were added, so the log files are opened before the
        // change of folder, and relative log paths would still be resolved from the test's own
        // folder.
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // A test that leaves early, for example through a failed ASSERT, must not leave a driver
    // running or a zombie behind. After SIGKILL the blocking waitpid returns soon.
    ~DriverProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit code, or -1 when it did not end within the limit.
    int wait(std::chrono::seconds limit = 60s) {
        // Polling with WNOHANG keeps the limit in force; a blocking waitpid would hang the test
        // together with the driver. A successful call reaps the process, so it can be made only
        // once.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                // A death by signal is reported as shells do it: SIGKILL (9) gives 137, which no
                // test here takes for the regular failure code 1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        // The process is still running and unreaped at this point, which leaves it to the
        // destructor to kill.
        return -1;
    }
    // Whether the process has ended, without reaping it (it stays a zombie).
    bool ended(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // With WNOHANG, waitid also returns 0 when the child is still running, and then leaves
            // si_pid at zero. Hence the zeroed structure and the comparison of si_pid with the
            // pid.
            siginfo_t info{};
            if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The file is read anew at each call, so a test can follow the output while the process is
    // still running.
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    // Once the process is reaped its number can be given to another process. This flag keeps the
    // destructor from signalling that one.
    bool reaped_ = false;
};

// Looks for the file before looking at the clock, so a file that is already there counts even when
// the limit has passed. Only its existence is checked, not its content.
bool waitForFile(const fs::path &p, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(p)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Each test gets its own install, temp and log folders below dir_. The temp folder is handed to
// the driver as TMPDIR, so whatever appears in it was put there by the run.
class UpdateRun : public ::testing::Test {
public:
    void SetUp() override {
        // A fatal failure in SetUp makes the test framework skip the test body, so no test goes on
        // without a driver to copy.
        ASSERT_FALSE(programs().morvane.empty())
            << "pass the test build of morvane as the argument";
        useFakeReleaseServer();
        install_ = dir_.path() / "install";
        tmp_ = dir_.path() / "tmp";
        logs_ = dir_.path() / "logs";
        for (const auto &d : {install_, tmp_, logs_})
            fs::create_directories(d);
        fs::copy_file(programs().morvane, install_ / "morvane");
        // Set explicitly, so the later check for mode 0755 does not depend on how the build left
        // its output.
        fs::permissions(install_ / "morvane", fs::perms(0755));
        // Taken from the installed copy before any run; expectUntouched compares with it.
        original_ = fileSha256(install_ / "morvane");
        // The default release is valid in every respect, and each test changes only what it is
        // about. 0100755 is the full Unix mode: a regular file with permissions 0755. The second
        // entry shows whether files besides the executable were installed.
        publish(kNewVersion, {fileEntry("morvane", standIn(kNewVersion), 0100755),
                              fileEntry("templates/readme.txt", "citeste-ma\n")});
    }

    // Publishes a version whose archive holds `entries`, with its checksum and signature.
    void publish(const std::string &version, const std::vector<json> &entries, bool zip64 = false) {
        releaseServer().put("version.json", "{\"driverVersion\":\"" + version + "\"}\n");
        // The empty put creates the file and yields its path, to which writeZip then writes the
        // real archive.
        fs::path archive = releaseServer().put(kArchivePath, "");
        writeZip(archive, {{"entries", entries}, {"zip64_archive", zip64}});
        // Has to come last, because checksum and signature cover the final bytes. With stale ones
        // the run would stop at the checksum and never reach the check a test aims at.
        resign();
    }
    void resign() {
        fs::path archive = releaseServer().root() / kArchivePath;
        releaseTool({"sha256", "--file", archive.string(), "--out", archive.string() + ".sha256"});
        releaseKey().sign(archive);
    }

    std::unique_ptr<DriverProcess> startUpdate(std::vector<std::string> extraEnv = {}) {
        // This is the whole environment of the driver: nothing is inherited from the test runner,
        // so a MORVANE_ variable set there cannot change the run. The three test variables give
        // the port of the fake server, the authority to trust and the public key for signatures.
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + dir_.path().string(),
            "TMPDIR=" + tmp_.string(),
            "MORVANE_TEST_RELEASE_PORT=" + std::to_string(releaseServer().port()),
            "MORVANE_TEST_RELEASE_CA=" + ReleasePki::instance().ca.string(),
            "MORVANE_TEST_RELEASE_KEY=" + releaseKey().publicKey(),
            "ASAN_OPTIONS=detect_leaks=0",
        };
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return std::make_unique<DriverProcess>(
            install_ / "morvane", std::vector<std::string>{"-update"}, env, install_, logs_);
    }

    // The names of whatever is left in the driver's temp folder; empty means that the stage is
    // gone.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(tmp_))
            out.push_back(e.path().filename().string());
        return out;
    }

    // Looks for each trace a started installation would leave: changed bytes, new files, report
    // files, a stage. The log is not among them, so a test that cares about it checks it itself.
    void expectUntouched(const std::string &why) {
        EXPECT_EQ(fileSha256(install_ / "morvane"), original_) << why;
        EXPECT_FALSE(fs::exists(install_ / "templates")) << why;
        EXPECT_FALSE(fs::exists(install_ / "morvane-update.pending")) << why;
        EXPECT_FALSE(fs::exists(install_ / "morvane-update.result")) << why;
        EXPECT_TRUE(stages().empty()) << why;
    }

    TempDir dir_;
    fs::path install_, tmp_, logs_;
    std::string original_;
};

TEST_F(UpdateRun, ReplacesTheDriverAfterTheUpdatingProcessEnded) {
    auto update = startUpdate();
    // The updating process is left unreaped: the helper must take a zombie for a process gone.
    ASSERT_TRUE(update->ended(120s)) << update->err();
    // The helper is not a child of the test, so it cannot be waited for; its result file is the
    // sign that it has finished.
    ASSERT_TRUE(waitForFile(install_ / "morvane-update.result", 60s))
        << update->out() << update->err();
    // Reaped only now, after the helper has finished, which proves that the helper did not depend
    // on it.
    EXPECT_EQ(update->wait(), 0) << update->err();
    // Holds the text of both processes: the helper's closing message lands in the same file. It is
    // copied here because the -v run below truncates that file.
    std::string out = update->out();
    EXPECT_THAT(out, HasSubstr("Inainte de aplicare, opriti toate celelalte instante Morvane.\n"
                               "Se descarca Morvane 2.0.2 pentru linux/amd64.\n"
                               "Arhiva a fost verificata. Actualizarea se aplica dupa inchiderea "
                               "acestei comenzi.\n"));
    EXPECT_THAT(out, HasSubstr("Morvane a fost actualizat la versiunea 2.0.2. Reporniti manual "
                               "driverul.\n"));
    EXPECT_EQ(readFile(install_ / "morvane-update.result"), "0\n");
    EXPECT_FALSE(fs::exists(install_ / "morvane-update.pending"));
    std::string log = readFile(install_ / "morvane-update.log");
    EXPECT_THAT(log, HasSubstr(" Morvane 2.0.1: se aplica actualizarea la 2.0.2\n"));
    EXPECT_THAT(log, HasSubstr("Morvane a fost actualizat la versiunea 2.0.2."));
    EXPECT_EQ(fileMode(install_ / "morvane-update.log"), 0600u);
    EXPECT_EQ(readFile(install_ / "templates/readme.txt"), "citeste-ma\n");
    EXPECT_EQ(fileMode(install_ / "morvane"), 0755u);
    EXPECT_TRUE(stages().empty());

    auto version =
        std::make_unique<DriverProcess>(install_ / "morvane", std::vector<std::string>{"-v"},
                                        std::vector<std::string>{}, install_, logs_);
    EXPECT_EQ(version->wait(), 0);
    EXPECT_EQ(version->out(), "Morvane versiune 2.0.2 din data 08.11.2026\n");
}

TEST_F(UpdateRun, ThePublishedVersionEqualToTheInstalledOneChangesNothing) {
    // Only the version file changes. The 2.0.2 archive stays available, so a run that ignored the
    // comparison would go on and install it.
    releaseServer().put("version.json", "{\"driverVersion\":\"2.0.1\"}");
    auto update = startUpdate();
    EXPECT_EQ(update->wait(), 0) << update->err();
    EXPECT_EQ(update->out(), "Morvane este deja actualizat la versiunea 2.0.1.\n");
    expectUntouched("up to date");
    // The log is begun only when an installation is about to start, so an up-to-date run leaves
    // none.
    EXPECT_FALSE(fs::exists(install_ / "morvane-update.log"));
}

TEST_F(UpdateRun, EveryFaultLeavesTheInstalledDriverAsItWas) {
    // A second key pair: its signatures are well formed, but do not belong to the public key given
    // to the driver.
    ReleaseKey strangerKey;
    struct Case {
        std::string name;
        std::function<void(UpdateRun &)> arrange;
        std::string error; // the beginning of the text after the run's prefix
    } cases[] = {
        {"wrong checksum",
         [](UpdateRun &) {
             // 64 digits have the right length for a SHA-256, so the run gets as far as comparing
             // and fails on the difference, not on the format.
             releaseServer().put(kArchivePath + ".sha256", std::string(64, '0') + "\n");
         },
         "SHA-256 al arhivei este "},
        {"missing signature",
         [](UpdateRun &) { fs::remove(releaseServer().root() / (kArchivePath + ".minisig")); },
         "semnatura arhivei a raspuns cu statusul 404 Not Found"},
        {"signature of another key",
         [&](UpdateRun &) { strangerKey.sign(releaseServer().root() / kArchivePath); },
         "semnatura arhivei a fost facuta cu alta cheie decat cheia actualizarilor"},
        {"oversize archive",
         [](UpdateRun &) {
             // One byte above the limit of 128 * 1024 * 1024 = 134217728, the smallest length that
             // has to be refused.
             releaseServer().setFaults(
                 {{"/" + kArchivePath, {{"mode", "length"}, {"length", 134217729}}}});
         },
         "arhiva depaseste limita de 134217728 bytes"},
        {"server closes mid-download",
         [](UpdateRun &) {
             // The expected text stops after the colon, since what follows is the wording of the
             // network error.
             releaseServer().setFaults({{"/" + kArchivePath, {{"mode", "close"}, {"after", 40}}}});
         },
         "arhiva nu a putut fi descarcata: "},
        {"dot-dot entry",
         [](UpdateRun &u) {
             // publish signs the bad archive properly, here and in the cases below, so download,
             // checksum and signature all pass and only the check of the entries can stop the run.
             u.publish(kNewVersion, {fileEntry("morvane", standIn(kNewVersion), 0100755),
                                     fileEntry("../evil", "x")});
         },
         "arhiva contine o cale nesigura: \"../evil\""},
        {"absolute entry",
         [](UpdateRun &u) {
             u.publish(kNewVersion, {fileEntry("morvane", standIn(kNewVersion), 0100755),
                                     fileEntry("/etc/evil", "x")});
         },
         "arhiva contine o cale absoluta sau goala: \"/etc/evil\""},
        {"two executables",
         [](UpdateRun &u) {
             u.publish(kNewVersion, {fileEntry("morvane", standIn(kNewVersion), 0100755),
                                     fileEntry("morvane", standIn(kNewVersion), 0100755)});
         },
         "arhiva contine intrari duplicate sau incompatibile: \"morvane\" si \"morvane\""},
        {"symbolic link entry",
         [](UpdateRun &u) {
             // 0120777 marks the entry as a symbolic link (type bits 0120000); for a link, the
             // content is its target.
             u.publish(kNewVersion, {fileEntry("morvane", standIn(kNewVersion), 0100755),
                                     fileEntry("link", "/etc/passwd", 0120777)});
         },
         "intrarea \"link\" nu este un fisier normal"},
        {"too many entries",
         [](UpdateRun &u) {
             std::vector<json> entries = {fileEntry("morvane", standIn(kNewVersion), 0100755)};
             // Together with the executable this makes 10000 + 1 = 10001 entries, the number the
             // message reports.
             for (int i = 0; i < 10000; ++i)
                 entries.push_back({{"name", "f/" + std::to_string(i)}, {"method", "store"}});
             u.publish(kNewVersion, entries);
         },
         "arhiva contine un numar invalid de intrari: 10001"},
        {"ZIP64 archive",
         [](UpdateRun &u) {
             u.publish(kNewVersion, {fileEntry("morvane", standIn(kNewVersion), 0100755)}, true);
         },
         "arhiva foloseste formatul ZIP64, care nu este acceptat"},
        {"executable reporting another version",
         [](UpdateRun &u) {
             // The version file promises 2.0.2 while the script answers 2.0.3. The archive itself
             // is in order, so only running the executable can reveal it.
             u.publish(kNewVersion, {fileEntry("morvane", standIn("2.0.3"), 0100755)});
         },
         "executabilul descarcat nu raporteaza versiunea 2.0.2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one install folder but not the state of the server: a fault or a removed
        // signature from the previous case would otherwise stop this run for the wrong reason.
        useFakeReleaseServer();
        publish(kNewVersion, {fileEntry("morvane", standIn(kNewVersion), 0100755),
                              fileEntry("templates/readme.txt", "citeste-ma\n")});
        c.arrange(*this);
        auto update = startUpdate();
        EXPECT_EQ(update->wait(), 1) << update->out();
        EXPECT_THAT(update->err(),
                    StartsWith("Actualizarea Morvane nu a putut continua: " + c.error));
        expectUntouched(c.name);
    }
}

TEST_F(UpdateRun, AnInterruptDuringASlowDownloadRemovesTheStage) {
    // The archive arrives in pieces of 16 bytes with a pause between them, which keeps the
    // download going long enough for the signal to hit it.
    releaseServer().setFaults(
        {{"/" + kArchivePath, {{"mode", "drip"}, {"chunk", 16}, {"interval", 0.2}}}});
    auto update = startUpdate();
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (update->out().find("Se descarca Morvane") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The message alone does not prove that the stage exists yet, so the run gets a moment more
    // before the folder is checked.
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(stages().empty()) << "the stage exists while the archive drips in";
    ::kill(update->pid(), SIGINT);
    // Exit code 1, not the 130 that wait would give for a death by SIGINT (128 + 2): the driver
    // caught the signal and ended by itself, which is what lets it remove the stage.
    EXPECT_EQ(update->wait(), 1);
    EXPECT_THAT(update->err(), StartsWith("Actualizarea Morvane nu a putut continua: arhiva nu a "
                                          "putut fi descarcata: context canceled"));
    expectUntouched("interrupted");
}

// The probe's real 30 s limit: a downloaded executable that never answers is killed.
TEST_F(UpdateRun, SlowAHangingProbeIsKilledAndStopsTheUpdate) {
    // exec puts sleep in place of the shell, so the probe's kill hits the sleeping process itself
    // and no orphan lives on for ten minutes.
    publish(kNewVersion, {fileEntry("morvane", "#!/bin/sh\nexec sleep 600\n", 0100755)});
    auto update = startUpdate();
    // The limit leaves room for the 30 s of the probe plus the start and the download.
    EXPECT_EQ(update->wait(90s), 1);
    EXPECT_EQ(update->err(), "Actualizarea Morvane nu a putut continua: executabilul descarcat "
                             "nu a putut fi verificat: comanda -v nu s-a incheiat in 30s\n");
    expectUntouched("hanging probe");
}

} // namespace
} // namespace morvane::updater
