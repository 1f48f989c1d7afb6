#include "morvane/setup/serial_ports.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "morvane/core/text.h"

namespace morvane::setup {

namespace fs = std::filesystem;

namespace {

// What a port says of itself through TIOCGSERIAL: its UART type; none when it cannot be opened
// or does not answer.
std::optional<int> systemUartType(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    serial_struct info{};
    bool answered = ::ioctl(fd, TIOCGSERIAL, &info) == 0;
    ::close(fd);
    if (!answered)
        return std::nullopt;
    return info.type;
}

// A port of the kernel's serial core: a UART slot, which exists whether or not a chip sits
// behind it. The serial core gives every port it registers its own attributes (uartclk among
// them) whatever the name of the driver link, which older kernels call serial8250 and newer
// ones name through the serial-base bus. USB adapters (usb-serial, cdc-acm) have none of
// them: their drivers leave the UART type unset, so asking them would drop every adapter.
bool isUartSlot(const fs::path &entry, const fs::path &driver) {
    std::error_code ec;
    return driver.filename() == "serial8250" || fs::exists(entry / "uartclk", ec);
}

} // namespace

UartTypeQuery uartTypeOf = systemUartType;

SerialPortEnumerator serialPortNames = [] { return LinuxSerialPorts(); };

Result<std::vector<std::string>> LinuxSerialPorts(const std::string &sysClassTty,
                                                  const std::string &devDir) {
    std::error_code ec;
    fs::directory_iterator entries(sysClassTty, ec);
    if (ec)
        return systemError("open", sysClassTty, ec.value());
    std::vector<std::string> ports;
    for (const auto &entry : entries) {
        const std::string name = entry.path().filename().string();
        std::error_code missing;
        fs::path driver = fs::read_symlink(entry.path() / "device" / "driver", missing);
        if (missing)
            continue;
        const std::string path = devDir + "/" + name;
        // An empty slot answers PORT_UNKNOWN; a slot that does not answer is no port either.
        if (isUartSlot(entry.path(), driver)) {
            auto type = uartTypeOf(path);
            if (!type || *type == PORT_UNKNOWN)
                continue;
        }
        ports.push_back(path);
    }
    return ports;
}

std::pair<std::string, long long> splitTrailingNumber(std::string_view name) {
    size_t stem = name.size();
    while (stem > 0 && name[stem - 1] >= '0' && name[stem - 1] <= '9')
        --stem;
    std::string_view digits = name.substr(stem);
    if (digits.empty() || digits.size() > 18)
        return {toLowerAscii(name), -1};
    long long value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return {toLowerAscii(name.substr(0, stem)), value};
}

bool naturalPortLess(std::string_view a, std::string_view b) {
    auto [stemA, numberA] = splitTrailingNumber(a);
    auto [stemB, numberB] = splitTrailingNumber(b);
    if (stemA == stemB && numberA >= 0 && numberB >= 0)
        return numberA < numberB;
    return toLowerAscii(a) < toLowerAscii(b);
}

std::vector<std::string> prioritizeString(std::vector<std::string> list,
                                          std::string_view preferred) {
    if (preferred.empty() || startsWith(toLowerAscii(preferred), "tcp://"))
        return list;
    auto at = std::find(list.begin(), list.end(), preferred);
    if (at == list.end())
        return list;
    std::rotate(list.begin(), at, at + 1);
    return list;
}

Result<std::vector<std::string>> ListSerialPorts() {
    auto names = TRY(serialPortNames());
    std::vector<std::string> ports;
    std::set<std::string> seen;
    for (const auto &name : names) {
        std::string trimmed = trimSpaceCopy(name);
        if (!trimmed.empty() && seen.insert(trimmed).second)
            ports.push_back(std::move(trimmed));
    }
    // The natural order is not transitive for every set of names (a2 < a10 by number, a10 <
    // a1b and a1b < a2 by text); a merge sort stays within the list whatever the order says.
    std::stable_sort(ports.begin(), ports.end(), [](const std::string &a, const std::string &b) {
        bool cuA = startsWith(a, "/dev/cu."), cuB = startsWith(b, "/dev/cu.");
        if (cuA != cuB)
            return cuA;
        return naturalPortLess(a, b);
    });
    return ports;
}

} // namespace morvane::setup
