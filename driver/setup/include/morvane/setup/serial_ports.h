// The computer's serial ports, listed once each in a fixed, natural order (COM2 before COM10,
// /dev/ttyS0 before /dev/ttyUSB0, /dev/cu.* first).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/core/result.h"

namespace morvane::setup {

// Asks the platform for the names of its serial ports, in any order, possibly repeated.
using SerialPortEnumerator = std::function<Result<std::vector<std::string>>()>;

// The enumeration ListSerialPorts asks; LinuxSerialPorts unless replaced (tests give their own).
extern SerialPortEnumerator serialPortNames;

// What the port at a device path says of its UART type (TIOCGSERIAL); none when it cannot be
// opened or does not answer. Tests give their own.
using UartTypeQuery = std::function<std::optional<int>(const std::string &path)>;
extern UartTypeQuery uartTypeOf;

// The ports the kernel lists under `sysClassTty` that have a real device behind them, as
// `devDir`/name. Virtual terminals and pseudo-terminals have no device there; a UART slot of
// the serial core (the serial core's attributes in its folder, or a serial8250 driver link)
// counts only when its port answers as a known UART type, so the empty slots ttyS0-ttyS31 are
// left out whatever the kernel names their driver. Other ports are never opened here.
Result<std::vector<std::string>> LinuxSerialPorts(const std::string &sysClassTty = "/sys/class/tty",
                                                  const std::string &devDir = "/dev");

// The names from serialPortNames, trimmed, without empty names and repeats, in natural order.
Result<std::vector<std::string>> ListSerialPorts();

bool naturalPortLess(std::string_view a, std::string_view b);
// The name without its trailing decimal digits in lower case, and their value (-1 when none).
std::pair<std::string, long long> splitTrailingNumber(std::string_view name);
// `preferred` first when the list holds it; a "tcp://" address or an unlisted name changes
// nothing.
std::vector<std::string> prioritizeString(std::vector<std::string> list,
                                          std::string_view preferred);

} // namespace morvane::setup
