#include "backend/route_groups.h"

#include "backend/assets/routes.h"
#include "backend/desktop_routes.h"
#include "backend/engine/routes.h"

namespace quorvel::backend {

void register_route_groups() {
  register_desktop_routes();
  engine::register_engine_routes();
  assets::register_asset_routes();
  // Other groups (settings and folders, engine control, jobs, assets, ...) join here.
}

}  // namespace quorvel::backend
