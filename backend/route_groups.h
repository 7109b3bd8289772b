// Registration of every route group, run once at start before the service answers.
#pragma once

namespace quorvel::backend {

struct ServiceContext;

// Calls each group's register function with the service. A group that must act at start
// (reading the engine status once) does so from its register function.
void register_route_groups(ServiceContext& service);

}  // namespace quorvel::backend
