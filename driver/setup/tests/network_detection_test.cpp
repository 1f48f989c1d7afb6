/*
 * Checks how the network search chooses IPv4 networks and hosts, which requests it refuses, and
 * what it makes of the hosts that answer. The first tests give plain data to the helpers that
 * compute networks, hosts and addresses. The DetectFiscalDevicesTCP tests swap the global function
 * localInterfaceAddresses for a fixed list, so the result does not depend on the machine. The
 * HostProbes tests run the scan and the probes against simulators and a silent listener on
 * loopback. Error texts are compared whole, so rewording a message in the driver breaks these
 * tests.
 */
#include "morvane/setup/network_detection.h"

#include <gtest/gtest.h>

#include "devsim/frame.h"
#include "morvane/testing/setup/detection_fixture.h"

namespace morvane::setup {
namespace {

using namespace std::chrono_literals;

// The parsed form and the text come from the same string, so the two cannot disagree. An entry
// that is not IPv4 is written out by hand without a parsed address, as fe80::1 is below.
InterfaceAddress v4(const char *name, const char *address, std::optional<int> prefix) {
    return {name, parseIPv4(address), address, prefix};
}

TEST(ScanNetworks, ThePrivateIPv4NetworksOfTheInterfacesEachAtLeastASlash24) {
    struct Case {
        std::vector<InterfaceAddress> addresses;
        std::vector<std::string> networks;
    } cases[] = {
        {{v4("eth0", "192.168.5.20", 16)}, {"192.168.5.0/24"}},
        {{v4("eth0", "10.1.2.70", 26)}, {"10.1.2.64/26"}},
        {{v4("eth0", "8.8.4.4", 24), v4("eth1", "172.20.3.9", 20)}, {"172.20.3.0/24"}},
        {{v4("eth0", "192.168.1.10", 24), v4("eth0", "192.168.1.11", 24),
          v4("wlan0", "10.0.0.5", 8)},
         {"192.168.1.0/24", "10.0.0.0/24"}},
        {{v4("eth0", "192.168.1.10", std::nullopt), {"eth0", std::nullopt, "fe80::1", 64}}, {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> texts;
        for (const auto &n : scanNetworksFromAddresses(c.addresses))
            texts.push_back(n.text());
        EXPECT_EQ(texts, c.networks);
    }
}

TEST(ScanNetworks, HostsWithoutNetworkBroadcastAndOwnAddresses) {
    auto texts = [](const std::vector<IPv4> &hosts) {
        std::vector<std::string> out;
        for (const auto &h : hosts)
            out.push_back(ipv4Text(h));
        return out;
    };
    // Of the 256 addresses, .0, .255 and the own .7 are left out, which leaves 253. The gap shows
    // in the indexes: index 5 is .6 and index 6 is already .8.
    auto slash24 = networkHosts(*ParseScanNetwork("192.168.1.0/24"), {"192.168.1.7"});
    ASSERT_EQ(slash24.size(), 253u);
    EXPECT_EQ(ipv4Text(slash24.front()), "192.168.1.1");
    EXPECT_EQ(ipv4Text(slash24[5]), "192.168.1.6");
    EXPECT_EQ(ipv4Text(slash24[6]), "192.168.1.8");
    EXPECT_EQ(ipv4Text(slash24.back()), "192.168.1.254");
    // A /22 has 1024 addresses, less the network and broadcast ones. A /31 and a /32 have no such
    // pair to leave out, so every address in them is a host; subtracting two there would leave
    // nothing to scan.
    EXPECT_EQ(networkHosts(*ParseScanNetwork("10.0.0.0/22"), {}).size(), 1022u);
    EXPECT_EQ(texts(networkHosts(*ParseScanNetwork("10.0.0.6/31"), {})),
              (std::vector<std::string>{"10.0.0.6", "10.0.0.7"}));
    EXPECT_EQ(texts(networkHosts(*ParseScanNetwork("10.0.0.9/32"), {})),
              std::vector<std::string>{"10.0.0.9"});
}

// The result is "address:port" without the scheme, or an empty string when the setting is not a
// numeric IPv4 address with a port from 1 to 65535. Spaces around it and the case of "tcp" do not
// matter. A missing port is not filled in with a default, and a host name is not resolved.
TEST(ScanNetworks, TheConfiguredDeviceAddress) {
    struct Case {
        const char *port;
        const char *address;
    } cases[] = {
        {"tcp://192.168.1.50:3999", "192.168.1.50:3999"},
        {" TCP://192.168.1.50:4000 ", "192.168.1.50:4000"},
        {"tcp://192.168.1.50", ""},
        {"tcp://casa.local:3999", ""},
        {"tcp://192.168.1.50:70000", ""},
        {"tcp://192.168.1.50:0", ""},
        {"/dev/ttyUSB0", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(configuredTCPAddress(c.port), c.address) << c.port;
}

// The interfaces the search sees while the object lives, and how often it asked.
class ReplacedInterfaces {
public:
    explicit ReplacedInterfaces(std::vector<InterfaceAddress> addresses)
        : saved_(localInterfaceAddresses) {
        // The replacement counts through `this`, so it must not be called after the object is
        // gone; the destructor puts the saved function back. saved_ is filled in the initialiser
        // list, before this assignment, or the real function would be lost.
        localInterfaceAddresses = [this, addresses] {
            ++asked;
            return Result<std::vector<InterfaceAddress>>(addresses);
        };
    }
    ~ReplacedInterfaces() { localInterfaceAddresses = saved_; }
    int asked = 0;

private:
    std::function<Result<std::vector<InterfaceAddress>>()> saved_;
};

// Every case fails before a single connection is made.
TEST(DetectFiscalDevicesTCP, RefusalsBeforeAnyConnection) {
    ReplacedInterfaces interfaces({v4("eth0", "192.168.1.10", 24), v4("eth1", "8.8.8.1", 24)});
    struct Case {
        std::string network;
        int port;
        const char *error;
    } cases[] = {
        {"", 70000, "Portul TCP 70000 nu este valid."},
        {"", -1, "Portul TCP -1 nu este valid."},
        {"8.8.8.0/24", 0,
         "Reteaua 8.8.8.0/24 nu este o retea locala. Se pot cauta doar retele private (10.x, "
         "172.16-31.x, 192.168.x)."},
        {"192.168.7.0/24", 0,
         "Reteaua 192.168.7.0/24 nu este o retea a acestui calculator (retelele calculatorului: "
         "192.168.1.0/24, 8.8.8.0/24). Se poate cauta doar intr-o retea locala la care "
         "calculatorul este conectat."},
        {"10.0.0.0/21", 0,
         "Reteaua 10.0.0.0/21 este prea mare. Se pot cauta cel mult 1.024 de adrese (/22)."},
    };
    for (const auto &c : cases) {
        auto found = DetectFiscalDevicesTCP(Context::Background(), {c.network, c.port});
        ASSERT_FALSE(found.ok()) << c.network;
        EXPECT_EQ(found.error().text(), c.error);
    }
    // Five calls less the two stopped at the port give three reads in total.
    EXPECT_EQ(interfaces.asked, 3) << "a bad port is refused before the interfaces are read";
}

// With no network named, the search has to choose from the computer's own addresses. A public one
// alone leaves nothing to scan, and that is an error that tells the person to type the address,
// not an empty success.
TEST(DetectFiscalDevicesTCP, AComputerWithoutAPrivateNetwork) {
    ReplacedInterfaces interfaces({v4("eth0", "8.8.8.1", 24)});
    auto found = DetectFiscalDevicesTCP(Context::Background(), {});
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().text(),
              "Calculatorul nu este conectat la o retea locala (IPv4 privat). Introduceti manual "
              "adresa IP a casei.");
}

// Simulated devices and listeners on loopback addresses (127.0.0.x), one port for all.
class HostProbes : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, and address() gives that port as text. The
        // other two peers then bind the same number on their own loopback addresses, because a
        // search takes one port for all its hosts.
        first_ = testing::simulatorOnTcp("127.0.0.30:0");
        port_ = std::stoi(first_->address());
        second_ = testing::simulatorOnTcp("127.0.0.4:" + std::to_string(port_));
        silent_ = std::make_unique<testing::SilentListener>("127.0.0.12", port_);
    }
    // The parse result is dereferenced unchecked, so the texts must be valid IPv4 addresses.
    std::vector<IPv4> hosts(std::initializer_list<const char *> texts) {
        std::vector<IPv4> out;
        for (const char *t : texts)
            out.push_back(*parseIPv4(t));
        return out;
    }
    std::string address(const char *host) {
        return std::string(host) + ":" + std::to_string(port_);
    }

    std::unique_ptr<devsim::Server> first_, second_;
    std::unique_ptr<testing::SilentListener> silent_;
    int port_ = 0;
    std::vector<std::string> log_;
    NetworkDetectionOptions options_{"", 0, "",
                                     [this](const std::string &l) { log_.push_back(l); }};
};

TEST_F(HostProbes, OpenHostsAreProbedInAscendingOrderAndOnlyDevicesAreReturned) {
    auto found = detectFiscalDevicesOnHosts(
        Context::Background(), hosts({"127.0.0.30", "127.0.0.4", "127.0.0.12", "127.0.0.77"}),
        port_, options_);
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].Port, "tcp://" + address("127.0.0.4"));
    EXPECT_EQ((*found)[1].Port, "tcp://" + address("127.0.0.30"));
    EXPECT_EQ((*found)[0].BaudRate, 115200u);
    EXPECT_EQ((*found)[0].EquipmentType, "datecs");
    ASSERT_GE(log_.size(), 4u);
    EXPECT_EQ(log_[0], "Adrese cu portul " + std::to_string(port_) + " deschis: [\"" +
                           address("127.0.0.4") + "\" \"" + address("127.0.0.12") + "\" \"" +
                           address("127.0.0.30") + "\"]");
    EXPECT_EQ(log_[2], address("127.0.0.12") +
                           " nu este o casa Datecs: echipamentul nu a raspuns la comanda de "
                           "identificare");

    // The scan sent nothing; the probe sent the identification command alone; both closed.
    auto seen = silent_->connectionsOnceClosed();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].received, "");
    EXPECT_EQ(seen[1].received, identificationFrame("datecs"));
    for (const auto &c : seen)
        EXPECT_TRUE(c.closedByPeer);
}

// The configured device is left out of the scan and probed last, under the device lock.
TEST_F(HostProbes, TheConfiguredDeviceIsProbedLastAndOnlyUnderTheLock) {
    auto saved = lockDeviceForProbe;
    std::vector<Duration> waits;
    bool free = true;
    // The replacement returns a release function and whether the lock was obtained. `free` is
    // captured by reference, so changing it later in the test makes the same replacement refuse
    // the lock.
    lockDeviceForProbe = [&](const Context &, Duration limit) {
        waits.push_back(limit);
        return std::make_pair(std::function<Status()>([] { return okStatus(); }), free);
    };
    options_.ConfiguredPort = "tcp://" + address("127.0.0.4");
    auto all = hosts({"127.0.0.4", "127.0.0.30"});
    auto found = detectFiscalDevicesOnHosts(Context::Background(), all, port_, options_);
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].Port, "tcp://" + address("127.0.0.30"));
    EXPECT_EQ((*found)[1].Port, "tcp://" + address("127.0.0.4"));
    // A single wait of three seconds was asked for, although two devices were probed: the other
    // one needs no lock.
    EXPECT_EQ(waits, std::vector<Duration>{Duration(3s)});
    EXPECT_EQ(second_->stats()["connects"], 1) << "the configured device is never scanned";

    // Without the lock the configured device is passed over, and the search still succeeds with
    // what it found elsewhere.
    free = false;
    found = detectFiscalDevicesOnHosts(Context::Background(), all, port_, options_);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].Port, "tcp://" + address("127.0.0.30"));

    // Now the busy device is the only candidate. Nothing else was found, so the search fails and
    // says why, rather than reporting that no device exists.
    found =
        detectFiscalDevicesOnHosts(Context::Background(), hosts({"127.0.0.4"}), port_, options_);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().text(),
              "Casa configurata (" + address("127.0.0.4") +
                  ") este ocupata de driverul pornit si nu a putut fi identificata. Asteptati "
                  "terminarea operatiei in curs sau opriti driverul, apoi incercati din nou.");
    // Still the one connection of the first search: neither search without the lock touched the
    // device.
    EXPECT_EQ(second_->stats()["connects"], 1);
    lockDeviceForProbe = saved;
}

// The context is cancelled before the call, so no connection may be opened even though a device is
// listening. Time-out and cancellation share one message.
TEST_F(HostProbes, AnEndedSearchReturnsNothingFound) {
    Context ended = Context::WithCancel(Context::Background());
    ended.cancel();
    auto found = detectFiscalDevicesOnHosts(ended, hosts({"127.0.0.4"}), port_, options_);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().text(), "Cautarea in retea a depasit timpul maxim sau a fost oprita.");
    EXPECT_EQ(second_->stats()["connects"], 0);
}

TEST(ProbeTCPFiscalDevice, ANakIsNoDevice) {
    auto sim = testing::simulatorOnTcp();
    // Command 90 is the identification command, so the simulator refuses exactly what the probe
    // sends. A refusal has its own message, distinct from the one for a device that stays silent.
    ASSERT_TRUE(sim->addFault({{"kind", "nak"}, {"cmd", 90}}).ok());
    auto device = probeTCPFiscalDevice(Context::Background(), "127.0.0.1:" + sim->address(), {});
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().text(), "echipamentul a respins comanda de identificare (NAK 0x15)");
}

} // namespace
} // namespace morvane::setup
