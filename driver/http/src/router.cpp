/*
 * Chooses the handler for a request path and answers the paths that need none with a redirect or a
 * 404. A path is first checked for its clean form and for a missing closing slash, and only then
 * matched against the registered patterns. The questions about body limit, device use and waiting
 * go through the same two steps as ServeHTTP, so they speak of the route that will really run.
 * Patterns ending in "/" cover a whole subtree, the others one exact path.
 */
#include "morvane/http/router.h"
#include "morvane/core/encoding.h"

#include "morvane/core/discard.h"
#include "morvane/http/reply.h"

namespace morvane::http {

// Resolves the path on its text alone: "/a/./b/../c/" becomes "/a/c/". The result always begins
// with "/".
std::string CleanPath(std::string_view path) {
    if (path.empty())
        return "/";
    std::vector<std::string_view> elements;
    size_t i = 0;
    // After a closing slash `i` equals the size; substr then gives an empty element, which is
    // dropped, and `i` moves past the end.
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view e = path.substr(i, slash - i);
        // ".." at the root has nothing to remove and is dropped: "/../a" becomes "/a".
        if (e == "..") {
            if (!elements.empty())
                elements.pop_back();
        } else if (!e.empty() && e != ".") {
            elements.push_back(e);
        }
        i = slash + 1;
    }
    std::string clean;
    for (auto e : elements) {
        clean += '/';
        clean += e;
    }
    // A path ending in "." or ".." names a folder, so it keeps a closing slash: "/a/b/.." becomes
    // "/a/".
    bool closingSlash = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..");
    if (clean.empty() || (closingSlash && !clean.ends_with('/')))
        clean += '/';
    return clean;
}

namespace {

// Whether CleanPath would give the path back as it is: it begins with "/", and no element
// but the last is empty, none is "." or "..".
bool isClean(std::string_view path) {
    if (!path.starts_with('/'))
        return false;
    size_t i = 1;
    for (;;) {
        size_t slash = path.find('/', i);
        std::string_view e =
            path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (e == "." || e == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        // An empty last element has already returned true above, so "/a/" is clean while "/a//b"
        // is not.
        if (e.empty())
            return false;
        i = slash + 1;
    }
}

} // namespace

void Router::Handle(std::string pattern, Handler handler, size_t bodyLimit, RouteUse use) {
    routes_.push_back(Route{std::move(pattern), std::move(handler), bodyLimit, use});
}

// An exact pattern wins wherever it stands in the list; otherwise the longest subtree does:
// "/a/b/c" goes to "/a/b/" rather than "/a/". Among equal patterns the first registered wins. Null
// means no route.
const Router::Route *Router::match(std::string_view path) const {
    const Route *best = nullptr;
    for (const auto &r : routes_) {
        if (!r.pattern.ends_with('/')) {
            if (r.pattern == path)
                return &r;
            continue;
        }
        if (path.starts_with(r.pattern) && (!best || r.pattern.size() > best->pattern.size()))
            best = &r;
    }
    return best;
}

// Empty means no redirect. The exact patterns are searched first, so with both "/a" and "/a/"
// registered, "/a" is served as it is.
std::string Router::redirectTarget(std::string_view path) const {
    if (!isClean(path))
        return CleanPath(path);
    for (const auto &r : routes_)
        if (r.pattern == path)
            return {};
    // A subtree's own path without its closing slash.
    for (const auto &r : routes_)
        if (r.pattern.size() == path.size() + 1 && r.pattern.back() == '/' &&
            r.pattern.starts_with(path))
            return std::string(path) + "/";
    return {};
}

size_t Router::BodyLimit(std::string_view path) const {
    // A redirect is answered without a handler, so it takes no body, and neither does a path
    // without a route.
    if (!redirectTarget(path).empty())
        return kNoBody;
    const Route *r = match(path);
    return r ? r->bodyLimit : kNoBody;
}

bool Router::NeverUsesDevice(std::string_view path) const {
    if (!redirectTarget(path).empty())
        return true;
    const Route *r = match(path);
    // A path without a route gets a plain 404, which needs no device.
    return !r || r->use != RouteUse::Device;
}

bool Router::NeverWaits(std::string_view path) const {
    if (!redirectTarget(path).empty())
        return true;
    const Route *r = match(path);
    // Stricter than NeverUsesDevice: a route that leaves the device alone may still wait, so only
    // Immediate counts.
    return !r || r->use == RouteUse::Immediate;
}

void Router::ServeHTTP(ResponseWriter &w, Request &r) const {
    if (std::string target = redirectTarget(r.Path); !target.empty()) {
        // The cleaned path is escaped here, while RawQuery is added as it came, because it was
        // never decoded.
        std::string location = EscapePath(target);
        if (!r.RawQuery.empty())
            location += "?" + r.RawQuery;
        w.Header().Set("Location", location);
        if (r.Method == "GET" || r.Method == "HEAD") {
            w.Header().Set("Content-Type", "text/html; charset=utf-8");
            w.WriteHeader(301);
            // The location carries the client's own query, so it is escaped again for HTML.
            Discard(w.Write("<a href=\"" + EscapeHtml(location) + "\">Moved Permanently</a>.\n\n"),
                    "a client that went away has no use for the rest");
        } else {
            w.WriteHeader(301);
        }
        return;
    }
    const Route *route = match(r.Path);
    if (!route) {
        PlainError(w, "404 page not found", 404);
        return;
    }
    route->handler(w, r);
}

Handler Router::AsHandler() const {
    // The handler holds only a pointer: the router must outlive it, and routes added later are
    // seen through it.
    return [this](ResponseWriter &w, Request &r) { ServeHTTP(w, r); };
}

std::vector<std::string> Router::Patterns() const {
    std::vector<std::string> patterns;
    for (const auto &r : routes_)
        patterns.push_back(r.pattern);
    return patterns;
}

} // namespace morvane::http
