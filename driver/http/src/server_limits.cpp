// The servers' shared limits: the connection cap below the descriptor limit and the budget of
// request bodies held at once.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#include "morvane/http/server.h"

namespace morvane::http {

namespace {

// Bodies all servers may hold at once: five of the largest the API takes.
constexpr size_t kProcessBodyBudget = 64u << 20;
// Descriptors kept for everything but connections, and the most connections in any case (each
// costs memory, and the shop's software needs a handful).
constexpr uint64_t kDescriptorReserve = 256;
constexpr uint64_t kMostConnections = 4096;
constexpr size_t kLargeBuffer = 1 << 20;

} // namespace

// --- process limits ---

size_t ConnectionCapFor(uint64_t limit) {
    // A connection may hold a second descriptor while it sends a file.
    uint64_t room = limit > 2 * kDescriptorReserve ? limit - kDescriptorReserve : limit / 2;
    return static_cast<size_t>(std::max<uint64_t>(1, std::min(room / 2, kMostConnections)));
}

std::shared_ptr<ServerLimits> ServerLimits::Process() {
    static const std::shared_ptr<ServerLimits> limits = [] {
        // A large request's buffers (its body, its reply) are mapped apart and go back to the
        // system when freed: the allocator would otherwise raise this bound after the first
        // and keep the next ones in its heaps, where little of them can be given back.
        mallopt(M_MMAP_THRESHOLD, int(kLargeBuffer));
        rlimit rl{};
        uint64_t limit = 1024;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
            limit = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur;
        return std::make_shared<ServerLimits>(ConnectionCapFor(limit), kProcessBodyBudget);
    }();
    return limits;
}

std::shared_ptr<ServerLimits::Reserve> ServerLimits::reserve(size_t connections) {
    auto r = std::shared_ptr<Reserve>(new Reserve, [self = shared_from_this()](Reserve *r) {
        self->reserved_.fetch_sub(r->size_);
        delete r;
    });
    size_t now = reserved_.load();
    size_t granted;
    do {
        granted = std::min(connections, (connections_ - now) / 4);
    } while (!reserved_.compare_exchange_weak(now, now + granted));
    r->size_ = granted;
    return r;
}

ServerLimits::Slot ServerLimits::tryOpen(Reserve *reserve, bool own) {
    size_t now = shared_.load();
    while (now < sharedCap()) {
        if (shared_.compare_exchange_weak(now, now + 1)) {
            open_.fetch_add(1);
            return Slot::Shared;
        }
    }
    if (!own || !reserve)
        return Slot::None;
    now = reserve->used_.load();
    while (now < reserve->size_) {
        if (reserve->used_.compare_exchange_weak(now, now + 1)) {
            open_.fetch_add(1);
            return Slot::Reserved;
        }
    }
    return Slot::None;
}

void ServerLimits::closed(Slot slot, Reserve *reserve) {
    if (slot == Slot::None)
        return;
    if (slot == Slot::Shared)
        shared_.fetch_sub(1);
    else
        reserve->used_.fetch_sub(1);
    open_.fetch_sub(1);
}

bool ServerLimits::tryHoldBody(size_t held, size_t bytes) {
    if (held + bytes <= kSmallBody) {
        held_.fetch_add(bytes);
        return true;
    }
    size_t now = held_.load();
    do {
        if (now + bytes > bodyBytes_)
            return false;
    } while (!held_.compare_exchange_weak(now, now + bytes));
    return true;
}

void ServerLimits::releaseBody(size_t bytes) { held_.fetch_sub(bytes); }
} // namespace morvane::http
