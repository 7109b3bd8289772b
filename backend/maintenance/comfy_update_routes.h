// The engine version switch's routes of the system group: status, release check, apply, reset.
#pragma once

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::maintenance {

// Makes the service's switch module and adds its handlers to the group's rows.
void register_comfy_update_routes(ServiceContext& service);

}  // namespace quorvel::backend::maintenance
