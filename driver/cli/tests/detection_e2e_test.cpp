// The built driver's detection runs and port list against the device simulator executable: the
// verification of a serial port or a TCP address, the device lock, a broken config.json and a
// first run. No search here touches the computer's own serial ports or network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "morvane/testing/driver_fixture.h"
#include "morvane/util/lock_file.h"

namespace {

using namespace morvane::cli::testing;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback port that accepts connections and never answers.
class SilentPeer {
public:
    // Binding to port 0, left by the zeroed address, lets the system choose a free port, which
    // getsockname then reads back.
    SilentPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // accept() is never called. The system completes connections into the listen backlog by
        // itself, so a client connects and then waits for an answer that does not come.
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 4) != 0)
            throw std::runtime_error("listen");
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentPeer() { close(fd_); }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs the driver program in the fixture's folder dir_ and compares its exit code, its two output
// streams and the files it leaves there.
class Detection : public DriverFixture {
protected:
    // A Datecs device at 115200 baud on a pseudo-terminal, and a config.json that names it.
    void datecsOnPty() {
        // The simulator has to run before configure(), because the configuration names its port.
        sim_ = std::make_unique<Simulator>(programs().devsim, "datecs", dir_, nullptr, Wire::Pty,
                                           "127.0.0.1:0", 115200);
        configure();
    }
    json config() { return json::parse(readFile(dir_ / "config.json")); }
    // Builds the expected description from the simulator's own state, so model and serial number
    // are not fixed in the tests. The speed is fixed at 115200, which fits only a device started
    // by datecsOnPty().
    std::string described() {
        json state = sim_->control({{"op", "state"}})["state"];
        return "DATECS, port " + sim_->port() + ", 115200 baud, model " +
               std::string(state["modelName"]) + ", seria " + std::string(state["serialNumber"]);
    }
};

TEST_F(Detection, VerifyingAGoodSerialPortSavesTheDevice) {
    datecsOnPty();
    json before = config();
    // A different speed is stored first, so finding 115200 afterwards proves that the verified
    // settings were written. The temporary stream closes at the end of its statement, before the
    // driver reads the file.
    before["echipament"]["baudRate"] = 9600;
    std::ofstream(dir_ / "config.json") << before.dump(2);
    auto r = run({"-verify-device=" + sim_->port(), "-viteza=115200"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Se verifica echipamentul de pe " + sim_->port() +
                         "...\nEchipament verificat si salvat: " + described() + "\n");
    EXPECT_EQ(config()["echipament"]["baudRate"], 115200);
    EXPECT_EQ(config()["echipament"]["port"], sim_->port());
}

TEST_F(Detection, VerifyingWithTheWrongDeviceTypeFailsAndChangesNothing) {
    datecsOnPty();
    const std::string before = readFile(dir_ / "config.json");
    // A Datecs device is asked in the Daisy protocol. It answers with a NAK, so the error reports
    // a refusal and not silence.
    auto r = run({"-verify-device=" + sim_->port(), "-tip=daisy"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "Echipamentul nu a raspuns pe " + sim_->port() +
                         ": citirea raspunsului serial a esuat: echipamentul a respins comanda de "
                         "identificare (NAK 0x15)\n");
    // Compares the file's exact text, so even a rewrite with the same values in another layout
    // would fail.
    EXPECT_EQ(readFile(dir_ / "config.json"), before);
    // The simulator counted no executed command, so the failed identification had no effect on the
    // device.
    EXPECT_EQ(sim_->control({{"op", "stats"}})["stats"]["executed"], 0);
}

TEST_F(Detection, VerifyingAClosedTcpPortFailsWithTheConnectionError) {
    configure();
    // Borrows a free port number from a SilentPeer and closes it at the end of the scope, so
    // nothing listens there and the connection is refused at once.
    int closedPort;
    {
        SilentPeer gone;
        closedPort = gone.port();
    }
    auto r = run({"-verify-device=127.0.0.1:" + std::to_string(closedPort), "-json"});
    EXPECT_EQ(r.code, 2);
    json answer = json::parse(r.out);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["saved"], false);
    EXPECT_EQ(answer["error"],
              "Echipamentul nu a raspuns pe tcp://127.0.0.1:" + std::to_string(closedPort) +
                  ": problema deschidere port TCP: dial tcp 127.0.0.1:" +
                  std::to_string(closedPort) + ": connect: connection refused");
    EXPECT_EQ(r.err, "Se verifica echipamentul de pe tcp://127.0.0.1:" +
                         std::to_string(closedPort) + "...\n");
}

TEST_F(Detection, ADriverHoldingTheDeviceLockMakesDetectionFailAtOnce) {
    datecsOnPty();
    // The test process holds the lock file in the driver's working folder while the driver runs as
    // a second process.
    morvane::LockFile held((dir_ / "morvane.lock").string());
    ASSERT_TRUE(*held.tryLock());
    auto r = run({"-verify-device=" + sim_->port()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "Casa de marcat este folosita de alt driver Morvane pornit pe acest "
                     "calculator. Opriti-l inainte de a rula comanda sau trimiteti comanda din "
                     "Cloud.\n");
    // No connection reached the simulator, so the lock is taken before the port is opened.
    EXPECT_EQ(sim_->control({{"op", "stats"}})["stats"]["connects"], 0);
}

TEST_F(Detection, ABrokenConfigurationIsAJsonFailureOnlyWithJson) {
    // Cut-off JSON that cannot be parsed. With -json this is a failure with code 2; without it the
    // same file gives a plain message on standard output and code 0.
    std::ofstream(dir_ / "config.json") << "{\"echipament\": ";
    auto machine = run({"-auto-configure-device", "-json"});
    EXPECT_EQ(machine.code, 2);
    json answer = json::parse(machine.out);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_THAT(std::string(answer["error"]),
                StartsWith("Fisierul de configuratie este invalid: "));
    auto person = run({"-auto-configure-device"});
    EXPECT_EQ(person.code, 0);
    EXPECT_EQ(person.out,
              "Fisierul de configuratie este invalid. Stergeti fisierul existent pentru "
              "a se genera altul nou.\n");

    // This file parses but names an unknown device type, so it fails in validation with a
    // different message from the one for broken JSON.
    configure({{"echipament", {{"tipEchipament", "epson"}}}});
    auto invalid = run({"-verify-device=COM3", "-json"});
    EXPECT_EQ(invalid.code, 2);
    EXPECT_THAT(std::string(json::parse(invalid.out)["error"]),
                StartsWith("Fisierul de configurare nu este valid: "));
}

TEST_F(Detection, AFirstRunVerificationWithoutSavingLeavesTheFirstRunConfiguration) {
    // configure() is not called, so the driver starts without a configuration from the test.
    // Application mode is set because -faraSalvare is refused as undefined outside it.
    sim_ = std::make_unique<Simulator>(programs().devsim, "datecs", dir_, nullptr, Wire::Pty);
    auto r = run({"-verify-device=" + sim_->port(), "-faraSalvare", "-json"}, {"MORVANE_APP=1"});
    EXPECT_EQ(r.code, 0) << r.err;
    json answer = json::parse(r.out);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["saved"], false);
    EXPECT_EQ(answer["device"]["port"], sim_->port());
    // A saved detection removes initialSetup, so its presence shows that the first run is still
    // pending.
    EXPECT_TRUE(config().contains("initialSetup"));
}

TEST_F(Detection, ThePortListNamesTheConfiguredPort) {
    // The port does not have to exist: configured_port repeats the configuration and is
    // independent of the ports found. Those depend on the computer, so only their being an array
    // is checked.
    configure({{"echipament", {{"port", "/dev/ttyUSB7"}}}});
    auto r = run({"-ports", "-json"});
    EXPECT_EQ(r.code, 0) << r.err;
    json answer = json::parse(r.out);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_TRUE(answer["ports"].is_array());
    EXPECT_EQ(answer["configured_port"], "/dev/ttyUSB7");
    // Listing ports must not leave a log file behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "morvane.log"));
}

// A peer that accepts the connection and never answers holds the verification no longer than
// its 20 s limit.
TEST_F(Detection, SlowVerifyingASilentTcpPeerEndsAtTheTimeLimit) {
    configure();
    SilentPeer silent;
    // The connection itself succeeds through the listen backlog, so the run ends by its deadline
    // and not by a refused connection. This takes the full limit, hence the Slow in the test's
    // name.
    auto r = run({"-verify-device=" + silent.address()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "Echipamentul nu a raspuns pe " + silent.address() + ": context deadline exceeded\n");
}

} // namespace
