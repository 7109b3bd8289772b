// The router: method dispatch and the route tables in their dispatch order, with the guard
// and body limit of every row. Behaviour comes from handlers registered by key.
#pragma once

#include <filesystem>

#include "backend/http/message.h"

namespace quorvel::backend {

// Dispatches requests of one listener; handle() never throws.
class Router {
 public:
  explicit Router(std::filesystem::path site_root);
  Response handle(Request& request) const;
  const std::filesystem::path& site_root() const { return root_; }

 private:
  Response route_get(Request& request) const;
  Response route_post(Request& request) const;
  Response route_delete(Request& request) const;
  std::filesystem::path root_;
};

// True for a job id: 36 characters of [a-f0-9-].
bool is_job_id(std::string_view text);

// True when a segment of the path (percent-decoded, backslashes as slashes) names, in any
// letter case, one of the output folder's sidecar files.
bool names_hidden_sidecar(std::string_view url_path);

}  // namespace quorvel::backend
