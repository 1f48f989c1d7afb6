// A tty class folder as the kernel shows it under /sys/class/tty, for tests that list serial
// ports from folders of their own.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace morvane::setup::testing {

// Under `root`: the entry class/`name`, with a device link whose driver is `driver` for the
// terminals a piece of hardware (or a UART slot) stands behind; none when `driver` is empty.
// With `serialCore`, the entry holds the attributes the kernel's serial core gives its ports.
inline void addTty(const std::filesystem::path &root, const std::string &name,
                   const std::string &driver, bool serialCore = false) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "class" / name);
    if (serialCore)
        for (const char *attribute : {"uartclk", "type", "line", "port", "irq"})
            std::ofstream(root / "class" / name / attribute) << "0\n";
    if (driver.empty())
        return;
    fs::path device = root / "devices" / name;
    fs::create_directories(device);
    fs::create_directories(root / "drivers" / driver);
    fs::create_directory_symlink(root / "drivers" / driver, device / "driver");
    fs::create_directory_symlink(device, root / "class" / name / "device");
}

} // namespace morvane::setup::testing
