// The model center's part of the service: the inventory as a settings section, kept fresh
// by settings saves, and the model substitutes' routes.
#pragma once

#include "backend/engine/settings.h"
#include "backend/models/model_inventory.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::models {

// The inventory with its substitutes annotated (without asking the engine).
ModelInventory annotated_inventory(const engine::BackendSettings& settings);

// Registers the "inventory" settings section, the caches' invalidation on settings saves, the
// substitute routes of the system group and the rewrite of every submitted graph.
void register_model_routes(ServiceContext& service);

}  // namespace quorvel::backend::models
