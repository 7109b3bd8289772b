// The identity, capability and device-status routes that the shell and the pages read.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel::backend {

struct ServiceContext;

// Adds GET /api/desktop-info, /api/tool-capabilities and /api/system-status.
void register_desktop_routes(ServiceContext& service);

// The fixed record of feature versions (ToolCapabilities).
const nlohmann::ordered_json& tool_capabilities();

}  // namespace quorvel::backend
