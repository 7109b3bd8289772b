#include "backend/engine/routes.h"

#include "backend/engine/engine_log.h"
#include "backend/engine/exit_close.h"
#include "backend/engine/folders.h"
#include "backend/engine/runtime.h"
#include "backend/http/route_registry.h"

namespace quorvel::backend::engine {

Response handle_comfy_status(Request&) {
  return Response::json(200, {{"status", read_status_and_adopt().to_json()}});
}

Response handle_comfy_control(Request& request) {
  const nlohmann::json body = request.json.is_object() ? request.json : nlohmann::json::object();
  const auto action = body.find("action");
  const auto force = body.find("force");
  const auto expected = body.find("expected");
  const ComfyStatus status = control_and_adopt(
      action != body.end() && action->is_string() ? action->get<std::string>() : "",
      force != body.end() && force->is_boolean() && force->get<bool>(),
      expected != body.end() && expected->is_object() ? *expected : nlohmann::json());
  return Response::json(200, {{"status", status.to_json()}});
}

Response handle_comfy_logs(Request& request) {
  if (request.is_lan) return Response::json(403, {{"error", "局域网客户端不可查看主机日志"}});
  return Response::json(200, recent_logs(folders().config_dir));
}

void register_engine_routes() {
  auto route = [](const char* key, Response (*handler)(Request&)) {
    register_route(key, [handler](Request& request) -> std::optional<Response> { return handler(request); });
  };
  route("GET /api/settings", handle_get_settings);
  route("POST /api/settings", handle_post_settings);
  route("POST /api/comfy-installation", handle_comfy_installation);
  route("POST /api/choose-folder", handle_choose_folder);
  route("POST /api/browse-folders", handle_browse_folders);
  route("POST /api/open-settings-folder", handle_open_settings_folder);
  route("GET /api/comfy-status", handle_comfy_status);
  route("POST /api/comfy-control", handle_comfy_control);
  route("GET /api/comfy-logs", handle_comfy_logs);
  register_shutdown_step("engine", stop_owned_engine_on_parent_exit);
  // The active folders follow an engine that already runs before the first request.
  try {
    read_status_and_adopt();
  } catch (const std::exception&) {
  }
}

}  // namespace quorvel::backend::engine
