// The system route group: model center, downloads, diagnostics, updates, engine versions,
// runtime components, local-network access and download settings. Its rows (guards, body
// rules, error rules, `lan_client`) are data here; the modules that own a route only add
// its handler.
#pragma once

#include <span>
#include <string_view>

#include "backend/http/route_table.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::maintenance {

// Every row of the group, in its order, without handlers.
std::span<const RouteDecl> system_rows();

// Adds the handler of one of the group's routes under the group's rules for that key.
// Throws std::logic_error for a key that is not the group's.
void add_system_handler(ServiceContext& service, std::string_view key, GroupHandler handler);

// Adds the group's own handlers: free graphics memory, the diagnostics bundle and the program update.
void register_system_routes(ServiceContext& service);

}  // namespace quorvel::backend::maintenance
