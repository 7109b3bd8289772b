// GET and POST /api/lan-access, and the module's place in the service.
#pragma once

namespace quorvel::backend {
struct ServiceContext;
void register_lan_routes(ServiceContext& service);
}  // namespace quorvel::backend
