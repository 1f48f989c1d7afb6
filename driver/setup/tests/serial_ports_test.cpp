#include "morvane/setup/serial_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "morvane/testing/setup/detection_fixture.h"
#include "morvane/testing/setup/tty_class.h"

namespace morvane::setup {
namespace {

namespace fs = std::filesystem;
using testing::addTty;
using testing::ReplacedPorts;
using testing::TempDir;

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

TEST(ListSerialPorts, PreferredPortGoesFirstOnlyWhenListed) {
    const std::vector<std::string> ports{"COM1", "COM3", "COM5"};
    struct Case {
        const char *preferred;
        std::vector<std::string> order;
    } cases[] = {
        {"COM5", {"COM5", "COM1", "COM3"}},
        {"COM3", {"COM3", "COM1", "COM5"}},
        {"COM7", {"COM1", "COM3", "COM5"}},
        {"com5", {"COM1", "COM3", "COM5"}},
        {"TCP://COM5", {"COM1", "COM3", "COM5"}},
        {"", {"COM1", "COM3", "COM5"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(prioritizeString(ports, c.preferred), c.order) << c.preferred;
}

TEST(ListSerialPorts, SplitTrailingNumber) {
    EXPECT_EQ(splitTrailingNumber("COM10"), std::make_pair(std::string("com"), 10LL));
    EXPECT_EQ(splitTrailingNumber("/dev/ttyUSB0"), std::make_pair(std::string("/dev/ttyusb"), 0LL));
    EXPECT_EQ(splitTrailingNumber("/dev/Serial"), std::make_pair(std::string("/dev/serial"), -1LL));
}

TEST(LinuxSerialPorts, OnlyTerminalsWithADeviceBehindThem) {
    TempDir dir;
    const fs::path& root = dir.path();
    addTty(root, "ttyUSB0", "ftdi_sio");
    addTty(root, "ttyACM0", "cdc_acm");
    addTty(root, "tty1", "");
    addTty(root, "ptmx", "");
    addTty(root, "console", "");
    // A UART slot without a chip: its device node does not answer as a known UART.
    addTty(root, "ttyS3", "serial8250");
    auto ports = LinuxSerialPorts((root / "class").string(), "/nonexistent-dev");
    ASSERT_TRUE(ports.ok()) << ports.error().text();
    std::sort(ports->begin(), ports->end());
    EXPECT_EQ(*ports,
              (std::vector<std::string>{"/nonexistent-dev/ttyACM0", "/nonexistent-dev/ttyUSB0"}));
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
