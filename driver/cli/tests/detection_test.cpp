// The command-line detection runs in this process, with the serial port list replaced by the
// device simulator on pseudo-terminals: what they print, answer and save.
#include "morvane/cli/detection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "morvane/cli/machine.h"
#include "morvane/device/device_lock.h"
#include "morvane/testing/setup/detection_fixture.h"
#include "morvane/util/lock_file.h"
#include "test_support.h"

namespace morvane::cli {
namespace {

using nlohmann::json;
using setup::testing::ReplacedPorts;
using setup::testing::simulatorOnPty;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::RecordingConsole;
using ::testing::StartsWith;

// Reads in binary mode, so comparing two results compares the exact bytes of the file.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parses arguments without the checks of HandleCommandLine, so an option like -faraSalvare can be
// used here without application mode.
OptionValues options(std::vector<std::string> args) {
    CommandLine commandLine;
    auto status = commandLine.parse(std::move(args));
    EXPECT_TRUE(status.ok()) << status.error().text();
    return commandLine.values();
}

// A working folder of its own with a first-run config.json, for the length of a test.
class DetectionRun : public ::testing::Test {
protected:
    // The current folder belongs to the whole process, so the old one is remembered here and
    // restored in TearDown, which runs before dir_ is destroyed. The relative name config.json
    // depends on this change.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        writeConfig([](json &) {});
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    // Each call starts again from a newly generated first-run configuration, so changes made by an
    // earlier call are lost.
    void writeConfig(const std::function<void(json &)> &change) {
        json cfg = json::parse(*GenerateInitialSetupConfig());
        change(cfg);
        std::ofstream("config.json") << cfg.dump(2);
    }

    // Does one detection run from options to exit code. The configuration is read from the file
    // again each time, so a second run in a test sees what the first one saved.
    int run(std::vector<std::string> args) {
        auto loaded = LoadConfiguration("config.json");
        EXPECT_TRUE(loaded.ok());
        cfg_ = *loaded;
        EXPECT_TRUE(cfg_.ValidateConfig().ok());
        OptionValues v = options(std::move(args));
        // The report decides from these two flags whether to answer in JSON and whether to save,
        // and writes to the recording console.
        DetectionReport report(v.json, v.faraSalvare, console_);
        return runDeviceDetection(&cfg_, "config.json", report, v, limits_);
    }

    // A path in the test's own folder under which a pseudo-terminal is placed, so names like
    // ttyUSB0 never mean a real port.
    std::string port(const std::string &name) { return dir_ / name; }

    setup::testing::TempDir dir_;
    std::filesystem::path previous_;
    Config cfg_;
    // Collects the output of all runs in a test. Tests that compare exact text after a second run
    // clear its writes first.
    RecordingConsole console_;
    // Handed over by run(). Tests whose peer is slow or silent change serialProbe before they call
    // it.
    DetectionLimits limits_{std::chrono::seconds(20), std::chrono::milliseconds(150)};
};

TEST_F(DetectionRun, ASerialSearchSavesTheDeviceAndEndsTheFirstRun) {
    writeConfig([](json &cfg) {
        // A network device configured before: not a serial port to prefer.
        cfg["echipament"]["port"] = "tcp://192.168.1.50:3999";
        cfg["echipament"]["baudRate"] = 9600;
        cfg["versiune"] = 11;
    });
    // Taken after the changes above and before the run, as the base for the expected file.
    const std::string before = readFile("config.json");
    auto sim = simulatorOnPty(devsim::Family::Datecs, port("ttyUSB0"), 115200);
    // Stands in for the computer's port list until it goes out of scope, so the search sees
    // exactly this one port.
    ReplacedPorts ports({port("ttyUSB0")});

    EXPECT_EQ(run({"-auto-configure-device"}), 0);
    auto state = sim->state();
    const std::string described = "DATECS, port " + port("ttyUSB0") + ", 115200 baud, model " +
                                  std::string(state["modelName"]) + ", seria " +
                                  std::string(state["serialNumber"]);
    std::string out = console_.outText();
    // Only the start and the end are fixed; the progress lines between them may change without
    // breaking the test.
    EXPECT_THAT(out, StartsWith("Se cauta echipamentul fiscal pe porturile USB/COM...\n"
                                "Porturi seriale disponibile (1): [\"" +
                                port("ttyUSB0") + "\"]\n"));
    EXPECT_THAT(out, EndsWith("Echipament detectat si salvat: " + described + "\n"));
    EXPECT_EQ(console_.errText(), "");

    json saved = json::parse(readFile("config.json"));
    // The expected file is the old one with the three device fields replaced and initialSetup
    // removed. Comparing whole documents catches a field that the save drops or adds, while key
    // order does not matter.
    json expected = json::parse(before);
    expected["echipament"]["port"] = port("ttyUSB0");
    expected["echipament"]["tipEchipament"] = "datecs";
    expected["echipament"]["baudRate"] = 115200;
    expected.erase("initialSetup");
    EXPECT_EQ(saved, expected) << "every other field, the version too, stays as it was";
    struct stat st {};
    ASSERT_EQ(stat("config.json", &st), 0);
    // The mask drops the file type bits. 0600 leaves the saved file readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DetectionRun, WithJsonStandardOutputCarriesOneAnswerAndNothingIsSavedWithoutSaving) {
    const std::string before = readFile("config.json");
    auto sim = simulatorOnPty(devsim::Family::Datecs, port("ttyUSB0"), 0);
    ReplacedPorts ports({port("ttyUSB0")});

    EXPECT_EQ(run({"-auto-configure-device", "-json", "-faraSalvare"}), 0);
    auto state = sim->state();
    // Compared as text and not as parsed JSON, because field order and the two-space indent are
    // part of what is checked.
    EXPECT_EQ(console_.outText(), "{\n"
                                  "  \"ok\": true,\n"
                                  "  \"saved\": false,\n"
                                  "  \"device\": {\n"
                                  "    \"port\": \"" +
                                      port("ttyUSB0") +
                                      "\",\n"
                                      "    \"equipment_type\": \"datecs\",\n"
                                      "    \"baud_rate\": 115200,\n"
                                      "    \"model\": \"" +
                                      std::string(state["modelName"]) +
                                      "\",\n"
                                      "    \"serial_number\": \"" +
                                      std::string(state["serialNumber"]) +
                                      "\"\n"
                                      "  }\n"
                                      "}\n");
    // Progress goes to standard error here, so that standard output stays a single JSON document.
    EXPECT_THAT(console_.errText(),
                StartsWith("Se cauta echipamentul fiscal pe porturile USB/COM...\n"));
    // The file is unchanged to the byte, so initialSetup is still in it as well.
    EXPECT_EQ(readFile("config.json"), before);
}

TEST_F(DetectionRun, FailuresAnswerWithTheirReasonAndExitCodeTwo) {
    // The vector type is spelled out because ReplacedPorts can also be built from a function, and
    // empty braces alone would not say which is meant.
    ReplacedPorts none(std::vector<std::string>{});
    EXPECT_EQ(run({"-auto-configure-device", "-json"}), 2);
    EXPECT_EQ(console_.outText(), "{\n  \"ok\": false,\n  \"saved\": false,\n  \"error\": "
                                  "\"Echipamentul fiscal nu a putut fi detectat: Nu a fost gasit "
                                  "niciun port serial disponibil.\"\n}\n");

    console_.writes.clear();
    // A host name is refused: the address part must be an IP address. This is a plain run, so the
    // reason goes to standard error and standard output stays empty.
    EXPECT_EQ(run({"-verify-device=tcp://casa.local:3999"}), 2);
    EXPECT_EQ(console_.errText(), "adresa \"tcp://casa.local:3999\" nu este valida: adresa de IP "
                                  "nu este scrisa in format corect\n");
    EXPECT_EQ(console_.outText(), "");

    console_.writes.clear();
    OptionValues v = options({"-auto-configure-device"});
    DetectionReport report(false, false, console_);
    // Called directly because run() always passes a configuration. A null one must give a message
    // and code 2 and not be dereferenced. The limits are left to their default.
    EXPECT_EQ(runDeviceDetection(nullptr, "config.json", report, v), 2);
    EXPECT_EQ(console_.errText(), "Configuratia echipamentului nu este disponibila.\n");
}

TEST_F(DetectionRun, AnotherHolderOfTheDeviceLockMakesTheRunFailAtOnce) {
    auto sim = simulatorOnPty(devsim::Family::Datecs, port("ttyUSB0"), 0);
    ReplacedPorts ports({port("ttyUSB0")});
    // The holder lives in this same process, so the lock has to keep two LockFile objects apart
    // and not only two processes. A lock owned by the process as a whole would let the run
    // through.
    LockFile held(device::kDeviceLockFile);
    ASSERT_TRUE(*held.tryLock());
    EXPECT_EQ(run({"-verify-device=" + port("ttyUSB0"), "-json"}), 2);
    EXPECT_THAT(console_.outText(),
                HasSubstr("\"error\": \"Casa de marcat este folosita de alt driver Morvane pornit "
                          "pe acest calculator. Opriti-l inainte de a rula comanda sau trimiteti "
                          "comanda din Cloud.\""));
    // The simulator saw no connection, so the run gave up before it opened the port.
    EXPECT_EQ(sim->stats()["connects"], 0);
    // Released when the run ends: the next run takes it.
    ASSERT_TRUE(held.unlock().ok());
    EXPECT_EQ(run({"-verify-device=" + port("ttyUSB0"), "-json", "-faraSalvare"}), 0);
    // Taking the lock with a new object proves that the finished run gave it back.
    LockFile after(device::kDeviceLockFile);
    EXPECT_TRUE(*after.tryLock());
}

TEST_F(DetectionRun, AVerificationUsesTheGivenTypeAndSpeed) {
    auto sim = simulatorOnPty(devsim::Family::Daisy, port("ttyS1"), 9600);
    limits_.serialProbe = setup::kSerialProbeLimit; // the answer at 9600 takes its wire time
    // The space after the equals sign and the capital in Daisy are deliberate. The output shows
    // the port without the space, and the file below holds the type in lower case.
    EXPECT_EQ(run({"-verify-device= " + port("ttyS1"), "-tip=Daisy", "-viteza=9600"}), 0);
    // For a Daisy device the model is its firmware revision, date and time joined by spaces,
    // unlike the modelName of a Datecs device.
    EXPECT_EQ(console_.outText(), "Se verifica echipamentul de pe " + port("ttyS1") +
                                      "...\nEchipament verificat si salvat: DAISY, port " +
                                      port("ttyS1") + ", 9600 baud, model " +
                                      std::string(sim->state()["firmwareRevision"]) + " " +
                                      std::string(sim->state()["firmwareDate"]) + " " +
                                      std::string(sim->state()["firmwareTime"]) + ", seria " +
                                      std::string(sim->state()["serialNumber"]) + "\n");
    json saved = json::parse(readFile("config.json"));
    EXPECT_EQ(saved["echipament"]["tipEchipament"], "daisy");
    EXPECT_EQ(saved["echipament"]["baudRate"], 9600);

    // The configured Datecs type at the configured speed gets no answer from it.
    console_.writes.clear();
    // run() reloads the file, which the first run saved with type daisy, so -tip=datecs has to
    // override the configured type for this to fail.
    EXPECT_EQ(run({"-verify-device=" + port("ttyS1"), "-tip=datecs"}), 2);
    EXPECT_EQ(console_.errText(), "Echipamentul nu a raspuns pe " + port("ttyS1") +
                                      ": citirea raspunsului serial a esuat: echipamentul nu a "
                                      "raspuns la comanda de identificare\n");
}

TEST_F(DetectionRun, ADebugLogLevelShowsTheBytesOnStandardError) {
    writeConfig([](json &cfg) { cfg["rulare"]["logLevel"] = "debug"; });
    // Holds the port open without answering, so the search sends its frames and finds nothing.
    setup::testing::PtyPeer silent(port("ttyUSB0"), setup::testing::PtyPeer::Silent);
    ReplacedPorts ports({port("ttyUSB0")});
    // No answer will come, so a short probe limit keeps the search through types and speeds quick.
    limits_.serialProbe = std::chrono::milliseconds(20);
    EXPECT_EQ(run({"-auto-configure-device"}), 2);
    // The port, type, speed and bytes are matched exactly, so a changed identification frame fails
    // here.
    EXPECT_THAT(console_.errText(),
                HasSubstr("[DEBUG-device-detection] TX port=\"" + port("ttyUSB0") +
                          "\", tip=datecs, baud=115200, bytes=01 30 30 32 3B 21 30 30 35 3A 09 05 "
                          "30 31 3C 3B 03\n"));
    // The reason must be the last thing written, after the debug lines.
    EXPECT_THAT(console_.errText(),
                EndsWith("Echipamentul fiscal nu a putut fi detectat: Nu a fost identificat niciun "
                         "echipament Datecs sau Daisy pe porturile disponibile.\n"));
}

TEST(VerifyOptions, WhatAVerificationChecks) {
    Config cfg = DefaultConfig();
    // The spaces and the capital check that a configured type is trimmed and put in lower case:
    // the plain COM3 case expects "daisy".
    cfg.Echipament->TipEchipament = " Daisy ";
    cfg.Echipament->BaudRate = 57600;
    // Changing this copy must leave cfg alone, because the COM3 case with cfg still expects 57600
    // after the next two lines.
    Config noSpeed = cfg;
    noSpeed.Echipament->BaudRate = 0;
    noSpeed.Echipament->TipEchipament = "";
    // The rows fix the order of choice. On a serial port an option wins over the configuration,
    // and where the configuration has no type or speed, datecs and 115200 are used. A network
    // address gives datecs at 115200 even with "-tip=daisy -viteza=9600", and port 3999 when none
    // is written.
    struct Case {
        std::vector<std::string> args;
        const Config *cfg;
        setup::DeviceDetectionOptions expected; // empty port: refused with `error`
        std::string error;
    } cases[] = {
        {{"-verify-device=192.168.1.50"}, &cfg, {"tcp://192.168.1.50:3999", "datecs", 115200}, ""},
        {{"-verify-device=TCP://192.168.1.50:4000", "-tip=daisy", "-viteza=9600"},
         &cfg,
         {"tcp://192.168.1.50:4000", "datecs", 115200},
         ""},
        {{"-verify-device= 10.0.0.9:4001 "}, &cfg, {"tcp://10.0.0.9:4001", "datecs", 115200}, ""},
        {{"-verify-device=tcp://casa.local:3999"},
         &cfg,
         {},
         "adresa \"tcp://casa.local:3999\" nu este valida: adresa de IP nu este scrisa in format "
         "corect"},
        {{"-verify-device=COM3", "-tip=DATECS", "-viteza=9600"},
         &cfg,
         {"COM3", "datecs", 9600},
         ""},
        {{"-verify-device=COM3"}, &cfg, {"COM3", "daisy", 57600}, ""},
        {{"-verify-device=COM3"}, &noSpeed, {"COM3", "datecs", 115200}, ""},
    };
    for (const auto &c : cases) {
        auto got = verifyOptions(*c.cfg, options(c.args));
        if (c.error.empty()) {
            // ASSERT and not EXPECT, since the lines below read the value, which a failed result
            // does not have.
            ASSERT_TRUE(got.ok()) << c.args[0] << ": " << got.error().text();
            EXPECT_EQ(got->PreferredPort, c.expected.PreferredPort) << c.args[0];
            EXPECT_EQ(got->EquipmentType, c.expected.EquipmentType) << c.args[0];
            EXPECT_EQ(got->BaudRate, c.expected.BaudRate) << c.args[0];
        } else {
            ASSERT_FALSE(got.ok()) << c.args[0];
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

TEST(DetectionReport, SeveralDevicesInTheNetwork) {
    // The second device has no model or serial number. The text leaves those parts out, while the
    // JSON keeps them as empty strings.
    std::vector<setup::DetectedDevice> devices{
        {"tcp://10.0.0.4:3999", "datecs", 115200, "FP-700", "DT1"},
        {"tcp://10.0.0.30:3999", "datecs", 115200, "", ""},
    };
    RecordingConsole plain;
    // Finding several devices has its own code, 4, and saves nothing even though the no-save flag
    // is false. The hint in the text names the first device of the list.
    EXPECT_EQ(DetectionReport(false, false, plain).multiple(devices), 4);
    EXPECT_EQ(plain.outText(),
              "Au fost gasite 2 case in retea. Configuratia nu a fost modificata.\n"
              "  DATECS, port tcp://10.0.0.4:3999, 115200 baud, model FP-700, seria DT1\n"
              "  DATECS, port tcp://10.0.0.30:3999, 115200 baud\n"
              "Alegeti casa cu: morvane -verify-device=tcp://10.0.0.4:3999\n");
    RecordingConsole machine;
    EXPECT_EQ(DetectionReport(true, false, machine).multiple(devices), 4);
    json answer = json::parse(machine.outText());
    // Both sides are parsed and written out again, so the spacing of the literal has no effect,
    // nor has the order of its keys, which the library sorts.
    EXPECT_EQ(answer.dump(), json::parse(R"({"ok": false, "saved": false, "devices": [
        {"port": "tcp://10.0.0.4:3999", "equipment_type": "datecs", "baud_rate": 115200,
         "model": "FP-700", "serial_number": "DT1"},
        {"port": "tcp://10.0.0.30:3999", "equipment_type": "datecs", "baud_rate": 115200,
         "model": "", "serial_number": ""}],
        "error": "Au fost gasite 2 case in retea. Configuratia nu a fost modificata."})")
                                 .dump());
}

TEST_F(DetectionRun, ThePortListAsJsonOrLines) {
    // The characters <, & and > must come out as they are in the JSON, not as escapes.
    writeConfig([](json &cfg) { cfg["echipament"]["port"] = "COM3 <&>"; });
    {
        // Given in the wrong order on purpose. The output puts COM2 before COM10, which is numeric
        // order; plain text order would put COM10 first.
        ReplacedPorts ports({"COM10", "COM2"});
        EXPECT_EQ(runListPorts("config.json", true, console_), 0);
        EXPECT_EQ(console_.outText(), "{\n  \"ok\": true,\n  \"ports\": [\n    \"COM2\",\n    "
                                      "\"COM10\"\n  ],\n  \"configured_port\": \"COM3 <&>\"\n}\n");
        console_.writes.clear();
        EXPECT_EQ(runListPorts("config.json", false, console_), 0);
        EXPECT_EQ(console_.outText(), "COM2\nCOM10\n");
    }
    {
        ReplacedPorts none(std::vector<std::string>{});
        console_.writes.clear();
        // A configuration that cannot be found is no failure for the port list; it only leaves
        // configured_port empty.
        EXPECT_EQ(runListPorts("missing.json", true, console_), 0);
        EXPECT_EQ(console_.outText(),
                  "{\n  \"ok\": true,\n  \"ports\": [],\n  \"configured_port\": \"\"\n}\n");
        console_.writes.clear();
        // An empty list is a valid result with code 0, and the plain form says so in a sentence.
        EXPECT_EQ(runListPorts("config.json", false, console_), 0);
        EXPECT_EQ(console_.outText(), "Nu a fost gasit niciun port serial.\n");
    }
    {
        // This form takes a function, so that listing the ports can itself fail. The JSON answer
        // then keeps its usual fields and adds the error, while the plain form writes only to
        // standard error; both end with 2.
        ReplacedPorts broken([] { return Result<std::vector<std::string>>(Error("no sysfs")); });
        console_.writes.clear();
        EXPECT_EQ(runListPorts("config.json", true, console_), 2);
        EXPECT_EQ(console_.outText(),
                  "{\n  \"ok\": false,\n  \"ports\": [],\n  \"configured_port\": "
                  "\"COM3 <&>\",\n  \"error\": \"Porturile seriale nu au putut "
                  "fi enumerate: no sysfs\"\n}\n");
        console_.writes.clear();
        EXPECT_EQ(runListPorts("config.json", false, console_), 2);
        EXPECT_EQ(console_.errText(), "Porturile seriale nu au putut fi enumerate: no sysfs\n");
    }
}

} // namespace
} // namespace morvane::cli
