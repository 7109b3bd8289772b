#include "backend/engine/routes.h"

#include "backend/engine/engine_log.h"
#include "backend/engine/exit_close.h"
#include "backend/engine/runtime.h"
#include "backend/http/route_table.h"
#include "backend/service_context.h"

namespace quorvel::backend::engine {

Response handle_comfy_status(Request&, const EnginePlace& place) {
  return Response::json(200, {{"status", read_status_and_adopt(place).to_json()}});
}

Response handle_comfy_control(Request& request, const EnginePlace& place) {
  const nlohmann::json body = request.json.is_object() ? request.json : nlohmann::json::object();
  const auto action = body.find("action");
  const auto force = body.find("force");
  const auto expected = body.find("expected");
  const ComfyStatus status = control_and_adopt(
      place, action != body.end() && action->is_string() ? action->get<std::string>() : "",
      force != body.end() && force->is_boolean() && force->get<bool>(),
      expected != body.end() && expected->is_object() ? *expected : nlohmann::json());
  return Response::json(200, {{"status", status.to_json()}});
}

Response handle_comfy_logs(Request& request, const EnginePlace& place) {
  if (request.is_lan) return Response::json(403, {{"error", "局域网客户端不可查看主机日志"}});
  return Response::json(200, recent_logs(place.config_dir));
}

namespace {

template <Response (*handler)(Request&)>
std::optional<Response> plain(Request& request, const ServiceContext&) {
  return handler(request);
}

template <Response (*handler)(Request&, const EnginePlace&)>
std::optional<Response> placed(Request& request, const ServiceContext& service) {
  return handler(request, service.engine_place());
}

constexpr std::size_t kSettingsBody = 16'384;

const RouteDecl kRoutes[] = {
    {"GET /api/comfy-status", Guard::None, 0, Errors::Own, placed<handle_comfy_status>},
    {"GET /api/comfy-logs", Guard::None, 0, Errors::Own, placed<handle_comfy_logs>},
    {"GET /api/settings", Guard::None, 0, Errors::Own, placed<handle_get_settings>},
    // the shared settings group: a JSON object body is always required
    {"POST /api/settings", Guard::Origin, kSettingsBody, Errors::Shared, placed<handle_post_settings>},
    {"POST /api/comfy-control", Guard::Origin, kSettingsBody, Errors::Shared, placed<handle_comfy_control>},
    {"POST /api/choose-folder", Guard::Origin, kSettingsBody, Errors::Shared, plain<handle_choose_folder>},
    {"POST /api/browse-folders", Guard::Origin, kSettingsBody, Errors::Shared, plain<handle_browse_folders>},
    {"POST /api/comfy-installation", Guard::Origin, kSettingsBody, Errors::Shared, plain<handle_comfy_installation>},
    {"POST /api/open-settings-folder", Guard::Origin, kSettingsBody, Errors::Shared, plain<handle_open_settings_folder>},
};

}  // namespace

void register_engine_routes(ServiceContext& service) {
  service.add_routes(kRoutes);
  const EnginePlace place = service.engine_place();
  service.add_shutdown_step("engine", [place] { stop_owned_engine_on_parent_exit(place); });
  // The active folders follow an engine that already runs before the first request.
  try {
    read_status_and_adopt(place);
  } catch (const std::exception&) {
  }
}

}  // namespace quorvel::backend::engine
