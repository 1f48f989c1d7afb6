/*
 * Collects events as comma-joined JSON pairs under one mutex; checking for emptiness and appending
 * share a lock, so only the first push after a take returns true.
 */
#include "page_events.h"

namespace morvane::app {

bool PageEvents::push(std::string_view event, const Json &payload) {
    auto data = WriteJson(payload);
    if (!data.ok())
        return false;
    std::string pair = "[" + JsonQuote(event) + "," + *data + "]";
    std::lock_guard lock(mu_);
    bool first = pending_.empty();
    if (!first)
        pending_ += ',';
    pending_ += pair;
    return first;
}

std::string PageEvents::take_batch() {
    std::string pairs;
    {
        // Swapping keeps the lock short; the brackets are added after it is released.
        std::lock_guard lock(mu_);
        pairs.swap(pending_);
    }
    if (pairs.empty())
        return {};
    std::string batch;
    batch.reserve(pairs.size() + 2);
    batch.append("[").append(pairs).append("]");
    return batch;
}

} // namespace morvane::app
