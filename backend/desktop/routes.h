// The identity, capability and device-status routes that the shell and the pages read.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel::backend {

struct ServiceContext;

// Adds GET /api/desktop-info, /api/tool-capabilities and /api/system-status.
void register_desktop_routes(ServiceContext& service);

// Takes the shell's secret (QUORVEL_DESKTOP_TOKEN) out of the environment, so the identity route
// can prove itself and no child inherits it. Runs before any thread starts.
void take_desktop_token();

// The fixed record of feature versions (ToolCapabilities).
const nlohmann::ordered_json& tool_capabilities();

}  // namespace quorvel::backend
