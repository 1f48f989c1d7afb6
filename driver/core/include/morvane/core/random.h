// The process-wide general pseudo-random source (not cryptographic), safe for concurrent use:
// sequence number starts, retry pauses, receipt ids.
#pragma once

#include <cstdint>

namespace morvane {

// A number drawn uniformly from [0, n); 0 when n is 0.
uint64_t RandomBelow(uint64_t n);
// A number drawn uniformly from [lo, hi].
int64_t RandomBetween(int64_t lo, int64_t hi);

} // namespace morvane
