#include "page_events.h"

namespace morvane::app {

namespace {

constexpr std::string_view kHandOver = "window.__MORVANE_EVENTS__ && window.__MORVANE_EVENTS__([";

} // namespace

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

std::string PageEvents::take_script() {
    std::string pairs;
    {
        std::lock_guard lock(mu_);
        pairs.swap(pending_);
    }
    if (pairs.empty())
        return {};
    std::string script;
    script.reserve(kHandOver.size() + pairs.size() + 3);
    script.append(kHandOver).append(pairs).append("]);");
    return script;
}

} // namespace morvane::app
