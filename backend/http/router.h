// The router: method dispatch in the fixed order of every route key. The rows themselves
// (guard, body limit, error rule, handler) are declared by the route groups.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/message.h"
#include "backend/http/route_table.h"

namespace quorvel::backend {

// What runs first on the local-network listener: a refusal (or its own answer), or nothing
// when the request goes on to the dispatch.
using LanGate = std::function<std::optional<Response>(Request& request)>;

// Dispatches requests of one listener; handle() never throws.
class Router {
 public:
  // `routes` must outlive the router. The service always gives the gate (its second listener
  // exists only with one); route tests run local-network requests without it.
  Router(std::filesystem::path site_root, const RouteTable& routes, LanGate lan_gate = {});
  Response handle(Request& request) const;
  const std::filesystem::path& site_root() const { return root_; }

 private:
  Response route_get(Request& request) const;
  Response route_post(Request& request) const;
  Response route_delete(Request& request) const;
  std::optional<Response> dispatch(std::span<const std::string_view> order, Request& request) const;
  std::filesystem::path root_;
  const RouteTable& routes_;
  LanGate lan_gate_;
};

// What is wrong with the declared routes: a key missing from the dispatch order, or a key
// declared twice. Empty when sound; the service refuses to start otherwise.
std::vector<std::string> route_problems(const RouteTable& routes);

// True for a job id: 36 characters of [a-f0-9-].
bool is_job_id(std::string_view text);

// True when a segment of the path (percent-decoded, backslashes as slashes) names, in any
// letter case, one of the output folder's sidecar files.
bool names_hidden_sidecar(std::string_view url_path);

}  // namespace quorvel::backend
