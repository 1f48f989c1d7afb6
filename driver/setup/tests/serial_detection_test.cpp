// The serial search against the device simulator on pseudo-terminals, with the port list
// replaced: silent ports, ports that answer noise, and devices at their own line speed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/setup/detection.h"
#include "morvane/testing/setup/detection_fixture.h"

namespace morvane::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::PtyPeer;
using testing::ReplacedPorts;
using testing::simulatorOnPty;
using ::testing::StartsWith;

class SerialSearch : public ::testing::Test {
protected:
    std::string port(const std::string &name) { return dir_ / name; }

    // The callbacks append to the fixture's lists, so options made twice in one test keep adding
    // to the same log. The object must be used while the fixture lives.
    DeviceDetectionOptions options(std::chrono::milliseconds probeLimit) {
        DeviceDetectionOptions o;
        o.InfoLog = [this](const std::string &line) { info_.push_back(line); };
        o.DebugLog = [this](const std::string &line) { debug_.push_back(line); };
        o.SerialProbeLimit = probeLimit;
        return o;
    }

    // The attempt lines ("Incercare n/m ..."), without the opening lines.
    std::vector<std::string> outcomes() const {
        // Picks the lines that report how an attempt ended, by the words for failed and succeeded.
        // Index i is therefore attempt i + 1 of a single search.
        std::vector<std::string> out;
        for (const auto &line : info_)
            if (line.find(" esuata dupa ") != std::string::npos ||
                line.find(" reusita dupa ") != std::string::npos)
                out.push_back(line);
        return out;
    }

    testing::TempDir dir_;
    std::vector<std::string> info_, debug_;
};

TEST_F(SerialSearch, EveryPortAtEverySpeedForEachTypeUntilOneAnswers) {
    PtyPeer silent(port("ttyA0"), PtyPeer::Silent);
    PtyPeer noise(port("ttyB0"), PtyPeer::Noise);
    auto datecs = simulatorOnPty(devsim::Family::Datecs, port("ttyC0"), 115200);
    // Given out of order on purpose: the search sorts the ports, so ttyA0 comes first. Three
    // ports, two types and three speeds make the 18 combinations.
    ReplacedPorts ports({port("ttyC0"), port("ttyA0"), port("ttyB0")});

    // A short limit keeps the three attempts on the silent port cheap.
    auto device = DetectFiscalDevice(Context::Background(), options(100ms));
    ASSERT_TRUE(device.ok()) << device.error().text();
    auto state = datecs->state();
    EXPECT_EQ(*device, (DetectedDevice{port("ttyC0"), "datecs", 115200, state["modelName"],
                                       state["serialNumber"]}));

    const std::string quoted =
        "[\"" + port("ttyA0") + "\" \"" + port("ttyB0") + "\" \"" + port("ttyC0") + "\"]";
    EXPECT_EQ(info_[0], "Porturi seriale disponibile (3): " + quoted);
    EXPECT_EQ(info_[1], "Ordine testare: porturi=" + quoted +
                            ", tipuri=[\"datecs\" \"daisy\"], baud=[115200 57600 9600], "
                            "combinatii=18");
    EXPECT_EQ(info_[2],
              "Incercare 1/18: deschidere port=\"" + port("ttyA0") + "\", tip=datecs, baud=115200");
    auto done = outcomes();
    // Type is the outermost loop, then port, then speed. Attempts 1 to 3 meet silence on ttyA0, 4
    // to 6 meet noise on ttyB0, and the seventh finds the device on ttyC0 at the first speed,
    // which ends the search with eleven combinations untried.
    ASSERT_EQ(done.size(), 7u);
    const int speeds[] = {115200, 57600, 9600};
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(done[i], StartsWith("Incercare " + std::to_string(i + 1) + "/18 esuata dupa "));
        EXPECT_THAT(done[i], EndsWith(": echipamentul nu a raspuns la comanda de identificare"));
        EXPECT_THAT(done[i + 3],
                    EndsWith(": raspuns serial necunoscut: primul octet este 0x7F, asteptat 0x01"));
        // Two opening lines come first, then two lines per attempt, one when it opens the port and
        // one when it ends. The first attempt on ttyB0, number 4, therefore opens at index 2 + 2 *
        // 3 = 8.
        EXPECT_THAT(info_[2 + 2 * (i + 3)], HasSubstr("baud=" + std::to_string(speeds[i])));
    }
    EXPECT_THAT(done[6], StartsWith("Incercare 7/18 reusita dupa "));
    EXPECT_THAT(done[6], EndsWith(": model=\"" + device->Model + "\", serie=\"" +
                                  device->SerialNumber + "\""));

    EXPECT_THAT(debug_.front(), StartsWith("Configuratie primita: port preferat=\"\""));
    // Entry 0 is the configuration, then each attempt adds what it sent and what it received; an
    // empty answer is shown as <gol>.
    EXPECT_EQ(debug_[1], "TX port=\"" + port("ttyA0") +
                             "\", tip=datecs, baud=115200, bytes=01 30 30 32 3B 21 30 30 35 3A 09 "
                             "05 30 31 3C 3B 03");
    EXPECT_EQ(debug_[2], "RX port=\"" + port("ttyA0") + "\", tip=datecs, baud=115200, bytes=<gol>");

    // The device heard the identification command once, and nothing else.
    std::vector<std::string> heard;
    for (const auto &e : datecs->log())
        if (e["ev"] == "rx")
            heard.push_back(e["hex"]);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(datecs->stats()["executed"], 1);
}

// A Daisy device at 9600 baud on the second of two ports: Datecs is tried everywhere first,
// then Daisy at each speed; the device hears only the last attempt. Its answer at 9600 takes
// its wire time, so the probe keeps its real limit here.
TEST_F(SerialSearch, ADaisyAt9600OnTheSecondPortIsFoundAtTheLastAttempt) {
    // The other port answers noise, so attempts there fail as soon as a byte arrives and do not
    // use up the long limit.
    PtyPeer noise(port("ttyA0"), PtyPeer::Noise);
    auto daisy = simulatorOnPty(devsim::Family::Daisy, port("ttyB0"), 9600);
    ReplacedPorts ports({port("ttyA0"), port("ttyB0")});

    auto device = DetectFiscalDevice(Context::Background(), options(kSerialProbeLimit));
    ASSERT_TRUE(device.ok()) << device.error().text();
    EXPECT_EQ(device->Port, port("ttyB0"));
    EXPECT_EQ(device->EquipmentType, "daisy");
    EXPECT_EQ(device->BaudRate, 9600u);
    EXPECT_EQ(device->SerialNumber, daisy->state()["serialNumber"]);
    EXPECT_THAT(info_[1], EndsWith("combinatii=12"));
    auto done = outcomes();
    // Two ports, two types and three speeds: six Datecs attempts, three Daisy ones on ttyA0, then
    // 115200, 57600 and 9600 on ttyB0. The device is the very last combination.
    ASSERT_EQ(done.size(), 12u);
    EXPECT_THAT(done[11], StartsWith("Incercare 12/12 reusita dupa "));
    EXPECT_EQ(daisy->stats()["executed"], 1);
}

TEST_F(SerialSearch, ThePreferredPortIsTriedFirst) {
    // With speed 0 the simulator answers at the first speed tried, so the number of attempts
    // depends on the order of the ports alone.
    auto first = simulatorOnPty(devsim::Family::Datecs, port("ttyA0"), 0);
    auto preferred = simulatorOnPty(devsim::Family::Datecs, port("ttyB0"), 0);
    ReplacedPorts ports({port("ttyA0"), port("ttyB0")});
    // The preferred port answers its first probe: the limit only needs to outlast a loaded machine.
    auto o = options(2s);
    // The spaces show that the setting is trimmed before it is matched with the port list.
    o.PreferredPort = " " + port("ttyB0") + " ";
    auto device = DetectFiscalDevice(Context::Background(), o);
    ASSERT_TRUE(device.ok()) << device.error().text();
    EXPECT_EQ(device->Port, port("ttyB0"));
    EXPECT_EQ(outcomes().size(), 1u);
    // ttyA0 sorts first, yet it was never opened: the preferred port is moved to the front and its
    // answer ends the search.
    EXPECT_EQ(first->stats()["connects"], 0);
}

TEST_F(SerialSearch, WhenNothingAnswers) {
    PtyPeer silent(port("ttyA0"), PtyPeer::Silent);
    {
        // ttyMissing is listed but does not exist. Attempts 1 to 3 go to ttyA0, so the fourth
        // outcome is the first one for the missing port; the search carries on past it to the
        // twelfth.
        ReplacedPorts ports({port("ttyA0"), port("ttyMissing")});
        auto device = DetectFiscalDevice(Context::Background(), options(50ms));
        ASSERT_FALSE(device.ok());
        EXPECT_EQ(device.error().text(), "Nu a fost identificat niciun echipament Datecs sau Daisy "
                                         "pe porturile disponibile.");
        EXPECT_EQ(info_.back(), "Toate cele 12 combinatii au fost testate fara raspuns valid");
        // A port that cannot be opened only fails its attempt, with the innermost cause.
        EXPECT_THAT(outcomes()[3], EndsWith(": no such file or directory"));
    }
    {
        // An empty port list has its own message, so a person can tell a missing cable from a
        // device that does not answer.
        ReplacedPorts ports(std::vector<std::string>{});
        auto device = DetectFiscalDevice(Context::Background(), options(50ms));
        ASSERT_FALSE(device.ok());
        EXPECT_EQ(device.error().text(), "Nu a fost gasit niciun port serial disponibil.");
    }
    {
        // When the list itself cannot be read, the cause is kept in both the error and the log,
        // and is not mistaken for an empty list.
        ReplacedPorts ports([] { return Result<std::vector<std::string>>(Error("no sysfs")); });
        auto device = DetectFiscalDevice(Context::Background(), options(50ms));
        ASSERT_FALSE(device.ok());
        EXPECT_EQ(device.error().text(), "porturile seriale nu au putut fi enumerate: no sysfs");
        EXPECT_EQ(info_.back(), "Enumerarea porturilor seriale a esuat: no sysfs");
    }
}

TEST_F(SerialSearch, AnEndedContextStopsBeforeTheNextAttempt) {
    auto datecs = simulatorOnPty(devsim::Family::Datecs, port("ttyA0"), 0);
    ReplacedPorts ports({port("ttyA0")});
    Context ended = Context::WithCancel(Context::Background());
    // Cancelled before the call, so the check ahead of the first of the six combinations stops the
    // search. The person gets advice, while the log keeps the cause, "context canceled".
    ended.cancel();
    auto device = DetectFiscalDevice(ended, options(50ms));
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().text(),
              "Detectarea a depasit timpul maxim. Selectati portul manual sau incercati din nou.");
    EXPECT_EQ(info_.back(), "Detectarea s-a oprit inainte de incercarea 1/6: context canceled");
    EXPECT_EQ(datecs->stats()["connects"], 0);
}

TEST_F(SerialSearch, VerifyingASerialPortIsOneProbeAtTheGivenTypeAndSpeed) {
    auto daisy = simulatorOnPty(devsim::Family::Daisy, port("ttyA0"), 9600);
    // The port is used as given, without the port list. "Daisy" is accepted in any case shown here
    // and comes back in lower case.
    auto found = VerifyFiscalDevice(Context::Background(), {port("ttyA0"), "Daisy", 9600});
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(found->EquipmentType, "daisy");
    // The device is there, but the wrong speed fails: verification does not go on to other speeds
    // as the search does.
    auto wrongSpeed = VerifyFiscalDevice(Context::Background(), {port("ttyA0"), "daisy", 115200});
    ASSERT_FALSE(wrongSpeed.ok());
    EXPECT_EQ(wrongSpeed.error().text(), "citirea raspunsului serial a esuat: echipamentul nu a "
                                         "raspuns la comanda de identificare");
}

// Turns a logged duration into milliseconds. "ms" is tested first because it also ends in "s"; the
// rest is read as seconds, so "1.5s" gives 1500.
double millisOf(const std::string &duration) {
    if (duration.ends_with("ms"))
        return std::stod(duration.substr(0, duration.size() - 2));
    return std::stod(duration.substr(0, duration.size() - 1)) * 1000;
}

// The real wait of one probe on a port where nobody answers.
TEST_F(SerialSearch, SlowASilentPortCostsEachAttemptTheWholeProbeLimit) {
    PtyPeer silent(port("ttyA0"), PtyPeer::Silent);
    ReplacedPorts ports({port("ttyA0")});
    auto device = DetectFiscalDevice(Context::Background(), options(kSerialProbeLimit));
    ASSERT_FALSE(device.ok());
    auto done = outcomes();
    // One port, two types and three speeds.
    ASSERT_EQ(done.size(), 6u);
    for (const auto &line : done) {
        // " dupa " is six characters long, so `from` is where the duration starts; it ends at the
        // next colon, before the reason.
        auto from = line.find(" dupa ") + 6;
        auto took = line.substr(from, line.find(':', from) - from);
        // Only a lower bound, since a loaded machine may take longer. A shorter time would mean
        // that the probe gave up on a slow device too early.
        EXPECT_GE(millisOf(took), 400) << line;
    }
}

} // namespace
} // namespace morvane::setup
