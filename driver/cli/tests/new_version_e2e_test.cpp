// The new-version report of a resident driver (the test build, whose self-updater talks to the
// fake release server) against the device simulator: at most one catalogue request per
// calendar day through the user's cache file, never in application mode, and a silent release
// server costs the report its 20 s limit and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "morvane/testing/driver_fixture.h"
#include "release_fakes.h"

namespace {

using namespace morvane::cli::testing;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kNewer = "Este disponibila o versiune noua Morvane: 2.0.2 (instalata: 2.0.1). "
                           "Pentru actualizare rulati scurtatura morvane_update sau comanda "
                           "morvane -update.";
const std::string kScanStarted = "A fost pornita scanarea directorului de bonuri";

// Stopped at exit, which removes its folder.
morvane::testing::FakeReleaseServer &server() {
    static morvane::testing::FakeReleaseServer s;
    return s;
}

std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

class NewVersionReport : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        server().setFaults(json::object());
        server().put("version.json", "{\"driverVersion\":\"2.0.2\"}\n");
        configure({{"rulare", {{"rezident", true}}}});
    }
    std::vector<std::string> env() const {
        return {"HOME=" + (dir_ / "home").string(),
                "MORVANE_TEST_RELEASE_PORT=" + std::to_string(server().port()),
                "MORVANE_TEST_RELEASE_CA=" + morvane::testing::ReleasePki::instance().ca.string()};
    }
    std::filesystem::path cacheFile() const { return dir_ / "home/.cache/Morvane/update-check"; }
    size_t catalogueRequests() const {
        size_t n = 0;
        for (const auto &p : server().requestedPaths())
            n += p == "/version.json";
        return n;
    }
    // A resident run until `text` is logged (or the scan start and a moment more), then stopped.
    std::string residentRun(const std::string &text, std::vector<std::string> extra = {},
                            std::chrono::milliseconds limit = 20s) {
        auto e = env();
        e.insert(e.end(), extra.begin(), extra.end());
        // In application mode standard input stays open: its end would stop the driver.
        auto driver = start({}, e, !extra.empty());
        EXPECT_TRUE(driver->waitForErr(text, limit)) << driver->err();
        if (text == kScanStarted)
            std::this_thread::sleep_for(1500ms); // room for a report that must not come
        driver->signal(SIGTERM);
        EXPECT_EQ(driver->wait(30s), 0);
        return driver->err();
    }
};

TEST_F(NewVersionReport, AsksTheReleaseServerOncePerDayOutsideApplicationMode) {
    size_t before = catalogueRequests();
    residentRun(kNewer);
    EXPECT_EQ(catalogueRequests(), before + 1);
    EXPECT_EQ(readFile(cacheFile()), today() + "\n");
    EXPECT_THAT(readFile(dir_ / "morvane.log"), HasSubstr("\"lvl\":\"warn\""));

    std::string second = residentRun(kScanStarted);
    EXPECT_THAT(second, Not(HasSubstr("Morvane:")));
    EXPECT_THAT(second, Not(HasSubstr("Morvane este la zi")));
    EXPECT_EQ(catalogueRequests(), before + 1);

    std::filesystem::remove(cacheFile());
    residentRun(kScanStarted, {"MORVANE_APP=1"});
    EXPECT_EQ(catalogueRequests(), before + 1);
    EXPECT_FALSE(std::filesystem::exists(cacheFile()));

    server().put("version.json", "{\"driverVersion\":\"2.0.1\"}\n");
    residentRun("Morvane este la zi (versiunea 2.0.1).");
    EXPECT_EQ(readFile(cacheFile()), today() + "\n");
}

TEST_F(NewVersionReport, SlowASilentReleaseServerEndsTheReportAtItsLimit) {
    server().setFaults({{"/version.json", {{"mode", "stall"}}}});
    residentRun("Verificarea versiunii noi Morvane nu a reusit: version.json nu a putut fi "
                "descarcat: context deadline exceeded",
                {}, 60s);
    EXPECT_FALSE(std::filesystem::exists(cacheFile()));
}

} // namespace
