// Linked only into the test build of the driver (morvane-cloudtest): when
// MORVANE_TEST_TTY_CLASS names a folder, the serial ports are listed from it as from the
// kernel's tty class, with their device files in MORVANE_TEST_DEV_DIR, instead of from the
// computer's own /sys/class/tty and /dev.
#include <cstdlib>
#include <string>

#include "morvane/setup/serial_ports.h"

namespace morvane::setup {

void UseTestSerialPortsFromEnvironment() {
    const char *ttyClass = std::getenv("MORVANE_TEST_TTY_CLASS");
    const char *devDir = std::getenv("MORVANE_TEST_DEV_DIR");
    if (!ttyClass || !devDir)
        return;
    serialPortNames = [ttyClass = std::string(ttyClass), devDir = std::string(devDir)] {
        return LinuxSerialPorts(ttyClass, devDir);
    };
}

} // namespace morvane::setup
