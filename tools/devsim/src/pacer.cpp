#include "devsim/pacer.h"

#include <algorithm>

namespace devsim {

namespace {
// Ten bit times per byte, computed for the whole count so no rounding adds up.
std::chrono::nanoseconds cost(size_t count, int baud) {
    return std::chrono::nanoseconds(static_cast<int64_t>(count) * 10'000'000'000LL / baud);
}
} // namespace

Pacer::Pacer(Clock &clock, int baud) : clock_(clock), baud_(baud) {
    if (baud_ > 0)
        byteTime_ = cost(1, baud_);
}

void Pacer::received(size_t count) {
    rx_ += count;
    if (baud_ <= 0)
        return;
    auto wire = cost(count, baud_);
    rxFree_ = std::max(rxFree_, clock_.now()) + wire;
    wireNs_ += wire.count();
}

void Pacer::waitReceived() {
    if (baud_ > 0 && rxFree_ > clock_.now())
        clock_.sleepUntil(rxFree_);
}

Status Pacer::send(std::string_view bytes, const std::function<Status(std::string_view)> &write) {
    tx_ += bytes.size();
    if (baud_ <= 0)
        return write(bytes);
    // Counted with the byte count, before the bytes go out: whoever has read the last byte must
    // find its wire time in the figures too.
    wireNs_ += cost(bytes.size(), baud_).count();
    auto start = clock_.now();
    size_t done = 0;
    while (done < bytes.size()) {
        // Every byte whose turn has come goes out in one write.
        auto elapsed = clock_.now() - start;
        size_t due = static_cast<size_t>(elapsed.count() * baud_ / 10'000'000'000LL) + 1;
        size_t upTo = std::min(bytes.size(), std::max(due, done + 1));
        TRY(write(bytes.substr(done, upTo - done)));
        done = upTo;
        clock_.sleepUntil(start + cost(done, baud_));
    }
    return {};
}

} // namespace devsim
