// The model center's part of the service: the inventory as a settings section, kept fresh
// by settings saves. The model-center routes join here.
#pragma once

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::models {

// Registers the "inventory" settings section and the cache's invalidation on settings saves.
void register_model_routes(ServiceContext& service);

}  // namespace quorvel::backend::models
