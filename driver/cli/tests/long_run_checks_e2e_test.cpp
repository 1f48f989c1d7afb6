// The checks before a long run against the device simulator executable, whose Z numbers, sync
// state and ANAF files come from its state file, with the e-mails at the loopback relay fake:
// in this process with the month set by an injected clock, and through the built driver for
// the stop at the limit of unsent Z reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "loopback_fakes.h"
#include "morvane/cli/long_run_checks.h"
#include "morvane/device/config_settings.h"
#include "morvane/device/device_information.h"
#include "morvane/testing/child_process.h"
#include "morvane/testing/devsim_process.h"
#include "morvane/testing/programs.h"
#include "morvane/testing/temp_dir.h"
#include "run_support.h"

namespace morvane::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using morvane::testing::programs;

// Compared as a whole with the log message, both in this process and in the built driver's log
// file.
constexpr const char *kStop = "A fost atins numarul maxim de rapoarte Z nesincronizate cu ANAF. "
                              "Va rog contactati administratorul pentru detalii suplimentare.";
// The dates follow from the fixture's clock: on 6 March 2025 the month before is February, which
// has 28 days that year.
constexpr const char *kExportStarted =
    "S-a pornit in mod automat extragerea fisierelor XML din echipamentul fiscal pentru perioada "
    "01.02.2025 - 28.02.2025. Va rugam asteptati!";

// Z 1 on 31 January 2025, Z 2 to 21 on 1 to 20 February, Z 22 on 1 March; Z 23 is open.
json fiscalMemory() {
    // Z 1 and Z 22 lie just outside February on either side, so an export that picks reports too
    // widely is noticed. In the loop, day 1 gives Z 2 and day 20 gives Z 21.
    json z = json::array();
    auto add = [&z](int number, const std::string &time) {
        z.push_back({{"z", number},
                     {"time", time},
                     {"receipts", 2},
                     {"rates", {21, 11, 0}},
                     {"totals", {"100.50", "9.00", "1.00"}}});
    };
    add(1, "31-01-25 20:00:00");
    for (int day = 1; day <= 20; ++day)
        add(1 + day, fmt::format("{:02}-02-25 20:00:00", day));
    add(22, "01-03-25 20:00:00");
    return z;
}
// Has to agree with the loop bound in fiscalMemory().
constexpr int kFebruaryZReports = 20;

// The simulator executable on TCP, started from a state file; its frame log is a file.
class StateFileSimulator {
public:
    // The state file is written while the arguments for sim_ are being built, so it is complete
    // before the simulator starts. Port 0 lets the system pick a free port, which is why tests
    // take the real one from port().
    StateFileSimulator(const fs::path &dir, int64_t lastSentZ)
        : log_(dir / "devsim.jsonl"),
          sim_(programs().devsim, "datecs", dir, nullptr, morvane::testing::Wire::Usual,
               "127.0.0.1:0", 0,
               {"--state", writeState(dir, lastSentZ).string(), "--log", log_.string()}) {}
    std::string port() const { return sim_.port(); }
    // How many well-formed frames of command `cmd` it received.
    size_t received(int cmd) const {
        // The log is read from its beginning on each call, so the count covers the simulator's
        // whole life. Tests that care about one run compare the values before and after it.
        size_t n = 0;
        std::ifstream in(log_);
        // The simulator may be writing its last line; only whole lines count.
        for (std::string line; std::getline(in, line);) {
            // With exceptions off, a half-written line becomes a discarded value. is_object()
            // turns it down first, which matters because value() throws on anything but an object.
            json e = json::parse(line, nullptr, false);
            n += e.is_object() && e.value("ev", "") == "rx" && e.value("ok", false) &&
                 e.value("cmd", -1) == cmd;
        }
        return n;
    }

private:
    // The number of unsent reports is counted from the open Z 23: with lastSentZ 3 the tests
    // expect 23 - 3 = 20, with 4 they expect 19.
    static fs::path writeState(const fs::path &dir, int64_t lastSentZ) {
        json state = {{"zNumber", 23},
                      {"fiscalMemory", fiscalMemory()},
                      {"params", {{"LastConnectionZrepNum", std::to_string(lastSentZ)}}}};
        fs::path statePath = dir / "devsim-state.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before its path is handed on.
        std::ofstream(statePath) << state.dump();
        return statePath;
    }
    // Declared before sim_ because the arguments that start the simulator use this path.
    fs::path log_;
    morvane::testing::Simulator sim_;
};

// The computer's clock at a chosen moment: waits run in real time, the date is fixed.
class WallClockAt : public Clock {
public:
    explicit WallClockAt(SysTime at) : at_(at) {}
    // Only the date is frozen. Steady time has to keep moving, or timeouts measured with it would
    // never expire.
    SteadyTime steadyNow() override { return RealClock().steadyNow(); }
    SysTime systemNow() override { return at_; }
    bool sleepFor(Duration d, const Context *ctx) override { return RealClock().sleepFor(d, ctx); }

private:
    SysTime at_;
};

// A ZIP archive's entries, name to bytes, read with libzip.
std::map<std::string, std::string> zipEntries(zip_t *archive) {
    // Takes over the archive and closes it. A null archive, meaning that opening failed, gives an
    // empty map; that never equals expectedEntries(), which holds at least the folder's own entry.
    std::map<std::string, std::string> out;
    if (!archive)
        return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        // Creates the entry even if nothing can be read from it, so folders appear in the map with
        // empty contents.
        std::string &bytes = out[zip_get_name(archive, i, 0)];
        zip_file_t *f = zip_fopen_index(archive, i, 0);
        char buf[4096];
        // Ends at 0, the end of the entry, and also at a negative result. A read error therefore
        // shows up as missing bytes in the comparison.
        for (zip_int64_t n; f && (n = zip_fread(f, buf, sizeof buf)) > 0;)
            bytes.append(buf, static_cast<size_t>(n));
        if (f)
            zip_fclose(f);
    }
    zip_close(archive);
    return out;
}
// ZIP_CHECKCONS makes libzip refuse an archive whose headers disagree with each other, so a
// damaged file also ends as an empty map.
std::map<std::string, std::string> zipFileEntries(const fs::path &path) {
    int error = 0;
    return zipEntries(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
}
std::map<std::string, std::string> zipBufferEntries(const std::string &bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller. The bytes must outlive the archive, which holds
    // here because zipEntries() closes it before this function returns.
    zip_source_t *src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t *archive = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    // An opened archive owns its source and frees it on closing. Only when opening fails is the
    // source still ours to free.
    if (!archive && src)
        zip_source_free(src);
    zip_error_fini(&error);
    return zipEntries(archive);
}

// The folder's files as the archive must hold them: "<folder name>/<file>", after the folder.
std::map<std::string, std::string> expectedEntries(const fs::path &folder) {
    // For the folder "02-25" the map holds "02-25/" with no bytes and then names such as
    // "02-25/Perioada_raportare.p7b". Being a map, it makes the order of entries in the archive
    // irrelevant.
    std::string base = folder.filename().string() + "/";
    std::map<std::string, std::string> out = {{base, ""}};
    for (const auto &e : fs::directory_iterator(folder))
        out[base + e.path().filename().string()] = morvane::testing::readFile(e.path());
    return out;
}

std::string percentDecoded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the percent sign: "%40" becomes "@", while the end of "a%4"
        // is copied as it stands. Characters that are not hexadecimal digits make stoi throw.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}
std::map<std::string, std::string> queryOf(const std::string &query) {
    std::map<std::string, std::string> out;
    std::stringstream ss(query);
    for (std::string pair; std::getline(ss, pair, '&');) {
        // Pairs are split before they are decoded, so an encoded "&" or "=" inside a value does
        // not cut it. A name without "=" gets an empty value, and of repeated names the last one
        // wins.
        auto eq = pair.find('=');
        out[percentDecoded(pair.substr(0, eq))] =
            eq == std::string::npos ? "" : percentDecoded(pair.substr(eq + 1));
    }
    return out;
}

// Directory iteration has no fixed order, so the names are sorted for ElementsAre. A missing
// folder throws instead of counting as empty.
std::vector<std::string> namesIn(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// SetUp() prepares cfg_ and parts_, startDevice() connects to a fresh simulator, and check()
// stands for one start of the driver. Tests change settings before startDevice(), because
// validation and the reading of the device use them. Calling check() again simulates the next
// start with the same device and folders.
class ChecksAgainstTheSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(programs().morvane.empty() || programs().devsim.empty())
            << "pass the morvane and morvane-devsim executables as arguments";
        setenv("TZ", "UTC0", 1);
        tzset();
        cfg_ = DefaultConfig();
        cfg_.Echipament->ConnectionTimeout = 3;
        cfg_.Rulare->Rezident = true;
        cfg_.Rulare->DirectorBonuri = (dir_ / "bonuri").string();
        cfg_.General->DirectorBonuriExecutate = (dir_ / "executate").string();
        cfg_.General->DirectorBonuriRaspuns = (dir_ / "raspuns").string();
        cfg_.General->DirectorRapoarteAnaf = anaf().string();
        // With day 5, the tests treat 6 and 7 March as inside the window and 4 and 8 March as
        // outside.
        cfg_.General->ZiDinLunaPentruExtragereAutomataFisiereXml = 5;
        // The space after the comma is deliberate: the log and the mail's query must show the
        // addresses without it.
        cfg_.General->TrimiteFisiereXmlPeEmail = "contabil@firma.ro, sef@firma.ro";
        parts_.clock = &clock_;
        // The test CA stays where it was made for the whole test program.
        parts_.relay.testCaFile = morvane::testing::TestPki::instance().ca.string();
        // TMPDIR has to name an existing folder. Giving each test its own lets privateFolders()
        // see only what that test left behind.
        fs::create_directories(tmp());
        setenv("TMPDIR", tmp().c_str(), 1);
        parts_.relay.baseUrl = relay_->baseUrl();
        // Stands in for the question to the cloud. It notes the month and reads cloudCovers_ at
        // the moment of the call, so a test can change the answer between runs. An empty
        // askedCloud_ means the check ended before asking.
        parts_.SkipLegacyXmlExport = [this](const Context &, const device::DeviceInformation &,
                                            const Config &, const std::string &month,
                                            const Logger &) {
            askedCloud_.push_back(month);
            return cloudCovers_;
        };
    }
    // The link is released while the simulator is still there to talk to. TMPDIR must be cleared
    // because the next test's members, temp_ among them, are built before its SetUp().
    void TearDown() override {
        link_.reset();
        sim_.reset();
        unsetenv("TMPDIR");
    }

    fs::path anaf() const { return dir_ / "ANAF"; }
    fs::path tmp() const { return dir_ / "tmp"; }
    // The presence of this file marks the month as done: the next start then exports nothing.
    fs::path kept() const { return anaf() / "02-25.zip"; }
    // The archive folders left in the system's temporary folder (the fakes keep theirs there).
    std::vector<std::string> privateFolders() const {
        std::vector<std::string> out;
        for (const auto &name : namesIn(tmp()))
            if (name.rfind("morvane-xml-", 0) == 0)
                out.push_back(name);
        return out;
    }

    // The device with `lastSentZ` as the last Z report it sent to ANAF, connected and read
    // as at a start.
    void startDevice(int64_t lastSentZ = 22) {
        // The simulator comes first because its port is known only once it runs, and both the
        // validation and the link settings need that port.
        sim_ = std::make_unique<StateFileSimulator>(dir_, lastSentZ);
        cfg_.Echipament->Port = sim_->port();
        ASSERT_TRUE(cfg_.ValidateConfig().ok());
        device::LinkEnvironment env;
        env.clock = &clock_;
        // Waits run in real time on this clock, so the pauses are cut to a millisecond to keep the
        // tests short.
        env.timings.writePause = 1ms;
        env.timings.attemptTick = 1ms;
        env.timings.readTick = 1ms;
        auto link = device::ReadWriteCloserConn::NewClient(device::SettingsFromConfig(cfg_),
                                                           rec_.logger, env);
        ASSERT_TRUE(link.ok()) << link.error().text();
        link_ = *link;
        auto info = device::RetriveDeviceInformation(*link_, cfg_);
        // Success alone is not enough, as the result may hold a null pointer that the checks would
        // later receive.
        ASSERT_TRUE(info.ok() && *info) << (info.ok() ? "no information" : info.error().text());
        info_ = *info;
    }

    LongRunCheckOutcome check() {
        ++runs_;
        auto outcome = RunChecksBeforeLongRun({cfg_, link_, info_, rec_.logger, parts_});
        // Joining here means the notice's request and log records are complete when the test looks
        // at them. The optional stays filled after the join, so tests can still ask whether there
        // was a notice.
        if (outcome.notice)
            outcome.notice->join();
        return outcome;
    }

    // Asks the relay in relay_ at that moment, so the count begins again at zero when a test puts
    // in a new one.
    std::vector<morvane::testing::RecordedRequest> archiveMails() const {
        std::vector<morvane::testing::RecordedRequest> out;
        for (const auto &r : relay_->requests())
            if (r.path == "/email/xml/archive")
                out.push_back(r);
        return out;
    }
    bool logged(LogLevel level, const std::string &msg) const { return rec_.log->has(level, msg); }
    std::string errorOf(const std::string &msg) const {
        for (const auto &r : rec_.log->records())
            if (r.level == LogLevel::Error && r.msg == msg)
                return r.error;
        // Differs from an empty error text, so a failure shows whether the record was missing or
        // merely carried no error.
        return "<not logged>";
    }

    // Declared first and so destroyed last, after the simulator, the link and the relay.
    morvane::testing::TempDir temp_{"morvane-checks-e2e"};
    fs::path dir_ = temp_.path();
    Config cfg_;
    // 6 March 2025: inside the window that opens on the 5th; the month before is February.
    WallClockAt clock_{FromCivil({2025, 3, 6, 9, 30, 0}, Zone::Local).time};
    LongRunChecks parts_;
    // Held by pointer so that a test can replace it. A new relay has its own address, so
    // parts_.relay.baseUrl must be set again each time.
    std::unique_ptr<morvane::testing::FakeRelay> relay_ =
        std::make_unique<morvane::testing::FakeRelay>();
    testing::RecordingLogger rec_;
    std::unique_ptr<StateFileSimulator> sim_;
    std::shared_ptr<device::ReadWriteCloserConn> link_;
    std::shared_ptr<device::DeviceInformation> info_;
    std::vector<std::string> askedCloud_;
    bool cloudCovers_ = false;
    int runs_ = 0;
};

TEST_F(ChecksAgainstTheSimulator, ThePreviousMonthIsArchivedMailedAndKept) {
    startDevice();
    EXPECT_FALSE(check().stop);

    EXPECT_THAT(askedCloud_, ElementsAre("2025-02"));
    EXPECT_TRUE(logged(LogLevel::Info, kExportStarted));
    EXPECT_TRUE(logged(LogLevel::Info, "Arhiva a fost realizata si trimisa pe adresa de email: "
                                       "contabil@firma.ro,sef@firma.ro!"));
    // Only February's Z reports, with the period file and its OPIS copy.
    auto exported = expectedEntries(anaf() / "02-25");
    size_t zFiles = 0;
    for (const auto &[name, bytes] : exported)
        zFiles += name.rfind("02-25/Z00", 0) == 0;
    EXPECT_EQ(zFiles, size_t(kFebruaryZReports));
    EXPECT_TRUE(exported.count("02-25/Perioada_raportare.p7b"));
    EXPECT_TRUE(exported.count("02-25/OPIS_morvane_RO12345678_DT100001_02-25.p7b"));

    EXPECT_EQ(zipFileEntries(kept()), exported);
    auto mails = archiveMails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].method, "POST");
    EXPECT_EQ(mails[0].header("Content-Type"), "binary/octet-stream");
    EXPECT_EQ(mails[0].body, morvane::testing::readFile(kept()));
    EXPECT_EQ(zipBufferEntries(mails[0].body), exported);
    // A parameter absent from the query reads as an empty string through operator[], so it fails
    // its comparison.
    auto query = queryOf(mails[0].query);
    EXPECT_EQ(query["device_sn"], "DT100001");
    EXPECT_EQ(query["emails"], "contabil@firma.ro,sef@firma.ro");
    EXPECT_EQ(query["luna"], "02-25");
    EXPECT_EQ(query["cif_firma"], info_->FirmInformation->Cif);
    EXPECT_EQ(query["nume_firma"], "MAGAZIN DEMO SRL");
    // Nothing of the archive's private folder is left behind.
    EXPECT_THAT(privateFolders(), IsEmpty());
    EXPECT_THAT(namesIn(anaf()), ElementsAre("02-25", "02-25.zip"));

    // The next start finds the kept archive and leaves the device and the cloud alone.
    size_t selections = sim_->received(128);
    auto records = rec_.log->records().size();
    check();
    EXPECT_EQ(sim_->received(128), selections);
    EXPECT_EQ(askedCloud_.size(), 1u);
    EXPECT_EQ(archiveMails().size(), 1u);
    EXPECT_EQ(rec_.log->records().size(), records);
}

TEST_F(ChecksAgainstTheSimulator, WithoutRecipientsTheArchiveIsOnlyKept) {
    cfg_.General->TrimiteFisiereXmlPeEmail = "";
    startDevice();
    check();
    EXPECT_TRUE(logged(LogLevel::Info, "Arhiva a fost realizata si salvata in directorul ANAF!"));
    EXPECT_EQ(zipFileEntries(kept()), expectedEntries(anaf() / "02-25"));
    EXPECT_THAT(relay_->requests(), IsEmpty());
    EXPECT_THAT(privateFolders(), IsEmpty());
}

TEST_F(ChecksAgainstTheSimulator, NothingIsExportedOutsideTheWindowOrWhenTheCloudKeepsTheMonth) {
    // In the first two cases the empty list shows that the date is checked before the cloud is
    // asked. In the third, 7 March at 23:00 is still inside the window, and the cloud's answer
    // alone prevents the export.
    struct {
        const char *name;
        CivilTime now;
        bool cloudCovers;
        std::vector<std::string> asked;
    } cases[] = {
        {"the day before the window", {2025, 3, 4, 12, 0, 0}, false, {}},
        {"the day after the window", {2025, 3, 8, 0, 0, 0}, false, {}},
        {"the cloud archive covers the month", {2025, 3, 7, 23, 0, 0}, true, {"2025-02"}},
    };
    startDevice();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place because parts_ and the link hold a pointer to clock_.
        clock_ = WallClockAt(FromCivil(c.now, Zone::Local).time);
        cloudCovers_ = c.cloudCovers;
        askedCloud_.clear();
        size_t selections = sim_->received(128);
        auto records = rec_.log->records().size();
        check();
        EXPECT_EQ(askedCloud_, c.asked);
        EXPECT_EQ(sim_->received(128), selections);
        EXPECT_EQ(rec_.log->records().size(), records);
        EXPECT_THAT(relay_->requests(), IsEmpty());
        // No case may leave an archive behind, since a kept one would end the following checks
        // early and make them prove nothing.
        EXPECT_THAT(namesIn(anaf()), IsEmpty());
    }
}

TEST_F(ChecksAgainstTheSimulator, ARefusedMailKeepsNothingAndTheNextStartExportsAgain) {
    relay_ = std::make_unique<morvane::testing::FakeRelay>(
        morvane::testing::RelayBehaviour{.status = 400, .body = "adresa refuzata"});
    parts_.relay.baseUrl = relay_->baseUrl();
    startDevice();
    check();
    // The relay's answer body is what reaches the log as the error.
    EXPECT_EQ(errorOf("Problema la trimiterea arhivei pe email"), "adresa refuzata");
    EXPECT_EQ(archiveMails().size(), 1u);
    EXPECT_FALSE(fs::exists(kept()));
    EXPECT_THAT(privateFolders(), IsEmpty());

    // The refused mail left no archive to mark the month, so this second start goes through the
    // whole export again, including the question to the cloud.
    relay_ = std::make_unique<morvane::testing::FakeRelay>();
    parts_.relay.baseUrl = relay_->baseUrl();
    check();
    ASSERT_EQ(archiveMails().size(), 1u);
    EXPECT_EQ(archiveMails()[0].body, morvane::testing::readFile(kept()));
    EXPECT_EQ(askedCloud_.size(), 2u);
}

// The system's temporary folder is a tmpfs of 8 KiB, too small for the month's files.
TEST_F(ChecksAgainstTheSimulator, AnArchiveCutShortByAFullDiskIsNeitherMailedNorKept) {
    // A mount namespace of this test process alone, so the tmpfs is gone with it.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "cannot make a mount namespace: " << strerror(errno);
    // A new namespace may still share mount events with the one it was copied from. Making every
    // mount private keeps the tmpfs from appearing outside this process.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", tmp().c_str(), "tmpfs", 0, "size=8k,mode=0777"), 0)
        << "cannot mount a small tmpfs: " << strerror(errno);
    startDevice();
    check();
    // Has to come before the unmount: afterwards the folder underneath would show, and it is empty
    // whatever the archive step left.
    EXPECT_THAT(privateFolders(), IsEmpty());
    umount2(tmp().c_str(), MNT_DETACH);

    EXPECT_TRUE(logged(LogLevel::Info, kExportStarted));
    EXPECT_THAT(errorOf("Problema la crearea arhivei de fisiere XML"),
                HasSubstr("no space left on device"));
    EXPECT_THAT(relay_->requests(), IsEmpty());
    EXPECT_FALSE(fs::exists(kept()));
    // The exported files stay because the ANAF folder is outside the small tmpfs; only the archive
    // is missing.
    EXPECT_THAT(namesIn(anaf()), ElementsAre("02-25"));
}

// While the relay takes the archive, it stands alone in a folder only this user can open.
TEST_F(ChecksAgainstTheSimulator, TheArchiveIsMailedFromAPrivateFolder) {
    relay_ = std::make_unique<morvane::testing::FakeRelay>(
        morvane::testing::RelayBehaviour{.delaySeconds = 5});
    parts_.relay.baseUrl = relay_->baseUrl();
    // Must exceed the relay's delay of 5 seconds, or the mail could be given up while the test is
    // still looking at the folder.
    parts_.relay.answerTimeout = 60s;
    startDevice();
    // Lets the polling loop end if the check finishes without any mail arriving. It is atomic
    // because two threads use it.
    std::atomic<bool> done{false};
    std::thread run([this, &done] {
        check();
        done = true;
    });
    // The fake may be in the middle of writing the request's line.
    auto arrived = [this] {
        // A request that cannot be read yet counts as not arrived, and the loop simply looks
        // again.
        try {
            return !archiveMails().empty();
        } catch (const std::exception &) {
            return false;
        }
    };
    while (!arrived() && !done)
        std::this_thread::sleep_for(10ms);
    auto folders = privateFolders();
    ASSERT_EQ(folders.size(), 1u);
    fs::path folder = tmp() / folders[0];
    // The folder must be 0700 and the archive in it 0600, checked during the relay's delay because
    // the folder is gone afterwards.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_THAT(namesIn(folder), ElementsAre("02-25.zip"));
    EXPECT_EQ(fs::status(folder / "02-25.zip").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(morvane::testing::readFile(folder / "02-25.zip"), archiveMails().at(0).body);
    run.join();
    EXPECT_THAT(privateFolders(), IsEmpty());
    EXPECT_EQ(zipFileEntries(kept()), expectedEntries(anaf() / "02-25"));
}

// The ANAF folder is a tmpfs with room for the month's files but not for the whole archive
// beside them: the copy is cut short and no archive stands there to mark the month as done.
TEST_F(ChecksAgainstTheSimulator, ACopyCutShortByAFullDiskLeavesNoKeptArchive) {
    startDevice();
    check(); // measures what the month takes
    // Sizes are rounded up to whole 4096-byte pages, the unit in which the tmpfs is filled here: 1
    // byte takes 1 page and 4097 bytes take 2.
    auto pages = [](uintmax_t bytes) { return (bytes + 4095) / 4096; };
    uintmax_t exportPages = 0;
    for (const auto &e : fs::directory_iterator(anaf() / "02-25"))
        exportPages += pages(fs::file_size(e.path()));
    uintmax_t archivePages = pages(fs::file_size(kept()));
    // With a single page, half would round down to 0. From 2 pages on, half the archive is at
    // least one page and still less than the whole.
    ASSERT_GE(archivePages, 2u);
    // Removes the kept archive of the measuring run too; otherwise the second check would take the
    // month as done.
    fs::remove_all(anaf());
    fs::create_directories(anaf());

    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "cannot make a mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    // Four KiB for each page. If the export took 22 pages and the archive 5, the size would be 4 *
    // (22 + 2) = 96k, leaving 2 pages for a copy that needs 5.
    std::string size = "size=" + std::to_string(4 * (exportPages + archivePages / 2)) + "k";
    ASSERT_EQ(mount("tmpfs", anaf().c_str(), "tmpfs", 0, size.c_str()), 0)
        << "cannot mount a small tmpfs: " << strerror(errno);
    check();
    // Read while the tmpfs is still mounted, since its contents vanish with the unmount.
    auto left = namesIn(anaf());
    umount2(anaf().c_str(), MNT_DETACH);

    EXPECT_THAT(errorOf("Copierea arhivei cu fisierele xml nu s-a putut realiza"),
                HasSubstr("no space left on device"));
    EXPECT_THAT(left, ElementsAre("02-25"));
    // One mail from the measuring run and one from this run: the archive is mailed before it is
    // copied, so the failed copy does not hold it back.
    EXPECT_EQ(archiveMails().size(), 2u);
    EXPECT_THAT(privateFolders(), IsEmpty());
}

TEST_F(ChecksAgainstTheSimulator, TheNoticeOfUnsentZReportsReachesTheRelay) {
    // With day 0 no export takes place, so the notice is the only request the relay receives.
    cfg_.General->ZiDinLunaPentruExtragereAutomataFisiereXml = 0;
    // The 20 unsent reports lie between the two limits: above 15, so a notice is due, and below
    // 21, so the start is not stopped.
    cfg_.General->NrMaximRapoarteZNetrimise = 21;
    cfg_.General->NrMaximRapoarteZNetrimiseNotificare = 15;
    cfg_.General->TrimiteRaportZPeEmail = "admin@firma.ro";
    startDevice(3); // Z 23 is the current one: 20 not sent
    auto outcome = check();
    EXPECT_FALSE(outcome.stop);
    ASSERT_TRUE(outcome.notice.has_value());

    auto requests = relay_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/email/report/syncstatus");
    EXPECT_EQ(queryOf(requests[0].query)["device_sn"], "DT100001");
    json body = json::parse(requests[0].body);
    EXPECT_EQ(body["deviceSerialNumber"], "DT100001");
    EXPECT_EQ(body["emails"], json::array({"admin@firma.ro"}));
    std::string content = body["reportContent"];
    EXPECT_THAT(content, HasSubstr("depasit numarul de 15 rapoarte Z"));
    EXPECT_THAT(content, HasSubstr("<b>20 rapoarte Z nesincronizate</b>"));
    EXPECT_TRUE(logged(LogLevel::Info, "Notificarea a fost trimis cu succes pe email!"));
}

TEST_F(ChecksAgainstTheSimulator, TheStopAtTheLimitRunsNothingElse) {
    // The count equals both limits, so reaching the maximum is enough to stop, and the stop takes
    // precedence over the notice.
    cfg_.General->NrMaximRapoarteZNetrimise = 20;
    cfg_.General->NrMaximRapoarteZNetrimiseNotificare = 20;
    cfg_.General->TrimiteRaportZPeEmail = "admin@firma.ro";
    startDevice(3);
    auto outcome = check();
    EXPECT_TRUE(outcome.stop);
    EXPECT_TRUE(logged(LogLevel::Fatal, kStop));
    EXPECT_FALSE(outcome.notice.has_value());
    // The simulator is new, so zero needs no earlier count. The export window is still open in
    // this test, so it is the stop that keeps the device and the cloud from being asked.
    EXPECT_EQ(sim_->received(128), 0u);
    EXPECT_THAT(askedCloud_, IsEmpty());
    EXPECT_THAT(relay_->requests(), IsEmpty());
}

// The built driver: a resident start at the limit ends with the fatal record and exit code 1;
// one Z report less and the start goes on into the scan loop.
TEST_F(ChecksAgainstTheSimulator, TheDriverStopsAtTheLimitAndGoesOnBelowIt) {
    // Last sent Z 3 leaves 20 unsent, exactly the limit set below; Z 4 leaves 19 and the start
    // goes on.
    for (int lastSent : {3, 4}) {
        SCOPED_TRACE(lastSent);
        // A folder for each pass keeps the config, the log and the simulator's state of the two
        // starts apart.
        fs::path work = dir_ / ("driver-" + std::to_string(lastSent));
        fs::create_directories(work);
        StateFileSimulator sim(work, lastSent);
        json cfg = json::parse(*GenerateDefaultConfig());
        cfg["echipament"]["port"] = sim.port();
        cfg["echipament"]["connTimeout"] = 3;
        cfg["rulare"]["rezident"] = true;
        cfg["general"]["nrMaximRapoarteZNetrimise"] = 20;
        // The temporary stream closes here, so the config is complete on disk before the driver
        // starts in that folder.
        std::ofstream(work / "config.json") << cfg.dump(2);
        morvane::testing::Child driver(
            {{programs().morvane}, {"HOME=" + (work / "home").string()}, work, false});
        if (lastSent == 3) {
            EXPECT_EQ(driver.wait(60s), 1);
            // Taking the last record also checks that nothing is logged after the fatal one.
            json last = morvane::testing::readJsonLines(work / "morvane.log").back();
            EXPECT_EQ(last["lvl"], "fatal");
            EXPECT_EQ(last["msg"], kStop);
            continue;
        }
        // The loop ends when the message appears, when the driver exits or after 60 seconds.
        // wait(10ms) is both the pause between looks and the test for an early exit, and the
        // expectation after the loop tells success from the other two.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (driver.err().find("A fost pornita scanarea directorului de bonuri") ==
                   std::string::npos &&
               std::chrono::steady_clock::now() < deadline && !driver.wait(10ms))
            ;
        EXPECT_THAT(driver.err(), HasSubstr("A fost pornita scanarea directorului de bonuri"));
        EXPECT_THAT(driver.err(), ::testing::Not(HasSubstr(kStop)));
        // A resident driver does not end by itself, so it is told to, and it must then finish with
        // exit code 0.
        driver.signal(SIGTERM);
        EXPECT_EQ(driver.wait(60s), 0);
    }
}

} // namespace
} // namespace morvane::cli
