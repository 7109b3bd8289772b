#include "backend/http/router.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include "backend/http/guards.h"
#include "backend/http/reply.h"
#include "backend/http/route_registry.h"
#include "backend/http/static_files.h"
#include "backend/safe_message.h"
#include "common/text.h"

namespace quorvel::backend {
namespace {

constexpr std::string_view kUnknownRoute = "接口不存在";
constexpr std::string_view kFailed = "操作失败";
constexpr std::string_view kFileFailure = "操作失败，请检查文件位置和权限";

enum class Guard {
  None,
  Origin,            // origin_allowed, else 403
  OriginThenJson,    // origin_allowed, then verify_json_post
  Json,              // verify_json_post
  JsonNoType,        // verify_json_post without the content-type rule
  LocalOrigin,       // refused on the local-network listener, then origin_allowed
};

// How a row's handler failures become replies.
enum class Errors {
  Own,     // the handler maps its own; a stray exception is a 500
  Shared,  // the shared settings group: malformed 400, file-system 400, others 502 with details
};

// One route of a table. `pattern` is an exact path, a path with "<id>" standing for a job id,
// or a prefix ending in "*". `json_limit` > 0: the router reads the JSON object body first.
struct Row {
  std::string_view pattern;
  Guard guard = Guard::None;
  std::size_t json_limit = 0;
  Errors errors = Errors::Own;
  bool hidden_sidecars = false;  // the row that hides sidecar names (no handler)
};

constexpr std::size_t k16K = 16'384;
constexpr std::size_t k256K = 262'144;

// Order matters: earlier rows win.
constexpr auto kPostRows = std::to_array<Row>({
    {"/api/projects", Guard::OriginThenJson, k256K},
    {"/api/character-boards", Guard::OriginThenJson, k256K},
    // system group
    {"/api/comfy-free-memory", Guard::JsonNoType},
    {"/api/model-aliases", Guard::Origin, k16K},
    {"/api/model-downloads", Guard::Origin, k16K},
    {"/api/lan-access", Guard::Origin, k16K},
    {"/api/update/check", Guard::Origin},
    {"/api/update/install", Guard::Origin},
    {"/api/update/cancel", Guard::Origin},
    {"/api/comfy-update/check", Guard::Origin},
    {"/api/comfy-update/apply", Guard::Origin},
    {"/api/comfy-update/reset", Guard::Origin},
    {"/api/runtime-components/sync", Guard::Origin},
    {"/api/runtime-components/reset", Guard::Origin},
    // history sidecars
    {"/api/history/annotations", Guard::Origin, k16K},
    {"/api/history/trash/restore", Guard::Origin, k16K},
    {"/api/history/trash/empty", Guard::Origin, k16K},
    // raw image bodies, read by the handlers with their own limits
    {"/api/color-save", Guard::Origin},
    {"/api/cutout-save", Guard::Origin},
    {"/api/character-board-save", Guard::Origin},
    {"/api/background-removal", Guard::Origin},
    {"/api/paste-web-image", Guard::Origin, 8'192},
    {"/api/prompt-enhance", Guard::Origin, 83'886'080},
    {"/api/save-download", Guard::LocalOrigin},
    // the shared settings group: a JSON object body is always required
    {"/api/prompt-agents", Guard::Origin, 65'536, Errors::Shared},
    {"/api/prompt-settings", Guard::Origin, k16K, Errors::Shared},
    {"/api/prompt-models", Guard::Origin, k16K, Errors::Shared},
    {"/api/prompt-test", Guard::Origin, k16K, Errors::Shared},
    {"/api/settings", Guard::Origin, k16K, Errors::Shared},
    {"/api/download-settings", Guard::Origin, k16K, Errors::Shared},
    {"/api/comfy-control", Guard::Origin, k16K, Errors::Shared},
    {"/api/choose-folder", Guard::Origin, k16K, Errors::Shared},
    {"/api/browse-folders", Guard::Origin, k16K, Errors::Shared},
    {"/api/comfy-installation", Guard::Origin, k16K, Errors::Shared},
    {"/api/open-settings-folder", Guard::Origin, k16K, Errors::Shared},
    {"/api/cache/clean", Guard::Origin, k16K, Errors::Shared},
    {"/api/assets/clean", Guard::Origin, k16K, Errors::Shared},
    {"/api/uploads/clean", Guard::Origin, k16K, Errors::Shared},
    {"/api/assets/archive", Guard::Origin, k256K},
    // generation routes read their own bodies
    {"/api/retouch", Guard::Json},
    {"/api/restore", Guard::Json},
    {"/api/upscale", Guard::Json},
    {"/api/img2img", Guard::Json},
    {"/api/outfit", Guard::Json},
    {"/api/head_swap", Guard::Json},
    {"/api/jobs/<id>/cancel", Guard::JsonNoType},
    {"/api/expand", Guard::Json},
    {"/api/remove", Guard::Json},
    {"/api/edit", Guard::Json},
    {"/api/repaint", Guard::Json},
    // every other path answers "接口不存在" before this row
    {"/api/generate", Guard::Json},
});

constexpr auto kGetRows = std::to_array<Row>({
    {"/api/projects"},
    {"/api/character-boards"},
    // system group
    {"/api/model-center"},
    {"/api/model-candidates"},
    {"/api/model-downloads"},
    {"/api/diagnostic-bundle"},
    {"/api/update/status"},
    {"/api/update/online-status"},
    {"/api/comfy-update/status"},
    {"/api/runtime-components/status"},
    {"/api/lan-access"},
    {"/api/download-settings"},
    {"/api/history/trash/image"},
    {"/api/history/trash/thumbnail"},
    {"/api/history/trash"},
    {"", Guard::None, 0, Errors::Own, true},
    {"/api/prompt-enhance/<id>"},
    {"/api/system-status"},
    {"/api/desktop-info"},
    {"/api/comfy-status"},
    {"/api/comfy-logs"},
    {"/api/prompt-agents"},
    {"/api/prompt-settings"},
    {"/api/settings"},
    {"/api/tool-capabilities"},
    {"/api/body-swap/materials"},
    {"/api/body-swap/material-image"},
    {"/api/history"},
    {"/api/jobs/<id>/preview"},
    {"/api/jobs/*"},
    {"/api/thumbnail"},
    {"/api/source"},
    {"/api/image"},
});

constexpr auto kDeleteRows = std::to_array<Row>({
    {"/api/history"},
});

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

// Runs a handler, turning its exceptions into replies by the row's error rule.
std::optional<Response> invoke(const RouteHandler& handler, Request& request, Errors errors) {
  try {
    return handler(request);
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e));
  } catch (const nlohmann::json::exception& e) {
    if (errors == Errors::Shared) return json_error(400, kDefaultSafeFallback);
    log_failure(request, e.what());
  } catch (const std::invalid_argument& e) {
    // A value of the wrong form or a missing element (std::stoi, .at()): malformed structure too.
    if (errors == Errors::Shared) return json_error(400, kDefaultSafeFallback);
    log_failure(request, e.what());
  } catch (const std::out_of_range& e) {
    if (errors == Errors::Shared) return json_error(400, kDefaultSafeFallback);
    log_failure(request, e.what());
  } catch (const std::system_error& e) {
    if (errors == Errors::Shared) return json_error(400, kFileFailure);
    log_failure(request, e.what());
  } catch (const std::exception& e) {
    if (errors == Errors::Shared) return result(502, {{"error", kFailed}, {"details", e.what()}});
    log_failure(request, e.what());
  } catch (...) {
    log_failure(request, "unknown exception");
  }
  return json_error(500, kFailed);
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

// Walks a table; the first row whose handler answers gives the reply.
std::optional<Response> dispatch(std::string_view method, std::span<const Row> rows, Request& request) {
  for (const Row& row : rows) {
    if (row.hidden_sidecars) {
      if (names_hidden_sidecar(request.path)) return json_error(404, kUnknownRoute);
      continue;
    }
    if (!matches(row.pattern, request.path)) continue;
    const RouteHandler handler = find_route(std::string(method) + " " + std::string(row.pattern));
    if (!handler) continue;  // not built: falls through like an unknown path
    if (auto refusal = apply_guard(row.guard, request)) return refusal;
    if (row.json_limit > 0) {
      try {
        request.json = read_json_body(request, row.json_limit);
      } catch (const ValidationError& e) {
        return json_error(400, safe_chinese_error(e));
      }
    }
    if (auto reply = invoke(handler, request, row.errors)) return reply;
  }
  return std::nullopt;
}

}  // namespace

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

Router::Router(std::filesystem::path site_root) : root_(std::move(site_root)) {}

Response Router::route_get(Request& request) const {
  if (auto reply = dispatch("GET", kGetRows, request)) return std::move(*reply);
  return serve_static(request, root_, false);
}

Response Router::route_post(Request& request) const {
  if (auto reply = dispatch("POST", kPostRows, request)) return std::move(*reply);
  return json_error(404, kUnknownRoute);
}

Response Router::route_delete(Request& request) const {
  if (auto reply = dispatch("DELETE", kDeleteRows, request)) return std::move(*reply);
  return json_error(404, kUnknownRoute);
}

Response Router::handle(Request& request) const {
  try {
    // DNS rebinding: a page on another name that resolves here must not reach the service.
    if (!request.is_lan && !host_allowed(request)) return json_error(403, kOriginRefused);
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
  return json_error(500, kFailed);
}

}  // namespace quorvel::backend
