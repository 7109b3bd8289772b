#include "backend/models/routes.h"

#include "backend/engine/routes.h"
#include "backend/engine/settings.h"
#include "backend/models/download_routes.h"
#include "backend/models/model_inventory.h"
#include "backend/service_context.h"

namespace quorvel::backend::models {

void register_model_routes(ServiceContext& service) {
  engine::register_settings_section("inventory", [](const engine::BackendSettings& settings) {
    return nlohmann::json(model_inventory(settings).to_json());
  });
  // A saved models or engine folder changes the roots; the cache must not wait for the clock.
  engine::add_settings_saved_hook([] { invalidate_model_inventory(); });
  register_download_routes(service);
}

}  // namespace quorvel::backend::models
