// The built driver's network search in a network namespace this test makes for itself: lo up,
// a tun interface carrying the private network 10.231.7.0/24, and the addresses of the test
// devices on lo. Two simulated Datecs devices listen on 10.231.7.10 and 10.231.7.20, a listener
// that never answers on 10.231.7.30. The search never runs outside that namespace: every test
// checks first that it is inside the namespace it made.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "morvane/setup/detection.h"
#include "morvane/testing/driver_fixture.h"
#include "morvane/testing/setup/detection_fixture.h"
#include "network_namespace.h"

namespace {

using namespace morvane::cli::testing;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace morvane::setup::testing::netns;

// Each test gets fresh simulators, a fresh silent listener and a default config.json, then runs
// the driver through search(). The simulators and the driver must share the namespace, since the
// 10.231.7.x addresses exist only there.
class NetworkSearch : public DriverFixture {
protected:
    void SetUp() override {
        // The first get() makes the namespace, so this comes before DriverFixture::SetUp and the
        // simulators: a child started earlier would stay in the old network. When the check fails,
        // ASSERT leaves SetUp and the test body is not run.
        std::string outside = OwnNamespace::get().notInside();
        ASSERT_EQ(outside, "") << "the network search runs only in the test's own namespace";
        DriverFixture::SetUp();
        // The position in devices_ equals the position in kDeviceHosts; state() and found() index
        // both with the same number. 3999 is the port the driver searches when the command line
        // names none.
        for (const char *host : kDeviceHosts)
            devices_.push_back(std::make_unique<Simulator>(programs().devsim, "datecs", dir_,
                                                           nullptr, Wire::Usual,
                                                           std::string(host) + ":3999"));
        silent_ = std::make_unique<morvane::setup::testing::SilentListener>(kSilentHost, 3999);
        json cfg = json::parse(*morvane::GenerateDefaultConfig());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when the next line reads it back. That text is what a test compares with to show that
        // nothing was saved.
        std::ofstream(dir_ / "config.json") << cfg.dump(2);
        configText_ = readFile(dir_ / "config.json");
    }
    void TearDown() override {
        // The peers go before the base fixture, because the simulators were given its dir_.
        silent_.reset();
        devices_.clear();
        DriverFixture::TearDown();
    }

    Finished search(std::vector<std::string> args) {
        // Checked again right before the driver runs. ASSERT cannot be used in a function that
        // returns a value, so the failure is recorded with EXPECT and the driver is not started;
        // -1 matches none of the exit codes the tests expect.
        std::string outside = OwnNamespace::get().notInside();
        EXPECT_EQ(outside, "");
        if (!outside.empty())
            return {-1, "", ""};
        args.insert(args.begin(), {"-auto-configure-device", "-conexiune=tcp"});
        return run(args);
    }

    json state(size_t device) { return devices_[device]->control({{"op", "state"}})["state"]; }
    // Model and serial number are asked from the simulator itself, so the expected answer follows
    // whatever it was set up with.
    json found(size_t device) {
        return {{"port", std::string("tcp://") + kDeviceHosts[device] + ":3999"},
                {"equipment_type", "datecs"},
                {"baud_rate", 115200},
                {"model", state(device)["modelName"]},
                {"serial_number", state(device)["serialNumber"]}};
    }

    std::vector<std::unique_ptr<Simulator>> devices_;
    std::unique_ptr<morvane::setup::testing::SilentListener> silent_;
    std::string configText_;
};

TEST_F(NetworkSearch, FindsExactlyTheTwoDevicesInOrderAndSavesNothing) {
    auto r = search({"-json"});
    // Finding two devices is neither success nor an ordinary failure: the exit code is 4, both are
    // listed and neither is saved, since the choice belongs to a person.
    EXPECT_EQ(r.code, 4) << r.err;
    json answer = json::parse(r.out);
    EXPECT_EQ(answer, json({{"ok", false},
                            {"saved", false},
                            {"devices", {found(0), found(1)}},
                            {"error", "Au fost gasite 2 case in retea. Configuratia nu a fost "
                                      "modificata."}}));
    EXPECT_THAT(r.err, HasSubstr("Cautare casa in retea: [\"10.231.7.0/24\"], port 3999, 253 "
                                 "adrese\n"));
    EXPECT_THAT(r.err, HasSubstr("Adrese cu portul 3999 deschis: [\"10.231.7.10:3999\" "
                                 "\"10.231.7.20:3999\" \"10.231.7.30:3999\"]\n"));
    EXPECT_THAT(r.err, HasSubstr("10.231.7.30:3999 nu este o casa Datecs: echipamentul nu a "
                                 "raspuns la comanda de identificare\n"));
    EXPECT_EQ(readFile(dir_ / "config.json"), configText_);

    // The listener got one empty connection from the scan and one identification command from
    // the probe; the driver closed both.
    auto seen = silent_->connectionsOnceClosed();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].received, "");
    EXPECT_EQ(seen[1].received, morvane::setup::identificationFrame("datecs"));
    for (const auto &c : seen)
        EXPECT_TRUE(c.closedByPeer);
}

// Without -json the same result is written for a person on the standard output, and the suggested
// command names the first device found.
TEST_F(NetworkSearch, APersonIsToldHowToChooseOne) {
    auto r = search({std::string("-retea=") + kNetwork});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_THAT(r.out,
                HasSubstr("Au fost gasite 2 case in retea. Configuratia nu a fost "
                          "modificata.\n  DATECS, port tcp://10.231.7.10:3999, 115200 baud, "));
    EXPECT_THAT(r.out,
                HasSubstr("\nAlegeti casa cu: morvane -verify-device=tcp://10.231.7.10:3999\n"));
}

TEST_F(NetworkSearch, ASmallerNamedNetworkWithOneDeviceSavesIt) {
    // The /28 covers .16 to .31, so its hosts are .17 to .30, 14 of them. The device on .20 and
    // the silent listener on .30 are inside, the device on .10 is not. One device remains, so it
    // is saved and the exit code is 0.
    auto r = search({"-retea=10.231.7.16/28"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Cautare casa in retea: [\"10.231.7.16/28\"], port 3999, 14 "
                                 "adrese\n"));
    EXPECT_THAT(r.out, HasSubstr("Echipament detectat si salvat: DATECS, port "
                                 "tcp://10.231.7.20:3999, 115200 baud, model "));
    json cfg = json::parse(readFile(dir_ / "config.json"));
    EXPECT_EQ(cfg["echipament"]["port"], "tcp://10.231.7.20:3999");
    EXPECT_EQ(cfg["echipament"]["tipEchipament"], "datecs");
    // The device outside the named network was not even scanned.
    EXPECT_EQ(devices_[0]->control({{"op", "stats"}})["stats"]["connects"], 0);
}

// A network the computer is not on is refused before any connection is made.
TEST_F(NetworkSearch, ANamedNetworkTheComputerIsNotOnIsNeverScanned) {
    auto r = search({"-retea=10.231.8.0/24", "-json"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(json::parse(r.out)["error"],
              "Casa nu a fost gasita in retea: Reteaua 10.231.8.0/24 nu este o retea a acestui "
              "calculator (retelele calculatorului: 10.231.7.0/24). Se poate cauta doar intr-o "
              "retea locala la care calculatorul este conectat.");
    // The peers are on the computer's real network, so no connections here also means that the
    // search did not fall back to that network after the refusal.
    EXPECT_TRUE(silent_->connections().empty());
    for (auto &device : devices_)
        EXPECT_EQ(device->control({{"op", "stats"}})["stats"]["connects"], 0);
}

} // namespace
