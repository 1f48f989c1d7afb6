#pragma once

#include <cstdint>

namespace morvane::device::detail {

// Sets any speed (also one without a Bxxx constant) on a serial descriptor; errno on failure.
bool setSerialSpeed(int fd, uint64_t baud);

} // namespace morvane::device::detail
