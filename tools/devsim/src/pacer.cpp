#include "devsim/pacer.h"

#include <algorithm>

namespace devsim {

Pacer::Pacer(Clock& clock, int baud) : clock_(clock), baud_(baud) {
    if (baud_ > 0) byteTime_ = std::chrono::nanoseconds(10'000'000'000LL / baud_);
}

void Pacer::received(size_t count) {
    rx_ += count;
    if (baud_ <= 0) return;
    auto cost = byteTime_ * static_cast<int64_t>(count);
    rxFree_ = std::max(rxFree_, clock_.now()) + cost;
    wireNs_ += cost.count();
}

void Pacer::waitReceived() {
    if (baud_ > 0 && rxFree_ > clock_.now()) clock_.sleepUntil(rxFree_);
}

Status Pacer::send(std::string_view bytes, const std::function<Status(std::string_view)>& write) {
    tx_ += bytes.size();
    if (baud_ <= 0) return write(bytes);
    auto start = clock_.now();
    size_t done = 0;
    while (done < bytes.size()) {
        // Every byte whose turn has come goes out in one write.
        auto elapsed = clock_.now() - start;
        size_t due = static_cast<size_t>(elapsed / byteTime_) + 1;
        size_t upTo = std::min(bytes.size(), std::max(due, done + 1));
        TRY(write(bytes.substr(done, upTo - done)));
        done = upTo;
        clock_.sleepUntil(start + byteTime_ * static_cast<int64_t>(done));
    }
    wireNs_ += (byteTime_ * static_cast<int64_t>(bytes.size())).count();
    return {};
}

} // namespace devsim
