#include "backend/http/router.h"

#include <algorithm>
#include <array>
#include <map>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include "backend/http/body_pace.h"
#include "backend/http/error_rules.h"
#include "backend/http/guards.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/http/static_files.h"
#include "backend/safe_message.h"
#include "common/text.h"
#include "common/json_read.h"

namespace quorvel::backend {
namespace {

constexpr std::string_view kUnknownRoute = "接口不存在";
constexpr std::string_view kRouterFailed = "操作失败";

// The place in the GET order where sidecar names are hidden (404 "接口不存在"); not a route.
constexpr std::string_view kSidecarRow = "GET <hidden sidecars>";

// The dispatch order of every route, built or not: earlier rows win. A key that no group
// declares falls through exactly like an unknown path.

constexpr std::string_view kPostOrder[] = {
    "POST /api/projects",
    "POST /api/character-boards",
    // system group
    "POST /api/comfy-free-memory",
    "POST /api/model-aliases",
    "POST /api/model-downloads",
    "POST /api/lan-access",
    "POST /api/update/check",
    "POST /api/update/install",
    "POST /api/update/cancel",
    "POST /api/comfy-update/check",
    "POST /api/comfy-update/apply",
    "POST /api/comfy-update/reset",
    "POST /api/runtime-components/sync",
    "POST /api/runtime-components/reset",
    // history sidecars
    "POST /api/history/annotations",
    "POST /api/history/trash/restore",
    "POST /api/history/trash/empty",
    // raw image bodies, read by the handlers with their own limits
    "POST /api/color-save",
    "POST /api/cutout-save",
    "POST /api/character-board-save",
    "POST /api/background-removal",
    "POST /api/paste-web-image",
    "POST /api/prompt-enhance",
    "POST /api/save-download",
    // the shared settings group: a JSON object body is always required
    "POST /api/prompt-agents",
    "POST /api/prompt-settings",
    "POST /api/prompt-models",
    "POST /api/prompt-test",
    "POST /api/settings",
    "POST /api/download-settings",
    "POST /api/comfy-control",
    "POST /api/choose-folder",
    "POST /api/browse-folders",
    "POST /api/comfy-installation",
    "POST /api/open-settings-folder",
    "POST /api/cache/clean",
    "POST /api/assets/clean",
    "POST /api/uploads/clean",
    "POST /api/assets/archive",
    // generation routes read their own bodies
    "POST /api/retouch",
    "POST /api/restore",
    "POST /api/upscale",
    "POST /api/img2img",
    "POST /api/outfit",
    "POST /api/head_swap",
    "POST /api/jobs/<id>/cancel",
    "POST /api/expand",
    "POST /api/remove",
    "POST /api/edit",
    "POST /api/repaint",
    // every other path answers "接口不存在" before this row
    "POST /api/generate",
};

constexpr std::string_view kGetOrder[] = {
    "GET /api/projects",
    "GET /api/character-boards",
    // system group
    "GET /api/model-center",
    "GET /api/model-candidates",
    "GET /api/model-downloads",
    "GET /api/diagnostic-bundle",
    "GET /api/update/status",
    "GET /api/update/online-status",
    "GET /api/comfy-update/status",
    "GET /api/runtime-components/status",
    "GET /api/lan-access",
    "GET /api/download-settings",
    "GET /api/history/trash/image",
    "GET /api/history/trash/thumbnail",
    "GET /api/history/trash",
    kSidecarRow,
    "GET /api/prompt-enhance/<id>",
    "GET /api/system-status",
    "GET /api/desktop-info",
    "GET /api/comfy-status",
    "GET /api/comfy-logs",
    "GET /api/prompt-agents",
    "GET /api/prompt-settings",
    "GET /api/settings",
    "GET /api/tool-capabilities",
    "GET /api/body-swap/materials",
    "GET /api/body-swap/material-image",
    "GET /api/history",
    "GET /api/jobs/<id>/preview",
    "GET /api/jobs/*",
    "GET /api/thumbnail",
    "GET /api/source",
    "GET /api/image",
};

constexpr std::string_view kDeleteOrder[] = {
    "DELETE /api/history",
};

bool matches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  const size_t id = pattern.find("<id>");
  if (id == std::string_view::npos) return pattern == path;
  const std::string_view before = pattern.substr(0, id);
  const std::string_view after = pattern.substr(id + 4);
  if (path.size() < before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) return false;
  return is_job_id(path.substr(before.size(), path.size() - before.size() - after.size()));
}

void log_failure(const Request& request, std::string_view what) {
  std::string line = "route " + request.method + " " + request.path + " failed: " + std::string(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// True when a failure's `details` show a refused connection to the engine.
bool shows_refused_connection(const Response& reply) {
  if (reply.status < 400 || reply.body.find("details") == std::string::npos) return false;
  const nlohmann::json object = read_json(reply.body);
  if (!object.is_object() || !object.contains("details")) return false;
  const nlohmann::json& details = object["details"];
  const std::string text =
      lower_ascii(details.is_string() ? details.get<std::string>()
                                      : details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  constexpr std::array<std::string_view, 4> kMarks = {"10061", "actively refused", "connection refused", "积极拒绝"};
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

// The reply of a failure by the row's error rule; failures without their own message are logged.
Response failure(Errors errors, Failure kind, const Request& request, std::string_view what) {
  const FailureReply& reply = failure_reply(errors, kind);
  if (kind != Failure::Validation && kind != Failure::Busy) log_failure(request, what);
  nlohmann::json object{{"error", reply.safe_text ? safe_chinese_error(what, reply.message) : std::string(reply.message)}};
  if (reply.details) object["details"] = std::string(what);
  return result(reply.status, std::move(object));
}

// Runs a handler, turning its exceptions into replies by the row's error rule.
std::optional<Response> run_handler(const RouteHandler& handler, Request& request, Errors errors) {
  try {
    return handler(request);
  } catch (const ValidationError& e) {
    return failure(errors, Failure::Validation, request, e.what());
  } catch (const BusyError& e) {
    return failure(errors, Failure::Busy, request, e.what());
  } catch (const nlohmann::json::exception& e) {
    return failure(errors, Failure::Structure, request, e.what());
  } catch (const std::invalid_argument& e) {
    // A value of the wrong form or a missing element (std::stoi, .at()): malformed structure too.
    return failure(errors, Failure::Structure, request, e.what());
  } catch (const std::out_of_range& e) {
    return failure(errors, Failure::Structure, request, e.what());
  } catch (const std::system_error& e) {
    return failure(errors, Failure::FileSystem, request, e.what());
  } catch (const std::exception& e) {
    return failure(errors, Failure::Other, request, e.what());
  } catch (...) {
    return failure(errors, Failure::Other, request, "unknown exception");
  }
}

// A JSON object reply with `lan_client` added.
void add_lan_client(Response& reply, bool is_lan) {
  const auto type = reply.header("Content-Type");
  if (!type || type->find("application/json") == std::string::npos || reply.stream) return;
  nlohmann::ordered_json object = read_ordered_json(reply.body);
  if (!object.is_object()) return;
  object["lan_client"] = is_lan;
  reply.body = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The handler's reply; a failure that shows a refused engine connection, whichever way the
// handler built it, becomes the one message about starting the engine.
std::optional<Response> invoke(const RouteHandler& handler, Request& request, Errors errors) {
  std::optional<Response> reply = run_handler(handler, request, errors);
  if (reply && shows_refused_connection(*reply)) return json_error(reply->status, kEngineRefusedMessage);
  return reply;
}

// The guard of a row; the refusal, or nothing when the request may go on.
std::optional<Response> apply_guard(Guard guard, const Request& request) {
  switch (guard) {
    case Guard::None:
      return std::nullopt;
    case Guard::Origin:
      if (!origin_allowed(request)) return json_error(403, kOriginRefused);
      return std::nullopt;
    case Guard::OriginThenJson:
      if (!origin_allowed(request)) return json_error(403, kOriginRefused);
      return verify_json_post(request, true);
    case Guard::Json:
      return verify_json_post(request, true);
    case Guard::JsonNoType:
      return verify_json_post(request, false);
    case Guard::LocalOrigin:
      if (request.is_lan || !origin_allowed(request)) return json_error(403, kOriginRefused);
      return std::nullopt;
  }
  return std::nullopt;
}

// What a request answers whatever its handler made of it: the end of one whose client sent its
// body too slowly, or the refusal of one that found no place (its body dropped), or whose client
// left while it waited for one.
std::optional<Response> overriding_reply(const PlaceForRequest& place, const Request& request) {
  if (request.body_too_slow) {
    Response reply = json_error(408, kBodyTooSlow);
    reply.close_connection = true;
    return reply;
  }
  if (!place.refused()) return std::nullopt;
  Response reply = json_error(503, kNoPlace);
  reply.close_connection = place.client_gone();
  return reply;
}

}  // namespace

// Walks an order; the first declared row whose handler answers gives the reply.
std::optional<Response> Router::dispatch(std::span<const std::string_view> order, Request& request) const {
  for (const std::string_view key : order) {
    if (key == kSidecarRow) {
      if (names_hidden_sidecar(request.path)) return json_error(404, kUnknownRoute);
      continue;
    }
    if (!matches(key.substr(key.find(' ') + 1), request.path)) continue;
    const BoundRoute* row = routes_.find(key);
    if (!row || !row->handler) continue;  // not built: falls through like an unknown path
    if (auto refusal = apply_guard(row->guard, request)) return refusal;
    PlaceForRequest place(row->places, request);
    if (!place.before_handler()) return overriding_reply(place, request);
    if (row->json_limit > 0) {
      // A row that reads its body only when one is sent treats a missing one as an empty request.
      const std::string length = std::string(trim_ascii(request.header("Content-Length").value_or("")));
      const auto bytes = parse_digits(length);
      if (row->json_when_sent && (length.empty() || (bytes && *bytes == 0))) {
        request.json = nlohmann::json::object();
      } else {
        try {
          request.json = row->data_urls.empty()
                             ? read_json_body(request, row->json_limit)
                             : read_json_body_with_data_urls(request, row->json_limit, row->data_urls);
        } catch (const ValidationError& e) {
          if (auto reply = overriding_reply(place, request)) return reply;
          return json_error(400, safe_chinese_error(e));
        }
      }
    }
    std::optional<Response> reply = invoke(row->handler, request, row->errors);
    if (auto overriding = overriding_reply(place, request)) return overriding;
    if (reply) {
      if (row->lan_client) add_lan_client(*reply, request.is_lan);
      return reply;
    }
  }
  return std::nullopt;
}

std::vector<std::string> route_problems(const RouteTable& routes) {
  std::map<std::string_view, int> in_order;
  for (const std::span<const std::string_view> order :
       {std::span<const std::string_view>(kGetOrder), std::span<const std::string_view>(kPostOrder),
        std::span<const std::string_view>(kDeleteOrder)}) {
    for (std::string_view key : order) in_order[key] = 0;
  }
  std::vector<std::string> problems;
  for (const BoundRoute& row : routes.rows()) {
    const auto it = in_order.find(row.key);
    if (it == in_order.end() || row.key == kSidecarRow) {
      problems.push_back("route " + row.key + " is not in the dispatch order");
    } else if (++it->second == 2) {
      problems.push_back("route " + row.key + " is declared twice");
    }
  }
  return problems;
}

bool is_job_id(std::string_view text) {
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-';
         });
}

bool names_hidden_sidecar(std::string_view url_path) {
  static constexpr std::array<std::string_view, 4> kHidden = {
      ".quorvel-trash", ".quorvel-history.json", ".quorvel-projects.json", ".quorvel-character-boards.json"};
  std::string decoded = lower_ascii(percent_decode(url_path));
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    if (slash == std::string::npos) slash = decoded.size();
    const std::string_view seg = std::string_view(decoded).substr(start, slash - start);
    if (std::find(kHidden.begin(), kHidden.end(), seg) != kHidden.end()) return true;
    start = slash + 1;
  }
  return false;
}

Router::Router(std::filesystem::path site_root, const RouteTable& routes, LanGate lan_gate)
    : root_(std::move(site_root)), routes_(routes), lan_gate_(std::move(lan_gate)) {}

Response Router::route_get(Request& request) const {
  if (auto reply = dispatch(kGetOrder, request)) return std::move(*reply);
  return serve_static(request, root_, false);
}

Response Router::route_post(Request& request) const {
  if (auto reply = dispatch(kPostOrder, request)) return std::move(*reply);
  return json_error(404, kUnknownRoute);
}

Response Router::route_delete(Request& request) const {
  if (auto reply = dispatch(kDeleteOrder, request)) return std::move(*reply);
  return json_error(404, kUnknownRoute);
}

Response Router::handle(Request& request) const {
  try {
    if (request.is_lan) {
      // The local-network gate: peer, Host, session and the paths a device may use.
      if (lan_gate_) {
        if (auto answer = lan_gate_(request)) return std::move(*answer);
      }
    } else if (!host_allowed(request)) {
      // DNS rebinding: a page on another name that resolves here must not reach the service.
      return json_error(403, kOriginRefused);
    }
    if (request.method == "GET") return route_get(request);
    if (request.method == "HEAD") return serve_static(request, root_, true);
    if (request.method == "POST") return route_post(request);
    if (request.method == "DELETE") return route_delete(request);
    return error_page(501, "Unsupported method ('" + request.method + "')");
  } catch (const std::exception& e) {
    log_failure(request, e.what());
  } catch (...) {
    log_failure(request, "unknown exception");
  }
  return json_error(500, kRouterFailed);
}

}  // namespace quorvel::backend
