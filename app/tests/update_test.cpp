// The application's update against the fake release server of tests/fakes (HTTPS on loopback,
// the test CA, feeds, packages and signatures made by release_tool.py with a key of the test's
// own), with the fake driver supervised as the application does: the check and its refusals,
// the install's order (driver stopped before any file changes), its refusals and its faults.
#include <sys/stat.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "app_testing.h"
#include "morvane/app/update.h"
#include "morvane/core/encoding.h"
#include "morvane/updater/archive.h"
#include "release_fakes.h"

namespace morvane::app::testing {
namespace {

namespace fs = std::filesystem;
using morvane::testing::FakeReleaseServer;
using morvane::testing::ReleaseKey;
using morvane::testing::ReleasePki;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The leading slash belongs to the request path that the server logs; code that writes the file
// under the server's root drops it with substr(1).
constexpr const char *kFeedPath = "/downloads/latest.json";
constexpr const char *kPackagePath = "/downloads/morvane-app.zip";

// Built on first use and shared by the whole test program, so published files, faults and logged
// requests outlive a single test. Tests that compare request counts therefore read a starting
// count first, and the fixture resets the faults.
FakeReleaseServer &server() {
    static FakeReleaseServer s;
    return s;
}
// The key whose public half settings() hands to the update. It signs the feed and the package
// unless a Feed or Package names another signer.
const ReleaseKey &key() {
    static const ReleaseKey k;
    return k;
}
// Its public half never reaches settings(), so a signature made with it is well formed but comes
// from the wrong key.
const ReleaseKey &otherKey() {
    static const ReleaseKey k;
    return k;
}

std::string readAll(const fs::path &p) { return readText(p); }

// Uses lstat, so a symbolic link would report its own mode and not its target's. A file that
// cannot be read gives 0, which fails a comparison with 0755 instead of passing by accident.
unsigned fileMode(const fs::path &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The feed that publishFeed writes. Its defaults describe a valid, signed offer one patch above
// the 2.0.1 of settings(), so a test sets only the field that it wants wrong.
struct Feed {
    std::string version = "2.0.2";
    // Kept as json so that a null can stand for "leave the key out of the feed"; pub_date works
    // the same way.
    json notes = "Ce este nou:\n- rapoarte mai rapide\n";
    // In UTC this moment is already 2 March, 04:30. The tests expect "2026-03-01", so the default
    // feed also shows that the day is taken as written, without conversion.
    json pub_date = "2026-03-01T23:30:00-05:00";
    std::string trusted; // default: "timestamp:1767323046\tversion:<version>"
    // Not owned; null means key(). The two keys are static objects, so pointing at either stays
    // valid for the whole test program.
    const ReleaseKey *signer = nullptr;
    bool signed_ = true;
    std::string url; // default: the package on the release host
};

// The two programs are shell scripts because the install runs the packaged driver with -v before
// it accepts the package. A driver script that exits non-zero makes that probe fail.
struct Package {
    std::string app = "#!/bin/sh\necho new app \"$@\"\n";
    std::string driver = "#!/bin/sh\necho 'Morvane versiune 2.0.2 din data 2026-12-01'\n";
    // Other files of the package: path and content.
    std::vector<std::pair<std::string, std::string>> more;
    const ReleaseKey *signer = nullptr;
    // Stores the two programs uncompressed. Needed where the archive itself must be large: a long
    // run of one letter would deflate to almost nothing and stay under the size limit.
    bool stored = false;
};

// The fake release server lives as long as the test program, so these cases cannot check that
// no child is left.
class UpdateTest : public ::testing::Test {
protected:
    // Clears the faults that an earlier test may have left on the shared server, then lays down an
    // installed version whose contents differ from the package's, so that a replaced file can be
    // told from an untouched one.
    UpdateTest() {
        server().setFaults(json::object());
        write(install_ / "morvane-app", "old app\n", 0755);
        write(install_ / "morvane-driver", "old driver\n", 0755);
    }
    // The rename hook is global, and tests put lambdas in it that capture their locals by
    // reference. Restoring it here keeps a test that leaves early from handing the next one a hook
    // with dangling references.
    ~UpdateTest() override { updater::replaceFileFunc = updater::replaceFile; }

    // The mode is set by chmod after the file is written, so the process's umask does not alter it
    // and later comparisons with 0755 are exact.
    static void write(const fs::path &p, const std::string &text, int mode) {
        fs::create_directories(p.parent_path());
        morvane::testing::writeFile(p, text);
        ::chmod(p.c_str(), static_cast<mode_t>(mode));
    }

    // Everything a check and an install need. The feed address keeps the release host's name, as
    // certificate and redirect rules depend on it, while test_connect_to leads the connection to
    // the fake server on loopback.
    UpdateSettings settings() const {
        UpdateSettings s;
        s.endpoint.feed_url =
            std::string("https://") + morvane::testing::kTestReleaseHost + kFeedPath;
        s.endpoint.public_key = Base64Encode(key().publicKeyFile());
        s.endpoint.test_ca_file = ReleasePki::instance().ca.string();
        s.endpoint.test_connect_to = server().connectTo();
        // Everything is measured against this version: 2.0.2, the default of Feed, is newer, while
        // 2.0.1 and below count as nothing new.
        s.current_version = "2.0.1";
        s.install_folder = install_.string();
        // Short limits let the slow-server cases fail within seconds. The package limit, 1 << 20,
        // is the 1048576 bytes that the expected error texts name.
        s.limits.feed_time = 3s;
        s.limits.package_time = 4s;
        s.limits.package_size = 1 << 20;
        return s;
    }

    // The package ZIP and its signature; gives the feed's "signature" (Base64 of the file).
    std::string publishPackage(const Package &p = {}) const {
        // The server's root is shared, so each call overwrites the archive of the previous one. A
        // feed published before it would carry a signature of other bytes, which is why publish()
        // makes the package first.
        fs::path zip = server().root() / "downloads" / "morvane-app.zip";
        fs::create_directories(zip.parent_path());
        std::string method = p.stored ? "store" : "deflate";
        // The octal modes hold the file type as well as the permissions: 0100000 marks a regular
        // file, and 0755 makes the two programs executable.
        json entries = {
            {{"name", "morvane-app"}, {"data", p.app}, {"mode", 0100755}, {"method", method}},
            {{"name", "morvane-driver"},
             {"data", p.driver},
             {"mode", 0100755},
             {"method", method}}};
        for (const auto &[name, data] : p.more)
            entries.push_back({{"name", name}, {"data", data}, {"mode", 0100644}});
        morvane::testing::writeZip(zip, {{"entries", entries}});
        // The signature file stays in the scratch folder and is not served. The application gets
        // it only as the Base64 text inside the feed.
        fs::path sig = fs::path(scratch_.path()) / "package.minisig";
        (p.signer ? *p.signer : key()).sign(zip, sig);
        return Base64Encode(readAll(sig));
    }

    void publishFeed(const Feed &f, const std::string &signature) const {
        // The feed has a single entry, under the platform name of the build that runs the test, so
        // the same test works wherever FeedPlatform() gives another name.
        json platform = {{"url", f.url.empty()
                                     ? std::string("https://") +
                                           morvane::testing::kTestReleaseHost + kPackagePath
                                     : f.url},
                         {"signature", signature}};
        json feed = {{"version", f.version},
                     {"platforms", {{std::string(FeedPlatform()), platform}}}};
        // A null leaves the key out altogether; it does not write a JSON null.
        if (!f.notes.is_null())
            feed["notes"] = f.notes;
        if (!f.pub_date.is_null())
            feed["pub_date"] = f.pub_date;
        fs::path path = server().put(std::string(kFeedPath).substr(1), feed.dump(2));
        // The root outlives the tests, so a signature from an earlier publish could still lie
        // beside the feed. Without this removal an unsigned feed would be answered with that old
        // file instead of a 404.
        fs::remove(path.string() + ".minisig");
        // Signs the exact bytes just written. The trusted comment is covered by the signature and
        // has to name the feed's version; for the defaults it ends in "version:2.0.2". Setting
        // Feed::trusted gives a valid signature that speaks of something else.
        if (f.signed_)
            (f.signer ? *f.signer : key())
                .sign(path, {}, false,
                      f.trusted.empty() ? "timestamp:1767323046\tversion:" + f.version : f.trusted);
    }

    // The arguments are evaluated before publishFeed runs, so the archive exists and is signed by
    // the time its signature goes into the feed.
    void publish(const Feed &f = {}, const Package &p = {}) const {
        publishFeed(f, publishPackage(p));
    }

    // What the install folder holds.
    std::vector<std::string> installed() const {
        // Hidden names are listed too, so a stage folder left behind makes a comparison with the
        // two program names fail. Sorting is needed because a directory iterator promises no
        // order.
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(install_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    morvane::testing::TempDir scratch_{"morvane-update-scratch"};
    // Must be declared before install_, which is initialised from its path; members are built in
    // the order of their declaration.
    morvane::testing::TempDir installDir_{"morvane-update-install"};
    fs::path install_ = installDir_.path();
};

// Turns either outcome into one string, so that an unexpected failure shows its text in the
// comparison and a failed result is never dereferenced.
std::string infoText(const Result<UpdateInfo> &info) {
    return info.ok() ? compactText(UpdateInfoJson(*info)) : "error: " + info.error().text();
}

TEST_F(UpdateTest, ANewerVersionIsOfferedAndKeptAndNothingNewerEmptiesWhatWasKept) {
    publish();
    AppUpdate update(settings());
    EXPECT_EQ(
        infoText(update.check_for_update()),
        R"({"current_version":"2.0.1","available":true,"version":"2.0.2","notes":"Ce este nou:\n- rapoarte mai rapide\n","date":"2026-03-01"})");
    // The check keeps the offer for the install that may follow; it holds the package's address
    // from the feed.
    ASSERT_TRUE(update.pending().peek());
    EXPECT_EQ(update.pending().peek()->url,
              std::string("https://") + morvane::testing::kTestReleaseHost + kPackagePath);
    // The log is shared, so only its end belongs to this check: the feed, then its signature. The
    // package is not fetched by a check.
    auto requests = server().requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2]["path"], kFeedPath);
    EXPECT_EQ(requests.back()["path"], std::string(kFeedPath) + ".minisig");

    // The same version, an older patch and an older major with larger later parts. Each is a
    // successful check with nothing to offer, and each must also empty the 2.0.2 kept before.
    for (const char *same : {"2.0.1", "2.0.0", "1.99.99"}) {
        Feed f;
        f.version = same;
        publish(f);
        EXPECT_EQ(
            infoText(update.check_for_update()),
            R"({"current_version":"2.0.1","available":false,"version":null,"notes":null,"date":null})")
            << same;
        EXPECT_FALSE(update.pending().peek());
    }
    // With nothing kept and nothing newer the install checks again and says so.
    Recorder recorder;
    // No driver is ever started here; the supervisor, mark and pool exist because update_install
    // takes them.
    Supervisor supervisor(FakeDriverDir::program(), install_.string(), "t", recorder.listener());
    RegisterMark mark;
    BlockingPool pool;
    bool restarted = false;
    auto failure = update.update_install(supervisor, mark, pool,
                                         [&](const std::string &) { restarted = true; });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(), "Aplicația este la zi.");
    EXPECT_FALSE(restarted);
}

// Notes made only of white space become null, while others are passed on untouched, leading spaces
// included. The date is the day as written: midnight on 29 February at +14:00 is still 28 February
// in UTC, yet the 29th is expected. A day that does not exist, or a space in place of the "T",
// gives a null date without failing the check.
TEST_F(UpdateTest, NotesAndDatesAsThePageSeesThem) {
    struct Case {
        json notes, pub_date;
        std::string notesJson, dateJson;
    } cases[] = {
        {" \n \n  ", "2026-03-01T23:30:00-05:00", "null", R"("2026-03-01")"},
        {"  linia 1\n", nullptr, R"("  linia 1\n")", "null"},
        {nullptr, "2026-12-17T07:00:00Z", "null", R"("2026-12-17")"},
        {"x", "2026-02-30T10:00:00Z", R"("x")", "null"},
        {"x", "2026-03-01 10:00:00", R"("x")", "null"},
        {"x", "2024-02-29T00:00:00.123+14:00", R"("x")", R"("2024-02-29")"},
    };
    AppUpdate update(settings());
    for (const auto &c : cases) {
        Feed f;
        f.notes = c.notes;
        f.pub_date = c.pub_date;
        publish(f);
        EXPECT_EQ(infoText(update.check_for_update()),
                  R"({"current_version":"2.0.1","available":true,"version":"2.0.2","notes":)" +
                      c.notesJson + R"(,"date":)" + c.dateJson + "}")
            << c.pub_date.dump();
    }
}

// The feed's form, read after its signature was checked.
TEST(Feed, ItsFormIsReadStrictly) {
    // Feeds must name the running build's platform to yield a package, so the expected texts are
    // put together from it as well.
    const std::string platform(FeedPlatform());
    // Wraps the text of one platform entry in an otherwise valid feed, so that a case can break
    // just that entry.
    auto entry = [&](const std::string &inside) {
        return R"({"version":"2.0.2","platforms":{")" + platform + R"(":)" + inside + "}}";
    };
    // The version stands between a tab and a space here, and both have to count as the end of a
    // word for the valid case to pass.
    const std::string trusted = "timestamp:1\tversion:2.0.2 file:latest.json";
    // "eA==" is Base64 for "x", which is why the first result ends in a decoded "x". The empty
    // "platforms" appears with three installed versions: for 2.0.2 and 2.1.0 there is nothing to
    // install and no error, while for 2.0.1 the absent package is one. So the version is compared
    // before the platform is looked up.
    struct Case {
        std::string feed, result, current = "2.0.1";
    } cases[] = {
        {entry(R"({"url":"https://h/p.zip","signature":"eA=="})"), "ok https://h/p.zip x"},
        {R"({"version":"2.0.2","platforms":{}})", "nothing", "2.0.2"},
        {R"({"version":"2.0.2","platforms":{}})", "nothing", "2.1.0"},
        {R"({"version":"2.0.2","platforms":{}})",
         "fluxul de actualizări nu are pachet pentru " + platform},
        {R"({"version":"2.0.2"})", "fluxul de actualizări nu are \"platforms\""},
        {entry(R"({"signature":"eA=="})"), "pachetul pentru " + platform + " nu are \"url\""},
        {entry(R"({"url":"https://h/p.zip","signature":"not base64"})"),
         "semnătura pachetului din fluxul de actualizări nu este Base64"},
        {R"({"version":"2.0.2","notes":7,"platforms":{}})",
         "fluxul de actualizări are \"notes\" de alt tip decât text"},
        {R"({"version":"2.0.2","version":"2.0.3"})",
         "fluxul de actualizări are o cheie de două ori"},
        {R"({"Version":"2.0.2"})", "fluxul de actualizări nu are \"version\""},
        {R"({"version":"v2.0.2"})", "versiunea \"v2.0.2\" contine caractere nepermise"},
        {R"(["2.0.2"])", "fluxul de actualizări nu este un obiect JSON"},
        {R"({"version":"2.0.2"} {})", "fluxul de actualizări nu este JSON valid: "},
    };
    for (const auto &c : cases) {
        // The result has three outcomes: an error, a success without an offer, and an offer. Each
        // becomes text with its own beginning.
        auto found = ReadFeed(c.feed, trusted, c.current);
        std::string got = !found.ok() ? found.error().text()
                          : !*found   ? "nothing"
                                      : "ok " + (*found)->url + " " + (*found)->signature;
        // Only the beginning is compared, because the invalid JSON case goes on with the parser's
        // own words.
        EXPECT_THAT(got, StartsWith(c.result)) << c.feed;
    }
    // The trusted comment names the version as one whole word.
    for (const char *comment : {"version:2.0.20", "xversion:2.0.2", "version: 2.0.2", ""})
        EXPECT_FALSE(ReadFeed(entry(R"({"url":"u","signature":"eA=="})"), comment, "2.0.1").ok())
            << comment;
}

TEST_F(UpdateTest, AFeedThatIsNotSignedForItsVersionFailsAndKeepsWhatWasKept) {
    publish();
    AppUpdate update(settings());
    // Leaves 2.0.2 pending. The failures below must not touch it, unlike a successful check that
    // finds nothing newer.
    ASSERT_TRUE(update.check_for_update().ok());
    struct Case {
        std::string name;
        Feed feed;
        std::string text;
    };
    Feed unsigned_, other, named, notCanonical;
    unsigned_.signed_ = false;
    other.signer = &otherKey();
    // The signature itself is valid and made with the right key; only its trusted comment speaks
    // of 2.0.3. This keeps a signature for one version from vouching for a feed that announces
    // another.
    named.trusted = "timestamp:1767323046\tversion:2.0.3";
    // publishFeed copies this version into the trusted comment too, so signature and comment agree
    // and only the leading zero can be the cause of the refusal.
    notCanonical.version = "2.0.01";
    Case cases[] = {
        {"unsigned", unsigned_,
         "semnătura fluxului de actualizări a răspuns cu statusul 404 Not Found"},
        {"another key", other,
         "semnatura fluxului de actualizari a fost facuta cu alta cheie decat cheia "
         "actualizarilor"},
        {"another version", named, "semnătura fluxului de actualizări nu numește versiunea 2.0.2"},
        {"not canonical", notCanonical, "versiunea \"2.0.01\" nu este canonica"},
    };
    for (const auto &c : cases) {
        publish(c.feed);
        auto info = update.check_for_update();
        ASSERT_FALSE(info.ok()) << c.name;
        EXPECT_EQ(info.error().text(), "Actualizarea nu a reușit: " + c.text) << c.name;
        ASSERT_TRUE(update.pending().peek()) << c.name;
        EXPECT_EQ(update.pending().peek()->version, "2.0.2");
    }
    // A feed changed after it was signed.
    publish();
    // One added space leaves the JSON valid and equal in meaning, but the signature covers bytes.
    // The signature file written by publish() stays in place, so the check reaches the comparison
    // and does not stop at a 404.
    server().put(std::string(kFeedPath).substr(1),
                 readAll(server().root() / "downloads" / "latest.json") + " ");
    EXPECT_EQ(update.check_for_update().error().text(),
              "Actualizarea nu a reușit: semnatura fluxului de actualizari nu corespunde "
              "fluxului descarcat");
}

TEST_F(UpdateTest, TheFeedsRedirectsAndLimits) {
    AppUpdate update(settings());
    publish();
    // The first redirect is refused for its scheme although the host belongs to the domain, the
    // second for its host although it uses HTTPS. The drip sends 8 bytes each half second, about
    // 48 in the 3 s of feed_time: data keeps arriving, so only a limit on the whole transfer can
    // end it.
    struct Case {
        std::string name;
        json fault;
        std::string text;
    } cases[] = {
        {"to http",
         {{"mode", "redirect"}, {"location", "http://releases.morvane.test/x"}},
         "fluxul de actualizări nu a putut fi descărcat: redirect nepermis catre "
         "http://releases.morvane.test/x"},
        {"to another host",
         {{"mode", "redirect"}, {"location", "https://evil.example/x"}},
         "fluxul de actualizări nu a putut fi descărcat: redirect nepermis catre "
         "https://evil.example/x"},
        {"a 404",
         {{"mode", "status"}, {"status", 404}},
         "fluxul de actualizări a răspuns cu statusul 404 Not Found"},
        {"a drip past its time",
         {{"mode", "drip"}, {"chunk", 8}, {"interval", 0.5}},
         "fluxul de actualizări nu a putut fi descărcat: "},
    };
    for (const auto &c : cases) {
        server().setFaults({{kFeedPath, c.fault}});
        auto info = update.check_for_update();
        ASSERT_FALSE(info.ok()) << c.name;
        EXPECT_THAT(info.error().text(), StartsWith("Actualizarea nu a reușit: " + c.text))
            << c.name;
    }
    // A redirect within the domain is followed.
    server().put("elsewhere/latest.json", readAll(server().root() / "downloads" / "latest.json"));
    // Only the feed was copied to the new place; its signature still lies beside the original
    // address. The check below can pass only if the signature's address comes from the configured
    // feed and not from where the redirect led.
    server().setFaults(
        {{kFeedPath,
          {{"mode", "redirect"}, {"location", "https://morvane.test/elsewhere/latest.json"}}}});
    // Its signature is looked for beside the feed's own address.
    EXPECT_TRUE(update.check_for_update().ok());
}

// The clock the file system stamps its times with (it may lag the fine clock by a tick).
std::chrono::system_clock::time_point coarseNow() {
    // The two clocks must match for the order to be comparable. With the fine clock, a stop at
    // 10.003 s followed by a rename stamped with the last tick, 10.000 s, would look as if the
    // file had changed first.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The install's cases: the fake driver supervised, the register mark, the pool.
class InstallTest : public UpdateTest {
protected:
    // The listener uses stoppedAt_ and recorder_, so both are declared before supervisor_: they
    // exist before it can send a message and are destroyed after it. The stop time is noted before
    // the recorder hears of the state, so a test woken by the recorder already finds it.
    InstallTest()
        : supervisor_(
              FakeDriverDir::program(), driverDir_.dir(), "t",
              [this](const SupervisorMessage &m) {
                  if (m.kind == SupervisorMessage::Kind::State &&
                      m.state.is(DriverState::Kind::Stopped))
                      stoppedAt_.store(coarseNow());
                  recorder_.listener()(m);
              },
              quickTiming(1500ms)) {}

    // The driver reports ready and then stays until its input ends. The ASSERT macros leave only
    // this helper, so a failure here is recorded but does not end the calling test.
    void runDriver() {
        driverDir_.script(recordedReadyLine() + "\nstop-on-eof\npause\n");
        ASSERT_TRUE(supervisor_.start_driver(mark_).ok());
        ASSERT_TRUE(recorder_.waitForState(DriverState::Kind::Running));
    }

    // No value means success. The callback that would restart the application only notes the path
    // it was given, so tests can check both that it ran and with what.
    std::optional<Error> install() {
        return update_.update_install(supervisor_, mark_, pool_, [this](const std::string &p) {
            restartedWith_.push_back(p);
        });
    }

    // Tests compare its first 18 characters, the length of {"state":"running" without the closing
    // brace, because a running state goes on with mode, ports and model.
    std::string stateText() const {
        return compactText(DriverStateJson(supervisor_.driver_state_snapshot()));
    }

    FakeDriverDir driverDir_;
    Recorder recorder_;
    // Atomic because the supervisor's listener writes it while the test thread reads it. Each
    // Stopped overwrites the last, so it holds the most recent stop.
    std::atomic<std::chrono::system_clock::time_point> stoppedAt_{};
    Supervisor supervisor_;
    RegisterMark mark_;
    BlockingPool pool_;
    AppUpdate update_{settings()};
    std::vector<std::string> restartedWith_;
};

// Takes the change time and not the modification time: the latter can date from when the file was
// written in the stage, before the driver stopped, while the former is set by the file system. A
// missing file leaves the structure zeroed and gives the epoch.
std::chrono::system_clock::time_point changeTime(const fs::path &p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) +
            std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

TEST_F(InstallTest, TheDriverStopsBeforeAnyFileChangesAndTheApplicationRestartsIntoTheNewOne) {
    Package p;
    publish({}, p);
    runDriver();
    auto failure = install();
    ASSERT_FALSE(failure) << failure->text();
    EXPECT_THAT(restartedWith_, ::testing::ElementsAre((install_ / "morvane-app").string()));
    EXPECT_EQ(readAll(install_ / "morvane-app"), p.app);
    EXPECT_EQ(readAll(install_ / "morvane-driver"), p.driver);
    EXPECT_EQ(fileMode(install_ / "morvane-app"), 0755u);
    // Stopping, then Stopped with "requested", and its end before either file changed.
    auto states = recorder_.states();
    // Only the last two states are of interest; the earlier ones come from the driver's start.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(compactText(DriverStateJson(states[states.size() - 2])), R"({"state":"stopping"})");
    EXPECT_EQ(compactText(DriverStateJson(states.back())),
              R"({"state":"stopped","reason":{"kind":"requested"}})");
    // Equality is allowed because the stop and the first rename may fall in the same clock tick.
    // The next line fixes the order of the files: the driver goes in first, the application after
    // it.
    EXPECT_LE(stoppedAt_.load(), changeTime(install_ / "morvane-driver"));
    EXPECT_LT(changeTime(install_ / "morvane-driver"), changeTime(install_ / "morvane-app"));
    // The mark stays; the stage and the backups are gone; the package came with its Accept.
    EXPECT_EQ(mark_.current(), RegisterUse::Update);
    EXPECT_THAT(installed(), ::testing::ElementsAre("morvane-app", "morvane-driver"));
    bool accepted = false;
    for (const auto &r : server().requests())
        if (r["path"] == kPackagePath)
            for (const auto &h : r["headers"])
                accepted |= h[0] == "Accept" && h[1] == "application/octet-stream";
    EXPECT_TRUE(accepted);
    // One start, the one made by runDriver: a successful install leaves starting the new driver to
    // the restarted application.
    EXPECT_EQ(driverDir_.starts().size(), 1u);
}

// Everything that can fail before the register is taken must leave no trace: the driver still
// running, the mark free, no stage in the folder and the old files in place. One driver runs
// through all the cases, and the single start counted at the end shows that it was not stopped and
// started again in between.
TEST_F(InstallTest, ADownloadOrPackageThatFailsLeavesTheDriverRunningAndTheRegisterFree) {
    runDriver();
    Package wrongKey, deadDriver;
    wrongKey.signer = &otherKey();
    // Properly signed, so the refusal comes only from running it: the exit status 3 shows up in
    // the expected text.
    deadDriver.driver = "#!/bin/sh\nexit 3\n";
    // The length fault declares 2 << 20, or 2097152 bytes, twice the limit, so the header alone is
    // enough for a refusal. The drip brings 16 bytes each half second, about 128 within the 4 s of
    // package_time.
    struct Case {
        std::string name;
        Package package;
        json fault;
        std::string text;
    } cases[] = {
        {"a wrong signature", wrongKey, nullptr,
         "semnatura pachetului a fost facuta cu alta cheie decat cheia actualizarilor"},
        {"a failed probe", deadDriver, nullptr,
         "driverul din pachet nu răspunde la -v: exit status 3"},
        {"a 404",
         {},
         {{"mode", "status"}, {"status", 404}},
         "Download request failed with status: 404 Not Found"},
        {"a redirect to http",
         {},
         {{"mode", "redirect"}, {"location", "http://morvane.test/p.zip"}},
         "pachetul nu a putut fi descărcat: redirect nepermis catre http://morvane.test/p.zip"},
        {"a redirect to another host",
         {},
         {{"mode", "redirect"}, {"location", "https://evil.example/p.zip"}},
         "pachetul nu a putut fi descărcat: redirect nepermis catre https://evil.example/p.zip"},
        {"a declared length past the limit",
         {},
         {{"mode", "length"}, {"length", 2 << 20}},
         "pachetul depășește limita de 1048576 bytes"},
        {"a cut body",
         {},
         {{"mode", "close"}, {"after", 100}},
         "pachetul nu a putut fi descărcat: "},
        {"a drip past its time",
         {},
         {{"mode", "drip"}, {"chunk", 16}, {"interval", 0.5}},
         "pachetul nu a putut fi descărcat: "},
    };
    for (const auto &c : cases) {
        publish({}, c.package);
        // A case without a fault sets an empty object, which removes the fault of the case before
        // it; the shared server would otherwise go on applying it.
        server().setFaults(c.fault.is_null() ? json::object() : json{{kPackagePath, c.fault}});
        auto failure = install();
        ASSERT_TRUE(failure) << c.name;
        EXPECT_THAT(failure->text(), StartsWith("Actualizarea nu a reușit: " + c.text)) << c.name;
        EXPECT_EQ(stateText().substr(0, 18), R"({"state":"running")") << c.name;
        EXPECT_FALSE(mark_.current()) << c.name;
        EXPECT_THAT(installed(), ::testing::ElementsAre("morvane-app", "morvane-driver")) << c.name;
        EXPECT_EQ(readAll(install_ / "morvane-app"), "old app\n");
    }
    // A package received past its limit without a declared length.
    Package big;
    // 3 << 20 is 3145728 bytes, three times the limit. As no length is declared, the refusal has
    // to come from counting the bytes as they arrive.
    big.app = std::string(3 << 20, 'x');
    big.stored = true;
    publish({}, big);
    server().setFaults({{kPackagePath, {{"mode", "nolength"}}}});
    // (Stored, the archive is as large as its content.)
    auto failure = install();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(),
              "Actualizarea nu a reușit: pachetul depășește limita de 1048576 bytes");
    EXPECT_THAT(installed(), ::testing::ElementsAre("morvane-app", "morvane-driver"));
    EXPECT_EQ(driverDir_.starts().size(), 1u);
    EXPECT_TRUE(restartedWith_.empty());
    supervisor_.stop_driver();
}

TEST_F(InstallTest, NoRoomForTheInstallIsFoundBeforeTheDriverStops) {
    runDriver();
    publish();
    // A global hook, and the fixture's destructor restores only the rename hook. It is therefore
    // put back right after the install, before any ASSERT could leave the test with it still set.
    auto saved = freeSpaceFunc;
    // Claims 100 free bytes whatever the folder. The driver must still be running afterwards, so
    // the room is measured before the stop is asked for.
    freeSpaceFunc = [](const std::string &) -> Result<uint64_t> { return uint64_t{100}; };
    auto failure = install();
    freeSpaceFunc = saved;
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->text(),
                StartsWith("Actualizarea nu a reușit: în folderul aplicației nu este loc pentru "
                           "actualizare: sunt necesari "));
    EXPECT_EQ(stateText().substr(0, 18), R"({"state":"running")");
    EXPECT_THAT(installed(), ::testing::ElementsAre("morvane-app", "morvane-driver"));
    supervisor_.stop_driver();
}

// A stop that cannot run on the pool (it has ended) clears the mark and starts nothing.
TEST_F(InstallTest, AStopThatCannotRunClearsTheMarkAndLeavesTheFiles) {
    publish();
    // A pool of the test's own, so that the fixture's pool_ stays usable. With no work in it, it
    // ends at once even with a wait of 0 ms.
    BlockingPool ended;
    ASSERT_TRUE(ended.shutdown(0ms));
    auto failure = update_.update_install(supervisor_, mark_, ended,
                                          [](const std::string &) { ADD_FAILURE(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(),
              "Actualizarea nu a reușit: driverul nu a putut fi oprit: aplicația se închide");
    EXPECT_FALSE(mark_.current());
    EXPECT_TRUE(driverDir_.starts().empty());
    EXPECT_EQ(readAll(install_ / "morvane-app"), "old app\n");
    EXPECT_THAT(installed(), ::testing::ElementsAre("morvane-app", "morvane-driver"));
}

// The second rename of the install fails: both files come back byte for byte, and the driver
// starts again only when it had been running or starting.
TEST_F(InstallTest, AFailedRenameRestoresBothFilesAndStartsTheDriverOnlyWhenItRan) {
    // startsAfter counts all starts of the case's driver: 2 is the first start plus the one after
    // the files were restored, 1 is a driver that was already stopping and stays stopped, 0 is
    // none at all.
    struct Case {
        std::string name;
        std::string script; // empty: no driver
        bool stopFirst;
        size_t startsAfter;
    } cases[] = {
        {"Running", recordedReadyLine() + "\nstop-on-eof\npause\n", false, 2},
        {"Starting", "stop-on-eof\npause\n", false, 2},
        {"Stopping", recordedReadyLine() + "\npause\n", true, 1},
        {"Stopped", "", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, supervisor and mark, so its starts are counted from zero
        // and no state carries over.
        FakeDriverDir dir;
        Recorder recorder;
        Supervisor supervisor(FakeDriverDir::program(), dir.dir(), "t", recorder.listener(),
                              quickTiming(800ms));
        RegisterMark mark;
        if (!c.script.empty()) {
            dir.script(c.script);
            ASSERT_TRUE(supervisor.start_driver(mark).ok());
            // True when the script begins with the ready line; only then will the driver ever
            // report Running, and waiting for it in the Starting case would fail.
            if (c.script.rfind(recordedReadyLine(), 0) == 0) {
                ASSERT_TRUE(recorder.waitForState(DriverState::Kind::Running));
            }
            if (c.stopFirst) {
                supervisor.request_driver_stop();
                ASSERT_TRUE(recorder.waitForState(DriverState::Kind::Stopping));
            }
        }
        publish();
        std::atomic<int> renames{0};
        // The first rename puts in the driver and succeeds, the second is the application's and
        // fails with EIO. Later calls reach the real function again, so the restoring of the
        // driver can work.
        updater::replaceFileFunc = [&](const std::string &tmp, const std::string &dest) -> Status {
            if (++renames == 2)
                return systemError("rename", tmp + " " + dest, EIO);
            return updater::replaceFile(tmp, dest);
        };
        auto failure = update_.update_install(supervisor, mark, pool_,
                                              [&](const std::string &) { ADD_FAILURE(); });
        // Put back before the assertions, since the lambda refers to this round's counter, which
        // is gone once the loop body ends.
        updater::replaceFileFunc = updater::replaceFile;
        ASSERT_TRUE(failure);
        EXPECT_THAT(failure->text(),
                    StartsWith("Actualizarea nu a reușit: instalare \"morvane-app\": rename "));
        EXPECT_EQ(readAll(install_ / "morvane-app"), "old app\n");
        EXPECT_EQ(readAll(install_ / "morvane-driver"), "old driver\n");
        EXPECT_EQ(fileMode(install_ / "morvane-driver"), 0755u);
        EXPECT_THAT(installed(), ::testing::ElementsAre("morvane-app", "morvane-driver"));
        // Polled because the restarted driver's record may appear only after update_install has
        // returned.
        EXPECT_TRUE(eventually([&] { return dir.starts().size() == c.startsAfter; }, 10s))
            << dir.starts().size();
        EXPECT_FALSE(mark.current());
        supervisor.stop_driver();
    }
}

// Every rename after the driver's fails: the application cannot go in and the driver cannot be
// put back, so the stage stays with its journal and copies, and the next start puts it back.
TEST_F(InstallTest, AFileThatCannotBePutBackLeavesTheStageForTheNextStart) {
    publish();
    std::atomic<int> renames{0};
    // Unlike a failure of the second call alone, this also defeats the renames that would undo the
    // first, so the package's driver stays beside the old application.
    updater::replaceFileFunc = [&](const std::string &tmp, const std::string &dest) -> Status {
        if (++renames >= 2)
            return systemError("rename", tmp + " " + dest, EIO);
        return updater::replaceFile(tmp, dest);
    };
    auto failure = install();
    // Recovery below needs the real rename; with the failing hook it could not put the driver back
    // either.
    updater::replaceFileFunc = updater::replaceFile;
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->text(), HasSubstr("; fișierele actualizării au rămas în " +
                                           install_.string() + "/.morvane-update-app-"));
    EXPECT_EQ(readAll(install_ / "morvane-driver"), Package().driver);
    // The register is given back even though the files are of two versions; mending them is left
    // to RecoverInterruptedInstall, which works from the journal in the stage.
    EXPECT_FALSE(mark_.current());
    auto recovered = RecoverInterruptedInstall(install_.string());
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].outcome, RecoveredStage::Outcome::Undone);
    EXPECT_EQ(recovered[0].text, "Actualizarea la versiunea 2.0.2 fusese întreruptă; fișierele "
                                 "versiunii instalate au fost puse la loc.");
    EXPECT_EQ(readAll(install_ / "morvane-driver"), "old driver\n");
    EXPECT_EQ(readAll(install_ / "morvane-app"), "old app\n");
    EXPECT_THAT(installed(), ::testing::ElementsAre("morvane-app", "morvane-driver"));
}

TEST_F(InstallTest, TheRegisterRefusesAnInstallBeforeAndAfterTheDownload) {
    publish();
    runDriver();
    {
        // The guard lives to the end of this block and holds the register for the assistant; when
        // it goes, the second part of the test finds the register free.
        auto wizard = mark_.take(RegisterUse::Wizard);
        size_t before = server().requests().size();
        auto failure = install();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->text(),
                  "Asistentul folosește casa. Actualizarea poate începe după ce se termină.");
        // No request at all was made: a register in use is noticed before the check and the
        // download, not after them.
        EXPECT_EQ(server().requests().size(), before);
        EXPECT_EQ(stateText().substr(0, 18), R"({"state":"running")");
    }
    // Two at once: the second comes while the first stops a driver that is slow to end.
    driverDir_.script(recordedReadyLine() + "\npause\n");
    // The running driver still follows the earlier script, which ends with its input. It is
    // started anew so that the one without "stop-on-eof" applies, and its stop then lasts until
    // the 1500 ms grace, long enough for the second install to come in between.
    supervisor_.stop_driver();
    ASSERT_TRUE(supervisor_.start_driver(mark_).ok());
    ASSERT_TRUE(recorder_.waitForState(DriverState::Kind::Running));
    // The restart above already recorded a Stopping. Without this the wait below could match that
    // old one and let the second install run before the first holds the register.
    recorder_.clear();
    auto first = std::async(std::launch::async, [&] { return install(); });
    ASSERT_TRUE(recorder_.waitForState(DriverState::Kind::Stopping, 20s));
    auto second = install();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text(), "Actualizarea aplicației este în curs. Actualizarea poate începe "
                              "după ce se termină.");
    // Besides giving the result, this waits for the other thread, so restartedWith_ can be read
    // afterwards without a lock.
    auto firstFailure = first.get();
    EXPECT_FALSE(firstFailure) << firstFailure->text();
    EXPECT_EQ(restartedWith_.size(), 1u);
}

// A claim that comes between the download and the register's take wins: the package is dropped.
TEST_F(InstallTest, AClaimDuringTheDownloadWinsAndThePackageIsDropped) {
    runDriver();
    publish();
    // Slow enough for the claim to come during the transfer, yet it must finish in time: the 4 s
    // of package_time allow about 13 pieces of 64 bytes, some 850 bytes. A much larger package
    // would fail by timeout and not by the claim.
    server().setFaults({{kPackagePath, {{"mode", "drip"}, {"chunk", 64}, {"interval", 0.3}}}});
    // Declared outside the thread so that the claim outlasts it; the guard holds the register
    // until the reset near the end.
    std::optional<RegisterGuard> operation;
    std::thread claim([&] {
        eventually([&] {
            for (const auto &r : server().requests())
                if (r["path"] == kPackagePath)
                    return true;
            return false;
        });
        auto taken = mark_.take(RegisterUse::Operation);
        operation.emplace(std::get<RegisterGuard>(std::move(taken)));
    });
    auto failure = install();
    claim.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(),
              "O operație folosește casa. Actualizarea poate începe după ce se termină.");
    EXPECT_EQ(mark_.current(), RegisterUse::Operation);
    // The kept offer is gone as well, so a later install has to check again before it downloads.
    EXPECT_FALSE(update_.pending().peek());
    EXPECT_THAT(installed(), ::testing::ElementsAre("morvane-app", "morvane-driver"));
    EXPECT_EQ(stateText().substr(0, 18), R"({"state":"running")");
    operation.reset();
    supervisor_.stop_driver();
}

// A clock whose sleeps wait until the test lets them pass: the test sees each wait asked for and
// what the check did before it.
class GateClock : public Clock {
public:
    // Time stands still for the code under test; it moves on only through sleeps, which the test
    // lets pass one by one.
    SteadyTime steadyNow() override { return SteadyTime{}; }
    SysTime systemNow() override { return std::chrono::system_clock::now(); }
    // Each sleep gets a number, from 1, and passes once that many releases were given, so a
    // release that comes early is not lost. It returns false when the context ended or 30 s went
    // by without a release; the latter keeps a failing test from hanging.
    bool sleepFor(Duration d, const Context *ctx) override {
        std::unique_lock lock(mu_);
        asked_.push_back(d);
        size_t mine = asked_.size();
        cv_.notify_all();
        auto deadline = std::chrono::steady_clock::now() + 30s;
        // Wakes each 10 ms to look at the context, because cancelling it does not signal this
        // condition variable.
        while (released_ < mine && !(ctx && ctx->done()) &&
               std::chrono::steady_clock::now() < deadline)
            cv_.wait_for(lock, 10ms);
        return released_ >= mine;
    }
    // Waits until the nth sleep (from 1) is asked for; gives its length.
    std::optional<Duration> waitForSleep(size_t n) {
        // Lengths are kept for good, so a sleep can be asked about even after it passed. Giving up
        // after 20 s returns no value, which fails the caller's comparison.
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 20s, [&] { return asked_.size() >= n; }))
            return std::nullopt;
        return asked_[n - 1];
    }
    void release() {
        std::lock_guard lock(mu_);
        ++released_;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Duration> asked_;
    size_t released_ = 0;
};

TEST_F(UpdateTest, TheBackgroundCheckRunsAt20SecondsThenEvery6HoursAfterEachEnd) {
    GateClock clock;
    Context life = Context::WithCancel(Context::Background());
    AppUpdate update(settings());
    std::mutex mu;
    std::vector<std::string> events;
    // Matches the feed's path exactly, so the request for its signature, which ends in ".minisig",
    // is not counted and one check adds one.
    auto feedsAsked = [] {
        size_t n = 0;
        for (const auto &r : server().requests())
            n += r["path"] == kFeedPath;
        return n;
    };
    size_t asked = feedsAsked();
    // The loop runs on its own thread and adds events there, hence the mutex around each use of
    // the list until the thread has been joined.
    std::thread loop([&] {
        background_update_check(update, clock, life, [&](const UpdateInfo &info) {
            std::lock_guard lock(mu);
            events.push_back(compactText(UpdateInfoJson(info)));
        });
    });
    auto eventCount = [&] {
        std::lock_guard lock(mu);
        return events.size();
    };
    // The first wait, before any check.
    EXPECT_EQ(clock.waitForSleep(1), std::chrono::seconds(20));
    EXPECT_EQ(feedsAsked(), asked);
    // Rounds: newer (an event), nothing newer, a failed check (no event either).
    Feed newer, same, unsigned_;
    // Equal to the installed version, so the check succeeds but offers nothing and no event may
    // follow.
    same.version = "2.0.1";
    unsigned_.signed_ = false;
    const Feed *rounds[] = {&newer, &same, &unsigned_};
    // Running totals, not events per round: the first round brings one event and the other two
    // must not add to it.
    size_t expectedEvents[] = {1, 1, 1};
    for (size_t i = 0; i < 3; ++i) {
        // The loop is held in its sleep while the feed is being written, so a check never meets a
        // half-published one.
        publish(*rounds[i]);
        clock.release();
        // The next wait is asked for only once the check has ended.
        EXPECT_EQ(clock.waitForSleep(i + 2), std::chrono::hours(6)) << i;
        // One check per released wait, also after a failed one: no immediate retry, just the next
        // wait of six hours.
        EXPECT_EQ(feedsAsked(), asked + i + 1) << i;
        EXPECT_EQ(eventCount(), expectedEvents[i]) << i;
    }
    // The loop is now in its fourth sleep, which nobody releases; cancelling makes that sleep
    // return false, and the loop ends so that join can return.
    life.cancel();
    loop.join();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0],
        R"({"current_version":"2.0.1","available":true,"version":"2.0.2","notes":"Ce este nou:\n- rapoarte mai rapide\n","date":"2026-03-01"})");
}

// A build without the maker's server: no key, no feed, or the .invalid feed of the defaults.
TEST_F(InstallTest, ABuildWithoutAnUpdateServerSaysSo) {
    // Each case takes the complete test settings and spoils one part, so either half missing is
    // enough for the refusal. The unchanged request count at the end shows that it comes before
    // any contact with the server.
    struct Case {
        std::string name, feed, key;
    } cases[] = {
        {"no key", settings().endpoint.feed_url, ""},
        {"no feed", "", settings().endpoint.public_key},
        {"the default feed", "https://downloads.morvane.invalid/downloads/latest.json",
         settings().endpoint.public_key},
    };
    size_t asked = server().requests().size();
    for (const auto &c : cases) {
        UpdateSettings s = settings();
        s.endpoint.feed_url = c.feed;
        s.endpoint.public_key = c.key;
        AppUpdate update(s);
        const std::string text = "Actualizarea nu a reușit: această versiune nu are un server de "
                                 "actualizări configurat.";
        EXPECT_EQ(infoText(update.check_for_update()), "error: " + text) << c.name;
        auto failure = update.update_install(supervisor_, mark_, pool_,
                                             [](const std::string &) { ADD_FAILURE(); });
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->text(), text) << c.name;
    }
    EXPECT_EQ(server().requests().size(), asked);
    EXPECT_FALSE(mark_.current());
}

// Every regular file under a folder, relative, sorted, with its content.
std::map<std::string, std::string> filesUnder(const fs::path &root) {
    // Folders are not listed, so an empty stage would go unnoticed here; stages() looks for those.
    // Files inside a leftover stage do appear and spoil the comparison.
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = readAll(e.path());
    return out;
}

// The install ended with SIGKILL at each of its steps (morvane-updatehost, which reads the
// server as the test build of the application does), then the next start: every file is of
// one version, the installed one or the package's, and nothing of the update is left.
class InterruptedInstallTest : public UpdateTest {
protected:
    // There is no icons/icon.ico among the installed files, while the package brings one. Undoing
    // an install therefore means removing a file as well as putting old ones back.
    const std::map<std::string, std::string> old_ = {{"icons/128x128.png", "old png\n"},
                                                     {"morvane-app", "old app\n"},
                                                     {"morvane-driver", "old driver\n"}};
    Package package_;
    std::map<std::string, std::string> new_;

    InterruptedInstallTest() {
        package_.more = {{"icons/128x128.png", "new png\n"}, {"icons/icon.ico", "new ico\n"}};
        new_ = {{"icons/128x128.png", "new png\n"},
                {"icons/icon.ico", "new ico\n"},
                {"morvane-app", package_.app},
                {"morvane-driver", package_.driver}};
    }

    // Removes whatever the previous case left, stages included, so each case begins with exactly
    // old_. Only names that begin with "morvane-" are made executable.
    void freshInstall() {
        fs::remove_all(install_);
        for (const auto &[name, text] : old_)
            write(install_ / name, text, name.rfind("morvane-", 0) == 0 ? 0755 : 0644);
    }

    // One run of morvane-updatehost; its exit code, or -SIGNAL.
    int host(const std::string &mode, const std::string &killAt, std::string *out) const {
        // The host program is the fourth of the additional programs given to the test binary.
        // Stopping with a message here is clearer than reading past the end of the list.
        const auto &more = morvane::testing::programs().more;
        if (more.size() < 4)
            throw std::runtime_error("pass morvane-updatehost after the other programs");
        morvane::testing::Child::Options o;
        o.args = {more[3], mode, install_.string()};
        // The child is a separate process and cannot see settings(), so server, CA, key and the
        // step to die at travel in its environment. An empty step lets it run to its end.
        o.env = {"MORVANE_TEST_APP_UPDATE_PORT=" + std::to_string(server().port()),
                 "MORVANE_TEST_APP_UPDATE_CA=" + ReleasePki::instance().ca.string(),
                 "MORVANE_TEST_APP_UPDATE_KEY=" + Base64Encode(key().publicKeyFile()),
                 "MORVANE_TEST_APP_UPDATE_KILL_AT=" + killAt, "ASAN_OPTIONS=detect_leaks=0"};
        morvane::testing::Child child(o);
        auto code = child.wait(60s);
        *out = child.out() + child.err();
        // A child that did not end within 60 s gives 1000, which is neither an exit code nor a
        // negative signal number, so no expected value matches it by chance.
        if (!code)
            return 1000;
        return child.termSignal() ? -child.termSignal() : *code;
    }

    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(install_))
            if (e.path().filename().string().rfind(".morvane-update-app-", 0) == 0)
                out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(InterruptedInstallTest, KilledAtEachStepTheNextStartLeavesOneVersionAndNoStage) {
    publish({}, package_);
    // The steps fall into four groups. Before the journal exists no installed file has changed and
    // the stage is just removed. From the journal on, the change is undone. Once the application
    // itself is replaced the update is carried to its end. After "committed" only the stage
    // remains to be removed.
    struct Case {
        std::string step;
        // Recovery can be killed too, halfway through undoing or completing; the following start
        // must take it up again and reach the same result.
        std::string startKilledAt; // the start itself ended there first
        std::string outcome;       // what the (last) start says of the stage
        bool packaged;             // the files are the package's afterwards
    } cases[] = {
        {"download", "", "removed", false},
        {"staged", "", "removed", false},
        {"backup morvane-driver", "", "removed", false},
        {"backup icons/128x128.png", "", "removed", false},
        {"backup morvane-app", "", "removed", false},
        {"journal", "", "undone", false},
        {"copied morvane-driver", "", "undone", false},
        {"replaced morvane-driver", "", "undone", false},
        {"replaced icons/128x128.png", "", "undone", false},
        {"replaced icons/icon.ico", "", "undone", false},
        {"replaced icons/icon.ico", "undo icons/128x128.png", "undone", false},
        {"copied morvane-app", "", "undone", false},
        {"replaced morvane-app", "", "completed", true},
        {"replaced morvane-app", "complete icons/128x128.png", "completed", true},
        {"committed", "", "removed", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step + " " + c.startKilledAt);
        freshInstall();
        std::string out;
        // Ending by SIGKILL, -9 here, proves that the step was reached; a misspelt step name would
        // let the install finish and return 0.
        ASSERT_EQ(host("install", c.step, &out), -SIGKILL) << out;
        ASSERT_EQ(stages().size(), 1u);
        if (c.step == "replaced morvane-driver") {
            // What a start must mend: the package's driver beside the installed application.
            EXPECT_EQ(readAll(install_ / "morvane-driver"), package_.driver);
            EXPECT_EQ(readAll(install_ / "morvane-app"), "old app\n");
        }
        if (!c.startKilledAt.empty()) {
            ASSERT_EQ(host("start", c.startKilledAt, &out), -SIGKILL) << out;
        }
        ASSERT_EQ(host("start", "", &out), 0) << out;
        EXPECT_THAT(out, StartsWith(c.outcome + " ")) << out;
        // The first line feed is also the last character, so the start reported exactly one stage.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        EXPECT_EQ(filesUnder(install_), c.packaged ? new_ : old_);
        EXPECT_EQ(fileMode(install_ / "morvane-driver"), 0755u);
        EXPECT_EQ(fileMode(install_ / "morvane-app"), 0755u);
        EXPECT_THAT(stages(), ::testing::IsEmpty());
        // A second start finds nothing, and the update can be installed afterwards.
        ASSERT_EQ(host("start", "", &out), 0);
        EXPECT_EQ(out, "");
        // Nothing left by the interrupted run may block a later one: no lock, journal or
        // half-replaced file.
        ASSERT_EQ(host("install", "", &out), 0) << out;
        EXPECT_EQ(out, "restart " + (install_ / "morvane-app").string() + "\n");
        EXPECT_EQ(filesUnder(install_), new_);
    }
}

// A start leaves alone the stage of a download under way in another process (it holds the
// stage's lock), removes one that nobody holds, and keeps one whose journal it cannot read.
TEST_F(UpdateTest, AStartLeavesAStageInUseAndKeepsOneItCannotMend) {
    publish();
    // The checker is used directly, without AppUpdate, to hold a downloaded package in its stage
    // for as long as the test wants.
    auto checker = UpdateChecker::build(settings());
    ASSERT_TRUE(checker.ok()) << checker.error().text();
    auto found = checker->check(Context::Background());
    ASSERT_TRUE(found.ok() && *found);
    auto staged = checker->download(Context::Background(), **found);
    ASSERT_TRUE(staged.ok()) << staged.error().text();
    fs::path live = staged->stage;
    // Has neither a journal nor a holder, like a download whose process died: nothing installed
    // depends on it, so it can be removed.
    fs::path left = install_ / ".morvane-update-app-left";
    write(left / "package.zip", "part of a package", 0600);
    // Its journal is readable JSON, but the path "../x" leads out of the install folder, so
    // recovery must refuse it before touching any file.
    fs::path broken = install_ / ".morvane-update-app-broken";
    write(broken / "install.json",
          R"({"version":"2.0.2","files":[{"path":"../x","existed":true}]})", 0600);
    auto recovered = RecoverInterruptedInstall(install_.string());
    // Two results for three stages: the one still held is not reported at all. The broken one is
    // expected first, then the abandoned one.
    ASSERT_EQ(recovered.size(), 2u);
    EXPECT_EQ(recovered[0].stage, broken.string());
    EXPECT_EQ(recovered[0].outcome, RecoveredStage::Outcome::Failed);
    EXPECT_EQ(recovered[0].text, "Actualizarea întreruptă nu a putut fi reparată: jurnalul "
                                 "instalării \"" +
                                     (broken / "install.json").string() +
                                     "\" nu este valid; fișierele ei au rămas în " +
                                     broken.string());
    EXPECT_EQ(recovered[1].stage, left.string());
    EXPECT_EQ(recovered[1].outcome, RecoveredStage::Outcome::Removed);
    EXPECT_TRUE(fs::exists(live / "payload" / "morvane-app"));
    EXPECT_TRUE(fs::exists(broken / "install.json"));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(readAll(install_ / "morvane-driver"), "old driver\n");
    { StagedPackage dropped = std::move(*staged); }
    // The stage belongs to the StagedPackage, and its folder goes when that object is destroyed,
    // so a package dropped without an install leaves nothing behind.
    EXPECT_FALSE(fs::exists(live));
}

} // namespace
} // namespace morvane::app::testing
