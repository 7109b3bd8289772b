// Route handlers by name. The router owns the route tables (order, guards, body
// limits); each route group registers the behaviour of its rows here at start.
// A row whose handler is not registered falls through exactly like an unknown path.
#pragma once

#include <string>
#include <string_view>

#include "backend/http/message.h"

namespace quorvel::backend {

// Keys are "METHOD /path" as written in the route tables, e.g. "GET /api/settings",
// "POST /api/comfy-control", "GET /api/jobs/<id>/preview".
void register_route(std::string key, RouteHandler handler);

// The handler registered under `key`, or an empty function.
RouteHandler find_route(std::string_view key);

// Shutdown steps other parts add to the parent watchdog (e.g. stopping an owned
// engine); run once, in registration order, each failure ignored.
void register_shutdown_step(std::string name, std::function<void()> step);
void run_shutdown_steps();

}  // namespace quorvel::backend
