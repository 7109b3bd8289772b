#include "backend/route_groups.h"

#include "backend/library/routes.h"
#include "backend/desktop/routes.h"
#include "backend/engine/routes.h"
#include "backend/jobs/job_routes.h"
#include "backend/lan/routes.h"
#include "backend/maintenance/system_routes.h"
#include "backend/models/routes.h"
#include "backend/pipelines/edit_routes.h"
#include "backend/pipelines/generate_route.h"
#include "backend/pipelines/img2img_route.h"
#include "backend/pipelines/retouch_route.h"
#include "backend/pipelines/swap_routes.h"
#include "backend/prompt/prompt_routes.h"
#include "backend/service_context.h"

namespace quorvel::backend {

void register_route_groups(ServiceContext& service) {
  register_desktop_routes(service);
  engine::register_engine_routes(service.routes, service.engine_place(), service.shutdown_step_adder());
  jobs::register_job_routes(service);
  pipelines::register_generate_routes(service);
  pipelines::register_edit_routes(service);
  pipelines::register_retouch_routes(service);
  pipelines::register_img2img_routes(service);
  pipelines::register_swap_routes(service);
  assets::register_asset_routes(service);
  models::register_model_routes(service);
  maintenance::register_system_routes(service);
  prompt::register_prompt_routes(service);
  // After the engine: its shutdown step (closing the second listener) runs after the engine's.
  register_lan_routes(service);
}

}  // namespace quorvel::backend
