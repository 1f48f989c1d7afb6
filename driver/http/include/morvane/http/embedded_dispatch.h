// The in-process dispatch through which the driver's own cloud commands reach the same route
// handlers as a local HTTP request, without a network connection.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "morvane/config/config.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/events/events.h"
#include "morvane/http/main_server.h"
#include "morvane/http/request.h"

namespace morvane::http {

// One path the dispatch serves (exact, letter case counts) and whether its failed POSTs are
// reported as receipt failures of the cloud.
struct DispatchRoute {
    std::string_view path;
    EnvHandler handler;
    bool receiptEvents = false;
};

std::span<const DispatchRoute> EmbeddedDispatchRoutes();

// Runs the handler of the request's path with a fresh environment (the device link's logger,
// no receipt extension) behind panic recovery and, for "/receipts", the receipt events with
// the source "cloud"; no CORS, no authentication. Everything the handler decides reaches the
// caller through `w`; a path outside the table gets the plain 404 "404 page not found". The
// request's context bounds the handler's waits for the device.
void ExecuteEmbeddedCommand(ResponseWriter &w, Request &r,
                            std::shared_ptr<device::ReadWriteCloserConn> client,
                            std::shared_ptr<device::DeviceInformation> device, const Config &cfg);
// The same with the receipt failures told on `lines` instead of the process's event lines.
void ExecuteEmbeddedCommand(ResponseWriter &w, Request &r,
                            std::shared_ptr<device::ReadWriteCloserConn> client,
                            std::shared_ptr<device::DeviceInformation> device, const Config &cfg,
                            events::EventLines &lines);

} // namespace morvane::http
