// The driver's delivery from end to end: scripts/dist (what `make dist` runs) makes the release
// of the built driver, the test signs it with a key of its own and publishes it on the fake
// release server, and `morvane -update` of the test build installs it in a folder of its own.
// The installed scripts then run from another folder: the start script starts the driver in
// its folder, the shortcut starts the configuration page and opens it with the browser opener
// found on PATH (a fake that records what it was asked to open), or says where it is when
// there is no display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "morvane/testing/driver_fixture.h"
#include "morvane/testing/http_client.h"
#include "release_fakes.h"

namespace {

namespace fs = std::filesystem;
using namespace morvane::cli::testing;
using morvane::testing::FakeReleaseServer;
using morvane::testing::ReleaseKey;
using morvane::testing::ReleasePki;
using ::testing::HasSubstr;

const std::string kVersion = "2.0.1";
const std::string kReleaseFolder = "downloads/history/v201/linux/64";

mode_t modeOf(const fs::path &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool answers(int port) {
    try {
        morvane::testing::HttpConnection probe(port);
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

class Delivery : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(programs().more.size(), 1u)
            << "pass the test build of morvane whose updater talks to the fake release server";
        install_ = dir_ / "install";
        elsewhere_ = dir_ / "elsewhere";
        tmp_ = dir_ / "tmp";
        for (const auto &d : {install_, elsewhere_, tmp_})
            fs::create_directories(d);
    }

    // A script or tool run from the folder `elsewhere_`, in a process group of its own.
    std::unique_ptr<Child> startIn(const fs::path &dir, std::vector<std::string> args,
                                   std::vector<std::string> env = {}) {
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        Child::Options o{args, env, dir};
        o.ownGroup = true;
        return std::make_unique<Child>(o);
    }

    fs::path install_, elsewhere_, tmp_;
};

TEST_F(Delivery, MakeDistReleaseIsInstalledByTheUpdateAndItsScriptsRun) {
    // The release of the built driver, as `make dist` writes it.
    fs::path release = dir_ / "release";
    auto dist = startIn(elsewhere_, {"/bin/bash", std::string(MORVANE_SOURCE_DIR) + "/scripts/dist",
                                     programs().morvane, release.string()});
    ASSERT_EQ(dist->wait(300s), 0) << dist->err();
    EXPECT_THAT(dist->out(), HasSubstr("dist: Morvane 2.0.1 in " + release.string()));
    EXPECT_EQ(readFile(release / "version.json"), "{\"driverVersion\":\"2.0.1\"}\n");
    fs::path archive = release / kReleaseFolder / "morvane.zip";
    ASSERT_TRUE(fs::exists(archive)) << dist->out();
    std::string sha = readFile(archive.string() + ".sha256");
    EXPECT_THAT(sha, ::testing::MatchesRegex("[0-9a-f]{64}\n"));

    // Signed with a key of the test's own and published on the fake release server.
    ReleaseKey key;
    key.sign(archive);
    FakeReleaseServer server;
    fs::copy(release, server.root(), fs::copy_options::recursive);

    // The installed driver is the test build that talks to the fake; it takes itself for 2.0.0.
    fs::copy_file(programs().more[0], install_ / "morvane");
    fs::permissions(install_ / "morvane", fs::perms(0755));
    auto update = startIn(install_, {(install_ / "morvane").string(), "-update"},
                          {"HOME=" + dir_.string(), "TMPDIR=" + tmp_.string(),
                           "MORVANE_TEST_RELEASE_PORT=" + std::to_string(server.port()),
                           "MORVANE_TEST_RELEASE_CA=" + ReleasePki::instance().ca.string(),
                           "MORVANE_TEST_RELEASE_KEY=" + key.publicKey(),
                           "MORVANE_TEST_RELEASE_INSTALLED_VERSION=2.0.0"});
    // The helper shares the updating process's output: it has ended too once this returns.
    ASSERT_EQ(update->wait(300s), 0) << update->out() << update->err();
    ASSERT_TRUE(eventually([&] { return fs::exists(install_ / "morvane-update.result"); }, 60s))
        << update->out() << update->err();
    EXPECT_EQ(readFile(install_ / "morvane-update.result"), "0\n") << update->err();
    EXPECT_THAT(update->out(), HasSubstr("Se descarca Morvane 2.0.1 pentru linux/amd64.\n"));
    EXPECT_THAT(update->out(), HasSubstr("Morvane a fost actualizat la versiunea 2.0.1. "
                                         "Reporniti manual driverul.\n"));
    EXPECT_THAT(server.requestedPaths(),
                ::testing::ElementsAre("/version.json", "/" + kReleaseFolder + "/morvane.zip",
                                       "/" + kReleaseFolder + "/morvane.zip.sha256",
                                       "/" + kReleaseFolder + "/morvane.zip.minisig"));
    EXPECT_TRUE(morvane::testing::NamesIn(tmp_).empty()) << "the stage folder is gone";
    for (const char *name :
         {"morvane", "PORNESTE_MORVANE.sh", "scurtaturi/start_web_config_local.sh"})
        EXPECT_EQ(modeOf(install_ / name), 0755u) << name;

    // The installed driver is the one of the release, not the one that updated.
    auto version = startIn(elsewhere_, {(install_ / "PORNESTE_MORVANE.sh").string(), "-v"});
    ASSERT_EQ(version->wait(60s), 0) << version->err();
    EXPECT_EQ(version->out(), "Morvane versiune 2.0.1 din data 07.11.2026\n");
    EXPECT_NE(fs::file_size(install_ / "morvane"), fs::file_size(programs().more[0]));

    // The start script runs the driver in its folder: the configuration beside it is the one
    // read, the log is written there, and a stop signal reaches the driver.
    configure();
    fs::rename(dir_ / "config.json", install_ / "config.json");
    json cfg = json::parse(readFile(install_ / "config.json"));
    int httpPort = morvane::testing::freePort();
    cfg["rulare"]["embedded"] = true;
    cfg["rulare"]["rezident"] = false;
    cfg["rulare"]["httpPort"] = httpPort;
    morvane::testing::writeFile(install_ / "config.json", cfg.dump(2));
    auto driver = startIn(elsewhere_, {(install_ / "PORNESTE_MORVANE.sh").string()});
    ASSERT_TRUE(driver->waitForErr("Serverul web pornit pe", 60s)) << driver->err();
    ASSERT_TRUE(morvane::testing::waitUntilListening(httpPort)) << driver->err();
    auto home = morvane::testing::httpRequest(httpPort, "GET", "/");
    EXPECT_EQ(home.status, 200);
    EXPECT_THAT(home.body, HasSubstr(kVersion));
    ::kill(driver->pid(), SIGTERM);
    EXPECT_EQ(driver->wait(60s), 0) << driver->err();
    EXPECT_THAT(readFile(install_ / "morvane.log"), HasSubstr("Se incearca conectarea la "
                                                              "dispozitivul fiscal"));
    EXPECT_FALSE(fs::exists(elsewhere_ / "morvane.log"));
    EXPECT_FALSE(fs::exists(elsewhere_ / "config.json"));

    // The shortcut starts the configuration page and opens it; stopping the shortcut stops the
    // page. Without a display nothing is opened and the address is printed instead.
    fs::path bin = dir_ / "bin", opened = dir_ / "opened.txt";
    fs::create_directories(bin);
    morvane::testing::writeFile(bin / "xdg-open",
                                "#!/bin/sh\necho \"$@\" >> '" + opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin";
    fs::path shortcut = install_ / "scurtaturi" / "start_web_config_local.sh";
    struct Case {
        std::string name;
        std::vector<std::string> env;
        std::string opened;
        std::string said;
    } cases[] = {
        {"display", {path, "DISPLAY=:97"}, "http://127.0.0.1:8585/\n", ""},
        {"no display", {path}, "", "Deschideti in browser http://127.0.0.1:8585/\n"},
    };
    auto logged = [&](const std::string &text, size_t times) {
        std::string log = readFile(install_ / "morvane.log");
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n >= times;
    };
    const std::string started = "Pornire server web pentru configurare Morvane";
    size_t runs = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(opened);
        // The port is fixed for every program on this computer: another configuration page
        // must not be taken for this one.
        ASSERT_TRUE(eventually([] { return !answers(8585); }, 120s)) << "port 8585 is taken";
        auto page = startIn(elsewhere_, {shortcut.string()}, c.env);
        ASSERT_TRUE(eventually([&] { return logged(started, runs + 1); }, 60s)) << page->err();
        ++runs;
        ASSERT_TRUE(morvane::testing::waitUntilListening(8585, 60s)) << page->err();
        auto css = morvane::testing::httpRequest(8585, "GET", "/assets/config.css");
        EXPECT_EQ(css.status, 200);
        if (!c.opened.empty())
            EXPECT_TRUE(eventually([&] { return readFile(opened) == c.opened; }))
                << readFile(opened);
        else
            EXPECT_TRUE(page->waitForOut(c.said)) << page->out();
        ::kill(page->pid(), SIGTERM);
        EXPECT_EQ(page->wait(30s), 0) << page->err();
        EXPECT_FALSE(answers(8585)) << "the configuration page still runs";
        EXPECT_EQ(readFile(opened), c.opened);
    }
    EXPECT_THAT(readFile(install_ / "morvane.log"),
                HasSubstr("Semnal primit: terminated. Se opreste serverul de configurare..."));
}

} // namespace
