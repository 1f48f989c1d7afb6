// The route table of one server. A pattern is an exact path ("/status"), a subtree ending in
// "/" ("/raspuns/", which also takes everything below it) or "/" alone, which takes every path
// no other route takes. Paths compare exactly (letter case counts). A path that is not in its
// clean form ("//", "/./", "/../") is redirected to its clean form before any route runs, and
// a subtree's own path without the closing slash is redirected to the path with it, so that
// no handler ever sees a ".." step.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/http/request.h"

namespace morvane::http {

// The body limit of a route that reads no body.
inline constexpr size_t kNoBody = 0;

// Whether a route's handler may use the device (and so wait for it), never does, or never waits
// at all (neither for the device nor for a disk write): the server runs the second kind apart,
// so that they are never queued behind device waiters, and answers the third on its I/O thread.
enum class RouteUse { Device, NoDevice, Immediate };

// The clean form of a path: one "/" between elements, no "." or ".." elements (".." at the
// top stays at the top), the closing "/" kept; "/" for an empty path.
std::string CleanPath(std::string_view path);

class Router {
public:
    // `bodyLimit` is the most a handler of the route may read of a body; the server reads up
    // to one byte more so that the handler can tell a body that was too long.
    void Handle(std::string pattern, Handler handler, size_t bodyLimit = kNoBody,
                RouteUse use = RouteUse::Device);

    // The body limit for a request to `path`.
    size_t BodyLimit(std::string_view path) const;
    // True when the request to `path` never uses the device (a redirect, a path no route
    // takes, or a route marked so).
    bool NeverUsesDevice(std::string_view path) const;
    // True when the request to `path` never waits (a redirect, a path no route takes, or a
    // route marked Immediate).
    bool NeverWaits(std::string_view path) const;
    void ServeHTTP(ResponseWriter &w, Request &r) const;
    // The table as one handler; the table must outlive it.
    Handler AsHandler() const;

    std::vector<std::string> Patterns() const;

private:
    struct Route {
        std::string pattern;
        Handler handler;
        size_t bodyLimit;
        RouteUse use;
    };
    const Route *match(std::string_view path) const;
    // The path to redirect to, or "" when the request goes to a route.
    std::string redirectTarget(std::string_view path) const;

    std::vector<Route> routes_;
};

} // namespace morvane::http
