/*
 * Checks how serial ports are listed, ordered and filtered. The ListSerialPorts tests put a fixed
 * answer in place of the enumeration through ReplacedPorts and look at what happens to the names
 * afterwards. The LinuxSerialPorts tests build a tty class tree in a temporary folder and pass its
 * path, with a made-up device folder, to the function. Their results are sorted before the
 * comparison, so these tests do not fix the order in which that function finds ports.
 */
#include "morvane/setup/serial_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <linux/serial.h>

#include "morvane/testing/setup/detection_fixture.h"
#include "morvane/testing/setup/tty_class.h"

namespace morvane::setup {
namespace {

namespace fs = std::filesystem;
using testing::addTty;
using testing::ReplacedPorts;
using testing::TempDir;

// Names are trimmed before duplicates are dropped, so " COM3 ", "COM3" and "\tCOM3" leave one
// COM3, and blank names vanish. A trailing number is compared as a number: COM2 comes before
// COM10, where plain text order would put COM10 first.
TEST(ListSerialPorts, NaturalOrderOnceEach) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> listed;
    } cases[] = {
        {{"COM10", "COM2", "COM1"}, {"COM1", "COM2", "COM10"}},
        {{"/dev/ttyUSB0", "/dev/ttyS0"}, {"/dev/ttyS0", "/dev/ttyUSB0"}},
        {{"/dev/ttyS0", "/dev/cu.usbserial-1"}, {"/dev/cu.usbserial-1", "/dev/ttyS0"}},
        {{" COM3 ", "COM3", "", "  ", "\tCOM3"}, {"COM3"}},
        {{"/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyUSB9"},
         {"/dev/ttyACM0", "/dev/ttyUSB9", "/dev/ttyUSB10"}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        ReplacedPorts ports(c.names);
        auto listed = ListSerialPorts();
        ASSERT_TRUE(listed.ok());
        EXPECT_EQ(*listed, c.listed);
    }
}

TEST(ListSerialPorts, AFailedEnumerationIsReturnedUnchanged) {
    ReplacedPorts ports([] { return Result<std::vector<std::string>>(Error("no sysfs")); });
    auto listed = ListSerialPorts();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().text(), "no sysfs");
}

// The match is exact and case sensitive: "com5" does not move COM5. A preferred port that is not
// in the list is not added to it, and the other ports keep their order.
TEST(ListSerialPorts, PreferredPortGoesFirstOnlyWhenListed) {
    const std::vector<std::string> ports{"COM1", "COM3", "COM5"};
    struct Case {
        const char *preferred;
        std::vector<std::string> order;
    } cases[] = {
        {"COM5", {"COM5", "COM1", "COM3"}},       {"COM3", {"COM3", "COM1", "COM5"}},
        {"COM7", {"COM1", "COM3", "COM5"}},       {"com5", {"COM1", "COM3", "COM5"}},
        {"TCP://COM5", {"COM1", "COM3", "COM5"}}, {"", {"COM1", "COM3", "COM5"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(prioritizeString(ports, c.preferred), c.order) << c.preferred;
}

// The text part comes back in lower case. A name without trailing digits gives -1, which keeps it
// apart from one that ends in 0.
TEST(ListSerialPorts, SplitTrailingNumber) {
    EXPECT_EQ(splitTrailingNumber("COM10"), std::make_pair(std::string("com"), 10LL));
    EXPECT_EQ(splitTrailingNumber("/dev/ttyUSB0"), std::make_pair(std::string("/dev/ttyusb"), 0LL));
    EXPECT_EQ(splitTrailingNumber("/dev/Serial"), std::make_pair(std::string("/dev/serial"), -1LL));
}

TEST(LinuxSerialPorts, OnlyTerminalsWithADeviceBehindThem) {
    TempDir dir;
    const fs::path &root = dir.path();
    addTty(root, "ttyUSB0", "ftdi_sio");
    addTty(root, "ttyACM0", "cdc_acm");
    addTty(root, "tty1", "");
    addTty(root, "ptmx", "");
    addTty(root, "console", "");
    // A UART slot without a chip: its device node does not answer as a known UART.
    addTty(root, "ttyS3", "serial8250");
    // No device node exists under this folder, yet the two USB terminals must be listed: they are
    // judged from the class tree alone. Only ttyS3 depends on its node answering.
    auto ports = LinuxSerialPorts((root / "class").string(), "/nonexistent-dev");
    ASSERT_TRUE(ports.ok()) << ports.error().text();
    std::sort(ports->begin(), ports->end());
    EXPECT_EQ(*ports,
              (std::vector<std::string>{"/nonexistent-dev/ttyACM0", "/nonexistent-dev/ttyUSB0"}));
}

// Newer kernels link a UART slot's driver through the serial-base bus (its driver is called
// "port"), older ones name it serial8250; either way an empty slot answers PORT_UNKNOWN and is
// left out. USB adapters answer PORT_UNKNOWN too, as their drivers leave the type unset: they
// are not asked, and stay listed.
TEST(LinuxSerialPorts, AnEmptyUartSlotIsLeftOutWhateverItsDriverIsCalled) {
    TempDir dir;
    const fs::path &root = dir.path();
    addTty(root, "ttyS0", "port", true);
    addTty(root, "ttyS1", "port", true);
    addTty(root, "ttyS2", "port", true);
    addTty(root, "ttyS3", "serial8250");
    addTty(root, "ttyS4", "serial8250");
    addTty(root, "ttyUSB0", "ftdi_sio");
    addTty(root, "ttyACM0", "cdc_acm");
    const std::string dev = "/fake-dev";
    // An empty optional means the node gave no answer, and ttyS2 is left out just like a slot that
    // answers PORT_UNKNOWN. A path that is not in this map makes at() throw, so an unexpected
    // question fails the test.
    const std::map<std::string, std::optional<int>> answers = {
        {dev + "/ttyS0", PORT_16550A},   {dev + "/ttyS1", PORT_UNKNOWN},
        {dev + "/ttyS2", std::nullopt},  {dev + "/ttyS3", PORT_UNKNOWN},
        {dev + "/ttyS4", PORT_16550A},   {dev + "/ttyUSB0", PORT_UNKNOWN},
        {dev + "/ttyACM0", PORT_UNKNOWN}};
    std::vector<std::string> asked;
    UartTypeQuery saved = uartTypeOf;
    uartTypeOf = [&](const std::string &path) {
        asked.push_back(path);
        return answers.at(path);
    };
    auto ports = LinuxSerialPorts((root / "class").string(), dev);
    // Restored before the first ASSERT, which may leave the test early: the lambda refers to local
    // variables and must not stay in the global after they are gone.
    uartTypeOf = saved;
    ASSERT_TRUE(ports.ok()) << ports.error().text();
    std::sort(ports->begin(), ports->end());
    EXPECT_EQ(*ports, (std::vector<std::string>{dev + "/ttyACM0", dev + "/ttyS0", dev + "/ttyS4",
                                                dev + "/ttyUSB0"}));
    // Comparing whole lists also proves that each UART slot is asked exactly once.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{dev + "/ttyS0", dev + "/ttyS1", dev + "/ttyS2",
                                               dev + "/ttyS3", dev + "/ttyS4"}));
}

TEST(LinuxSerialPorts, AMissingClassFolderIsAnError) {
    TempDir dir;
    auto ports = LinuxSerialPorts(dir / "missing");
    ASSERT_FALSE(ports.ok());
    EXPECT_NE(ports.error().text().find("no such file or directory"), std::string::npos)
        << ports.error().text();
}

} // namespace
} // namespace morvane::setup
