/*
 * Registers the engine's HTTP routes from a fixed table. Each row gives a method and path, a
 * guard, a body-size limit, an error style and a handler that also receives the engine's place.
 * The lambdas built at registration capture that place by value. Handlers that need only the
 * request are wrapped by plain. Registration also adds a shutdown step that stops an engine this
 * backend owns. It then reads the status once, so the active folders follow an engine that is
 * already running.
 */
#include "backend/engine/routes.h"

#include "backend/engine/engine_log.h"
#include "backend/engine/exit_close.h"
#include "backend/engine/runtime.h"
#include "backend/http/route_table.h"

namespace quorvel::backend::engine {

Response handle_comfy_status(Request&, const EnginePlace& place) {
  return Response::json(200, {{"status", read_status_and_adopt(place).to_json()}});
}

Response handle_comfy_control(Request& request, const EnginePlace& place) {
  // A body that is not an object is treated as empty, so each field falls back: action to an empty
  // string, force to false and expected to null.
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
  // Requests marked as coming from the local network are refused with 403 before any log is read.
  if (request.is_lan) return Response::json(403, {{"error", "局域网客户端不可查看主机日志"}});
  return Response::json(200, recent_logs(place.config_dir));
}

namespace {

// A row of this group: its handlers take the engine's place, bound once at start, instead of
// the whole service.
struct EngineRoute {
  std::string_view key;
  Guard guard = Guard::None;
  std::size_t json_limit = 0;
  Errors errors = Errors::Own;
  Response (*handler)(Request&, const EnginePlace&) = nullptr;
};

// Adapts a request-only handler to the table's signature by ignoring the place; as a template
// argument, the handler yields a plain function pointer for each instantiation.
template <Response (*handler)(Request&)>
Response plain(Request& request, const EnginePlace&) {
  return handler(request);
}

// 16,384 bytes, the JSON body limit of every POST row.
constexpr std::size_t kSettingsBody = 16'384;

// GET rows take no body (limit 0) and report their own errors; every POST row uses the origin
// guard and the shared error handling.
const EngineRoute kRoutes[] = {
    {"GET /api/comfy-status", Guard::None, 0, Errors::Own, handle_comfy_status},
    {"GET /api/comfy-logs", Guard::None, 0, Errors::Own, handle_comfy_logs},
    {"GET /api/settings", Guard::None, 0, Errors::Own, handle_get_settings},
    // the shared settings group: a JSON object body is always required
    {"POST /api/settings", Guard::Origin, kSettingsBody, Errors::Shared, handle_post_settings},
    {"POST /api/comfy-control", Guard::Origin, kSettingsBody, Errors::Shared, handle_comfy_control},
    {"POST /api/choose-folder", Guard::Origin, kSettingsBody, Errors::Shared, plain<handle_choose_folder>},
    {"POST /api/browse-folders", Guard::Origin, kSettingsBody, Errors::Shared, plain<handle_browse_folders>},
    {"POST /api/comfy-installation", Guard::Origin, kSettingsBody, Errors::Shared, plain<handle_comfy_installation>},
    {"POST /api/open-settings-folder", Guard::Origin, kSettingsBody, Errors::Shared, plain<handle_open_settings_folder>},
};

}  // namespace

void register_engine_routes(RouteTable& routes, const EnginePlace& place,
                            const AddShutdownStep& add_shutdown_step) {
  for (const EngineRoute& row : kRoutes) {
    routes.add(BoundRoute{std::string(row.key), row.guard, row.json_limit, row.errors,
                          [handler = row.handler, place](Request& request) -> std::optional<Response> {
                            return handler(request, place);
                          }});
  }
  add_shutdown_step("engine", [place] { stop_owned_engine_on_parent_exit(place); });
  // The active folders follow an engine that already runs before the first request.
  try {
    // Any exception here is swallowed so that registration and startup go on even when the status
    // cannot be read.
    read_status_and_adopt(place);
  } catch (const std::exception&) {
  }
}

}  // namespace quorvel::backend::engine
