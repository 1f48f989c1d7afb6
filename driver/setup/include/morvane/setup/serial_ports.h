// The computer's serial ports, listed once each in a fixed, natural order (COM2 before COM10,
// /dev/ttyS0 before /dev/ttyUSB0, /dev/cu.* first).
#pragma once

#include <functional>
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

// The ports the kernel lists under `sysClassTty` that have a real device behind them, as
// `devDir`/name. Virtual terminals and pseudo-terminals have no device there; a standard UART
// slot (serial8250) counts only when the port answers as a known UART type.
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
