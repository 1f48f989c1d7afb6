/*
 * Draws uniform random integers from one process-wide generator, seeded on first use and locked
 * for each draw because drawing changes its state.
 */
#include "morvane/core/random.h"

#include <mutex>
#include <random>

namespace morvane {

namespace {

struct Source {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
};

Source &source() {
    static Source s;
    return s;
}

} // namespace

uint64_t RandomBelow(uint64_t n) {
    if (n == 0)
        return 0;
    auto &s = source();
    std::lock_guard lock(s.mu);
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(s.gen);
}

// Both ends are included; hi at or below lo gives lo.
int64_t RandomBetween(int64_t lo, int64_t hi) {
    if (hi <= lo)
        return lo;
    auto &s = source();
    std::lock_guard lock(s.mu);
    return std::uniform_int_distribution<int64_t>(lo, hi)(s.gen);
}

} // namespace morvane
