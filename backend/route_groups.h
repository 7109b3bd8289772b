// Registration of every route group's handlers, run once at start before the listener binds.
#pragma once

namespace quorvel::backend {

// Calls each group's register function. A group that must act at start (reading the engine
// status once) does so from its register function.
void register_route_groups();

}  // namespace quorvel::backend
